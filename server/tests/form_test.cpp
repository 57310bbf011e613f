// The request form, the dispatcher's bodies and the URL-safe Base64 helpers.
#include <gtest/gtest.h>

#include <string>

#include "methods/handler_args.h"
#include "methods/log_text.h"
#include "morv/vcore_array.h"
#include "morv/vcore_mem.h"
#include "methods/server_errors.h"
#include "methods/server_form.h"
#include "methods/server_results.h"

namespace {

// Copies every byte of the chain into one string sized by vcore_datanode_length; the getData call
// is skipped when the length is zero, so an empty chain reads as "".
std::string chainText(vcore_datanode* node) {
  std::string out(static_cast<size_t>(vcore_datanode_length(node)), '\0');
  if (!out.empty()) vcore_datanode_getData(node, out.data(), static_cast<int>(out.size()));
  return out;
}

// One request text for ParseReqContent_Ex, the code the parse must return and, when a body is
// expected, the JSON the dispatcher builds from the parsed fields.
struct BodyCase {
  const char* why;
  const char* request;
  int parsed;
  const char* body;  // null: no body is built
};

// Builds 300 pairs, k0=v& through k299=v&, once; with the method pair placed after them, the
// parser must read past 256 pairs to find it.
const std::string kManyPairs = [] {
  std::string pairs;
  for (int i = 0; i < 300; ++i) pairs += "k" + std::to_string(i) + "=v&";
  return pairs;
}();
const std::string kMethodAfterManyPairs = "POST / HTTP/1.1\r\n\r\n" + kManyPairs + "method=Vyr_GetVersion&";

TEST(RequestForm, ParseAndAnswer) {
  const BodyCase cases[] = {
      {"the version", "POST / HTTP/1.1\r\n\r\nmethod=Vyr_GetVersion&", 0, R"({"version":"3.0.26","err":"0"})"},
      {"method names ignore case", "POST / HTTP/1.1\r\n\r\nmethod=vyr_getversion&", 0,
       R"({"version":"3.0.26","err":"0"})"},
      {"a last pair without & is not stored", "POST / HTTP/1.1\r\n\r\nmethod=Vyr_GetVersion", 0,
       R"({"err":"-2036"})"},
      {"the first pair of a name wins", "POST / HTTP/1.1\r\n\r\na=1&method=Vyr_GetVersion&method=Vyr_Init&", 0,
       R"({"version":"3.0.26","err":"0"})"},
      {"& before the first = ends the parse", "POST / HTTP/1.1\r\n\r\nx&method=Vyr_GetVersion&", 0,
       R"({"err":"-2036"})"},
      {"leading blank lines before POST", "\r\n POST / HTTP/1.1\r\n\r\nmethod=Vyr_GetVersion&", 0,
       R"({"version":"3.0.26","err":"0"})"},
      {"a sign request without its keys", "POST / HTTP/1.1\r\n\r\nmethod=Vyr_Sign&", 0, R"({"err":"-1001"})"},
      // An earlier reader stopped after 256 pairs and answered -2036.
      {"the method after 300 other pairs", kMethodAfterManyPairs.c_str(), 0, R"({"version":"3.0.26","err":"0"})"},
      {"not a POST", "GET / HTTP/1.1\r\n\r\n", PTQ_ERR_REQ_NOT_POST, nullptr},
      {"no end of head", "POST / HTTP/1.1\r\n", PTQ_ERR_REQ_NO_HEADER_END, nullptr},
  };
  // Each case starts from reset results and gets a fresh map and fresh chains, all freed at the
  // end of the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    server_resetResults();
    vcore_datanode* request = vcore_datanode_new();
    vcore_datanode* body = vcore_datanode_new();
    vcore_map* fields = vcore_map_new(vcore_free);
    vcore_datanode_appendString(request, c.request);
    EXPECT_EQ(c.parsed, ParseReqContent_Ex(request, fields));
    // Refused requests expect no body, so for them only the parse code is checked.
    if (c.body) {
      server_buildResponseBody(body, handler::MapFields(fields));
      EXPECT_EQ(c.body, chainText(body));
    }
    vcore_map_free(fields);
    vcore_datanode_free(body);
    vcore_datanode_free(request);
  }
}

