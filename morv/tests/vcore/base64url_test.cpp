// The URL-safe decoder that reads a page's value in place against the way the value was
// decoded before: the three URL-safe characters rewritten to the standard ones in a copy,
// then the lenient decoder. Both paths of each must give the same code for every text, and
// the same bytes whenever it decodes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "morv/vcore_errors.h"
#include "support/url_base64_outcomes.h"
#include "vcore/base64_paths.h"

using vcore::base64::Path;

namespace {

void expectSameOnEveryPath(const std::string& text) {
  ASSERT_TRUE(url_base64::allAgree(text)) << "code " << url_base64::decodedCopy(Path::kScalar, text).result;
}

struct UrlCase {
  const char* why;
  std::string text;
  int result;  // the byte count or the code
};

const std::string k32 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";  // one whole vector block

const UrlCase kCases[] = {
    {"empty", "", 0},
    {"one group", "YWJj", 3},
    {"URL-safe padding", "YWI~", 2},
    {"standard padding", "YWI=", 2},
    {"mixed padding", "YW=~", 1},
    {"URL-safe 62 and 63", "-_-_", 3},
    {"standard 62 and 63", "+/+/", 3},
    // Padding reads as six zero bits wherever it stands; each one in the last group takes a
    // byte off the count. An earlier decoder refused these with -110004.
    {"three of padding", "Y~~~", 0},
    {"four of padding", "~~~~", -1},
    {"padding inside the last group", "YW~j", 2},
    {"padding between values", "Y~I~", 1},
    {"padding then a value", "YQ~A", 2},
    {"padding in an earlier group", "YW~~YWJj", 6},
    {"a whole group of padding after the data", "YWJj~~~~", 2},
    {"padding then blanks", "YW~~ \r\n", 1},
    {"blanks between groups", "YW Jj\tYW\r\nJj", 6},
    {"blanks alone", " \t\r\n", 0},
    {"length not a whole group", "YWJ", VCORE_ERR_BUFFER_TOO_SMALL},
    {"bad character and a bad length", "YW!", VCORE_ERR_BUFFER_TOO_SMALL},
    {"bad character, whole groups", "YW!j", VCORE_ERR_BASE64_CHAR},
    {"a zero byte ends the text", std::string("YWJj\0YW", 7), 3},
    {"a zero byte cuts a group", std::string("YW\0j", 4), VCORE_ERR_BUFFER_TOO_SMALL},
    {"a zero byte after a bad character", std::string("YW!j\0A", 6), VCORE_ERR_BASE64_CHAR},
    {"dashes at the end are data", "YWJj----", 6},
    {"two dashes at the end", "YWJj--", VCORE_ERR_BUFFER_TOO_SMALL},
    {"top-bit plus reads as plus", "YWJ\xAB", 3},
    {"top-bit equals reads as padding", "YWJ\xBD", 2},
    {"top-bit dash is no character", "YWJ\xAD", VCORE_ERR_BASE64_CHAR},
    {"top-bit underscore is no character", "YWJ\xDF", VCORE_ERR_BASE64_CHAR},
    {"top-bit tilde is no padding", "YWJ\xFE", VCORE_ERR_BASE64_CHAR},
    {"top-bit space is no blank", "YWJj\xA0", VCORE_ERR_BUFFER_TOO_SMALL},
    {"vector block then padding", k32 + "YW~~", 25},
    {"vector block with a URL-safe character", "-" + k32.substr(1) + "YWJj", 27},
    {"vector block broken by a line break", k32.substr(0, 20) + "\n" + k32.substr(20) + k32, 48},
    {"vector block with padding inside", k32.substr(0, 16) + "YW~~" + k32.substr(20), 24},
    {"vector block with a bad character", k32.substr(0, 31) + "." + k32, VCORE_ERR_BASE64_CHAR},
};

}  // namespace

TEST(Base64Url, CasesDecodeAsTheRewrittenCopyDid) {
  for (const UrlCase& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.result, url_base64::decodedInPlace(vcore::base64::fastestPath(), c.text).result);
    expectSameOnEveryPath(c.text);
  }
}

TEST(Base64Url, EveryShortTextOfTheTrickyCharactersDecodesAlike) {
  // Every character class the two readings could disagree on: values of both alphabets,
  // padding of both, blanks, top-bit twins and an outsider.
  const std::string alphabet = std::string("A-_~=+/ \n") + "\xAB\xAD\xBD\xFE" + std::string(1, '\0');
  std::string text;
  std::vector<size_t> digits;
  for (size_t length = 0; length <= 4; ++length) {
    digits.assign(length, 0);
    while (true) {
      text.clear();
      for (size_t d : digits) text += alphabet[d];
      expectSameOnEveryPath(text);
      if (HasFatalFailure()) return;
      size_t i = 0;
      while (i < length && ++digits[i] == alphabet.size()) digits[i++] = 0;
      if (i == length) break;
    }
  }
}

TEST(Base64Url, LongTextsWithScatteredSpecialsDecodeAlike) {
  // Mostly valid URL-safe text, so that the vector blocks run and stop at every offset.
  const std::string values = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_+/";
  const std::string specials = std::string("~= \r\n\t.\xAD\xBD\xAB") + std::string(1, '\0');
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    const size_t length = random() % 200;
    std::string text;
    for (size_t i = 0; i < length; ++i) text += values[random() % values.size()];
    for (int n = static_cast<int>(random() % 4); n > 0 && !text.empty(); --n)
      text[random() % text.size()] = specials[random() % specials.size()];
    if (random() % 2 && text.size() >= 2) text.replace(text.size() - 2, 2, random() % 2 ? "~~" : "A~");
    SCOPED_TRACE(testing::Message() << "round " << round);
    expectSameOnEveryPath(text);
    if (HasFatalFailure()) return;
  }
}
