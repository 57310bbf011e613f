// Text between Duktape's strings and the UTF-8 a plug-in reads and writes.
#include <gtest/gtest.h>

#include <string>

#include "script_text.h"

namespace plugin_host {
namespace {

// in and out are std::string so a case can hold a zero byte, as std::string("a\0b", 3) does; a C
// string would end at that byte.
struct TextCase {
  const char* why;
  std::string in;
  std::string out;
};

// The input keeps each UTF-16 surrogate as its own three-byte sequence: a valid high-low pair
// joins into one four-byte character, and every lone surrogate or stray byte becomes U+FFFD, EF BF
// BD.
TEST(ScriptText, ScriptStringsBecomeUtf8) {
  const TextCase kCases[] = {
      {"ASCII", "abc", "abc"},
      {"BMP text", "中文", "中文"},
      {"a surrogate pair (escape form) becomes one character", "\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80"},
      {"a literal four-byte character stays", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a lone high surrogate", "a\xED\xA0\xBD" "b", "a\xEF\xBF\xBD" "b"},
      {"a lone low surrogate", "\xED\xB8\x80", "\xEF\xBF\xBD"},
      {"a high surrogate at the end", "a\xED\xA0\xBD", "a\xEF\xBF\xBD"},
      {"two high surrogates", "\xED\xA0\xBD\xED\xA0\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a zero character stays", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a stray byte", "\xFF", "\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.out, scriptToUtf8(c.in));
  }
}

// A cut but otherwise valid start becomes one U+FFFD, while an overlong form, an encoded surrogate
// or a value beyond U+10FFFF gets one U+FFFD per byte: 2, 3 and 4 here.
TEST(ScriptText, Utf8BecomesScriptStrings) {
  const TextCase kCases[] = {
      {"valid text passes", "中文 \xF0\x9F\x98\x80", "中文 \xF0\x9F\x98\x80"},
      {"a cut sequence is one replacement", "\xE4\xB8", "\xEF\xBF\xBD"},
      {"an overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"an encoded surrogate is not UTF-8", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a lead byte then ASCII", "\xC3(", "\xEF\xBF\xBD("},
      {"a zero byte stays", std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.out, utf8ToScript(c.in));
  }
}

}  // namespace
}  // namespace plugin_host