// CreateResponse over the form parser's map: the method's pairs and the last error it returns.
TEST(RequestForm, CreateResponseAnswersFromTheMap) {
  // The method is put straight into the map, bypassing the parser; result is what CreateResponse
  // returns and pairs is the text it appends, which is empty whenever the call fails.
  struct Case {
    const char* why;
    const char* method;  // null: the map has no "method"
    int result;
    const char* pairs;
  };
  const Case cases[] = {
      {"the version", "Vyr_GetVersion", 0, R"("version":"3.0.26",)"},
      {"method names ignore case", "VYR_GETVERSION", 0, R"("version":"3.0.26",)"},
      {"an unknown method", "Vyr_Nothing", PTQ_ERR_UNKNOWN_METHOD, ""},
      {"no method", nullptr, PTQ_ERR_UNKNOWN_METHOD, ""},
      {"a failing method writes no pairs", "Vyr_Sign", PTQ_ERR_BAD_ARG, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    server_resetResults();
    vcore_datanode* body = vcore_datanode_new();
    vcore_map* fields = vcore_map_new(vcore_free);
    // With no method the map stays empty, and CreateResponse answers it as it answers an unknown
    // name.
    if (c.method) ASSERT_EQ(0, vcore_map_put(fields, "method", c.method));
    EXPECT_EQ(c.result, CreateResponse(body, fields));
    EXPECT_EQ(c.pairs, chainText(body));
    vcore_map_free(fields);
    vcore_datanode_free(body);
  }
}

TEST(RequestForm, ValuesAreTakenByteForByte) {
  vcore_datanode* request = vcore_datanode_new();
  vcore_map* fields = vcore_map_new(vcore_free);
  // "%41+" comes back unchanged, so neither percent escapes nor plus signs are decoded; in k=a=b
  // only the first = splits name from value.
  vcore_datanode_appendString(request, "POST / HTTP/1.1\r\n\r\nk=a=b&p=%41+&");
  ASSERT_EQ(0, ParseReqContent_Ex(request, fields));
  EXPECT_STREQ("a=b", vcore_map_get(fields, "k"));
  EXPECT_STREQ("%41+", vcore_map_get(fields, "p"));
  vcore_map_free(fields);
  vcore_datanode_free(request);
}

TEST(RequestForm, GetLastErrorAnswersThenClears) {
  server_resetResults();
  // The first call reports -3011 and the second reports 0, so answering Vyr_GetLastError also
  // clears the stored code.
  g_lastError = -3011;
  vcore_datanode* request = vcore_datanode_new();
  vcore_datanode_appendString(request, "POST / HTTP/1.1\r\n\r\nmethod=Vyr_GetLastError&");
  for (const char* expected : {R"({"errCode":"-3011","err":"0"})", R"({"errCode":"0","err":"0"})"}) {
    vcore_datanode* body = vcore_datanode_new();
    vcore_map* fields = vcore_map_new(vcore_free);
    // The same request chain is parsed into a new map on each pass and still yields the method.
    ASSERT_EQ(0, ParseReqContent_Ex(request, fields));
    server_buildResponseBody(body, handler::MapFields(fields));
    EXPECT_EQ(expected, chainText(body));
    vcore_map_free(fields);
    vcore_datanode_free(body);
  }
  vcore_datanode_free(request);
}

// The writer used to copy values as they were: a file name with a quotation mark or a line
// break broke the body's JSON.
TEST(RequestForm, PairValuesAreEscaped) {
  vcore_datanode* body = vcore_datanode_new();
  ASSERT_GT(AppendRespPair(body, "filePath", "/tmp/a\"b\\c\n\x01.txt"), 0);
  EXPECT_EQ(R"("filePath":"/tmp/a\"b\\c\n\u0001.txt",)", chainText(body));
  // The chain is emptied so the next pair is compared on its own.
  vcore_datanode_reset(body);
  ASSERT_GT(AppendRespPair(body, "signData", "YWJj-_~~"), 0);
  EXPECT_EQ(R"("signData":"YWJj-_~~",)", chainText(body));
  // A null value is refused with PTQ_ERR_BAD_ARG.
  EXPECT_EQ(PTQ_ERR_BAD_ARG, AppendRespPair(body, "k", nullptr));
  vcore_datanode_free(body);
}

// Request text written to the log used to keep its line breaks, so a page could forge lines.
TEST(LogText, ControlCharactersAreEscaped) {
  // CR and LF become their backslash letters, ESC becomes \x1B and a backslash is doubled, so the
  // logged text stays on one line.
  EXPECT_EQ("a\\r\\nb\\x1B\\\\", server_escapeForLog("a\r\nb\x1b\\"));
}

struct Base64Case {
  const char* why;
  const char* in;
  const char* out;  // null: decoding fails with -1011
};

TEST(UrlBase64, EncodeAndDecode) {
  // "abc" is three bytes and encodes to four characters with no padding; "ab" is two bytes and
  // gives three characters plus one pad, written as ~ rather than =.
  char* abc = Base64UrlEncode("abc");
  EXPECT_STREQ("YWJj", abc);
  vcore_free(abc);
  char* ab = Base64UrlEncode("ab");
  EXPECT_STREQ("YWI~", ab);
  vcore_free(ab);
  const Base64Case cases[] = {
      {"URL-safe padding", "YWI~", "ab"},
      {"standard padding is accepted", "YWI=", "ab"},
      {"length not a multiple of 4", "YWI", nullptr},
      {"a zero byte cuts the value", "YQBi", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The decoder is given a writable copy of the case's input.
    std::string text = c.in;
    // Cleared first, so any code seen afterwards comes from this decode alone.
    g_lastError = 0;
    char* decoded = Base64UrlDecode(text.data());
    if (c.out) {
      ASSERT_NE(nullptr, decoded);
      EXPECT_STREQ(c.out, decoded);
    } else {
      EXPECT_EQ(nullptr, decoded);
      EXPECT_EQ(PTQ_ERR_BASE64_DECODE, g_lastError);
    }
    // The caller owns the decoded text and frees it with vcore_free.
    vcore_free(decoded);
  }
}

TEST(FormatTm, NoPadding) {
  struct tm tm {};
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 mean January 2025; each field is
  // written without leading zeros, giving 2025-1-2 3:4:5.
  tm.tm_year = 125;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  char out[512];
  ASSERT_EQ(0, FormatTmText(&tm, out));
  EXPECT_STREQ("2025-1-2 3:4:5", out);
  // A null time is refused with PTQ_ERR_BAD_ARG.
  EXPECT_EQ(PTQ_ERR_BAD_ARG, FormatTmText(nullptr, out));
}

}  // namespace
