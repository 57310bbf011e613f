// The methods' argument readers: data values are read as views into the request's values and
// decoded straight into the request's bytes, with the codes of the server's own decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/owners.h"
#include "methods/handler_args.h"
#include "morv/vcore_array.h"
#include "morv/vcore_mem.h"
#include "methods/server_form.h"
#include "methods/server_results.h"

namespace {

using namespace std::literals;

using MapPtr = base::COwned<vcore_map, vcore_map_free>;

TEST(HandlerArgs, DataValueIsAViewIntoTheRequestsValue) {
  const MapPtr fields(vcore_map_new(vcore_free));
  ASSERT_EQ(0, vcore_map_put(fields.get(), "oriData", "YWJj"));
  const auto view = handler::requiredView(handler::MapFields(fields.get()), "oriData");
  ASSERT_TRUE(view);
  EXPECT_EQ(vcore_map_get(fields.get(), "oriData"), view->data());

  ASSERT_EQ(0, vcore_map_put(fields.get(), "empty", ""));
  server_state().lastError = 0;
  EXPECT_FALSE(handler::requiredView(handler::MapFields(fields.get()), "empty"));
  EXPECT_EQ(-1001, server_state().lastError);
}

// Base64UrlDecode is the server's decoder of record for the codes, which must be the same
// whichever path decodes; the bytes are every decoded byte, zero bytes included (an earlier
// reader ended them at the first zero, so "ab\0cd" was signed as "ab").
TEST(HandlerArgs, DecodedBytesMatchTheServersDecoder) {
  const struct {
    const char* why;
    std::string value;
    std::string bytes;  // when it decodes
  } cases[] = {
      {"plain text", "YWJj", "abc"},
      {"URL-safe characters and ~ padding", "-_-_YQ~~", "\xFB\xFF\xBF" "a"},
      {"standard characters are read too", "+/+/YWI=", "\xFB\xFF\xBF" "ab"},
      {"a zero byte in the data is kept", "YQBi", "a\0b"s},
      {"zero bytes at the start and the end", "AGFiAA~~", "\0ab\0"s},
      {"white space is skipped", "YW Jj\r\n", "abc"},
      {"empty", "", ""},
      {"a zero byte in the text ends it", std::string("YWJj\0YWJj", 9), "abc"},
      {"a length not a multiple of four", "YWJ", ""},
      {"a character outside the alphabet", "YW*j", ""},
      {"padding in the middle reads as zero bits", "YQ~~YWJj", "a\0\0abc"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string text(c.value.c_str());
    server_state().lastError = 0;
    const handler::OwnedText expected(Base64UrlDecode(text.data()));
    const int expectedCode = server_state().lastError;
    server_state().lastError = 0;
    std::vector<unsigned char> bytes;
    const int rc = handler::decodeBytes(c.value, bytes);
    EXPECT_EQ(expectedCode, server_state().lastError);
    if (!expected) {
      EXPECT_EQ(expectedCode, rc);
      continue;
    }
    EXPECT_EQ(0, rc);
    EXPECT_EQ(c.bytes, std::string(bytes.begin(), bytes.end()));
  }
}

}  // namespace
