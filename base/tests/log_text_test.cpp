// Outside text for a log line or a terminal: valid UTF-8 passes, every control character and
// every byte that is not UTF-8 is escaped, and nothing is lost.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/log_text.h"
#include "support/test_support.h"

namespace {

// One escape case: raw input bytes and the exact text escapeForLog must return.
struct EscapeCase {
  const char* why;
  std::string in;
  std::string out;
};

const EscapeCase kEscapes[] = {
    {"plain text", "CN=Alice, O=Velmo", "CN=Alice, O=Velmo"},
    {"Chinese stays readable", "CN=张三, O=银行", "CN=张三, O=银行"},
    {"four-byte and last code points", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
    {"no-break space is no C1 control", "a\xC2\xA0z", "a\xC2\xA0z"},
    {"line ends, a tab and a backslash", "a\r\nb\tc\\d", "a\\r\\nb\\tc\\\\d"},
    {"other C0 controls and DEL", std::string("\x1B[2J\x07\x00\x7F", 7), "\\x1B[2J\\x07\\x00\\x7F"},
    {"C1 controls, each byte escaped", "\xC2\x80-\xC2\x9B-\xC2\x9F", "\\xC2\\x80-\\xC2\\x9B-\\xC2\\x9F"},
    {"a lone 0x9B (8-bit CSI) and 0xFF", "\x9B" "2J\xFF", "\\x9B" "2J\\xFF"},
    {"a stray continuation byte", "a\x80z", "a\\x80z"},
    {"overlong forms", "\xC0\xAF\xC1\xBF\xE0\x80\xAF\xF0\x80\x80\xAF",
     "\\xC0\\xAF\\xC1\\xBF\\xE0\\x80\\xAF\\xF0\\x80\\x80\\xAF"},
    {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
    {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80", "\\xF4\\x90\\x80\\x80\\xF5\\x80"},
    {"a sequence cut at the end", "\xE4\xB8", "\\xE4\\xB8"},
    {"a cut sequence before a whole one", "\xE4张\xF0\x9F\x98" "z", "\\xE4张\\xF0\\x9F\\x98z"},
};

TEST(EscapeForLog, TableOfCases) {
  for (const EscapeCase& c : kEscapes) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.out, base::escapeForLog(c.in));
  }
}

// The escaped text read back: \\, \r, \n, \t and \xHH.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // at() throws if a backslash ends the text, which fails the test instead of reading past the
    // end.
    const char kind = text.at(++i);
    if (kind == 'x') {
      // The two hex digits after x give one byte, e.g. 9B gives 0x9B; i then steps over them.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      // Any other escaped character, such as a second backslash, stands for itself.
      out += kind == 'r' ? '\r' : kind == 'n' ? '\n' : kind == 't' ? '\t' : kind;
    }
  }
  return out;
}

// Random bytes, most of them near the edges of UTF-8: the result is valid UTF-8 without a
// control character, and reads back as the input.
TEST(EscapeForLog, AnyBytesBecomeUtf8WithoutControlsAndReadBack) {
  // Bytes at the edges of the UTF-8 lead and continuation ranges, along with tab, line ends, ESC,
  // backslash, DEL and one plain letter.
  const uint8_t interesting[] = {0x00, 0x09, 0x0A, 0x0D, 0x1B, 0x5C, 0x7F, 0x80, 0x9B, 0x9F, 0xA0, 0xBF, 0xC0,
                                 0xC1, 0xC2, 0xDF, 0xE0, 0xE4, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 'a'};
  // The fixed seed repeats the same inputs on every run, and PrintToString shows a failing one.
  std::mt19937 random(51);
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 11. One byte in four is fully random, and the rest come from the list
    // above.
    std::string in(random() % 12, '\0');
    for (char& c : in)
      c = static_cast<char>(random() % 4 == 0 ? random() % 256 : interesting[random() % std::size(interesting)]);
    const std::string out = base::escapeForLog(in);
    ASSERT_TRUE(testing_support::isUtf8(out)) << testing::PrintToString(in);
    ASSERT_EQ(std::string::npos, testing_support::findControl(out)) << testing::PrintToString(in);
    ASSERT_EQ(in, unescape(out)) << testing::PrintToString(in);
    // Input that needs no escaping must come out unchanged.
    if (testing_support::isUtf8(in) && testing_support::findControl(in) == std::string::npos &&
        in.find('\\') == std::string::npos)
      ASSERT_EQ(in, out) << testing::PrintToString(in);
  }
}

TEST(EscapeForLog, CutsNeverSplitASequence) {
  // Characters end at byte offsets 1, 4 and 8.
  const std::string text = "a张\xF0\x9F\x98\x80";  // 1 + 3 + 4 bytes
  const struct {
    size_t most, kept;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 4}, {5, 4}, {7, 4}, {8, 8}, {100, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.most);
    EXPECT_EQ(c.kept, base::utf8CutLength(text, c.most));
  }
}

}  // namespace
