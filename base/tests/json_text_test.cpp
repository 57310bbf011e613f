#include "base/json_text.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonText, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    const char* why;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line break and tab", "a\nb\tc", R"("a\u000ab\u0009c")"},
      {"zero byte inside", std::string("a\0b", 3), R"("a\u0000b")"},
      {"UTF-8 and DEL as they stand", "\xe4\xb8\xad\x7f", "\"\xe4\xb8\xad\x7f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.json, base::jsonString(c.text));
    std::string out = "x=";
    base::appendJsonString(out, c.text);
    EXPECT_EQ("x=" + c.json, out);
  }
}

}  // namespace
