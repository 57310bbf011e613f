/*
 * Tests the vcore codec functions: hex writing with an optional separator, byte reversal, standard
 * base64 encoding, the lenient base64 decoder, key algorithm name lookup, and text conversion
 * among the ANSI code page, UTF-8 and UTF-16. Most tests are table driven and pre-fill the output
 * with a known byte, so a write past what the function reports shows up as a changed byte.
 * OpenSSL's encoder, its hex writer and the `openssl base64` command act as outside judges, and a
 * step-by-step reference decoder is checked against every short text. Conversion tests take each
 * returned block through `taken`, which checks the terminator and releases the block, and use
 * fault injection so that a later code-page call fails.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform_testing/codepage.h"
#include "support/base64_reference.h"
#include "support/test_support.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vopl_algids.h"

using testing_support::DiagnosticsRecorder;
using testing_support::fromHex;
using testing_support::randomBytes;
using testing_support::toHex;

namespace {

// Fill value for output buffers: any byte that still holds it after a call was never written.
constexpr char kSentinel = '\x5A';

// One call of vcore_bytesToHexString together with its expected return value and written text.
struct HexCase {
  const char* why;
  const char* bytesHex;
  int len;  // -1: the byte count
  const char* separator;
  int capacity;  // -1: out missing
  // Success returns the character count without the terminator; the rows whose capacity leaves no
  // room for the terminator expect -1.
  int result;
  const char* text;
};

// Worked sizes: "0AFF" with ":" needs 2 + 1 + 2 = 5 characters plus a terminator, so capacity 6
// succeeds with 5 and capacity 5 gives -1; three bytes with "--" need 3*2 + 2*2 = 10, so capacity
// 11. A size query (out missing) returns the same count that a successful write would.
const HexCase kHex[] = {
    {"two digits per byte, high half first", "0AFF", -1, nullptr, 5, 4, "0AFF"},
    {"no room for the terminator", "0AFF", -1, nullptr, 4, -1, ""},
    {"size query", "0AFF", -1, nullptr, -1, 4, ""},
    {"separator between the pairs", "0AFF", -1, ":", 6, 5, "0A:FF"},
    {"separator counted in the room", "0AFF", -1, ":", 5, -1, ""},
    {"size query with separator", "0AFF", -1, ":", -1, 5, ""},
    {"longer separator, none after the last", "010203", -1, "--", 11, 10, "01--02--03"},
    {"one byte has no separator", "0A", -1, ":", 3, 2, "0A"},
    {"empty separator is no separator", "0AFF", -1, "", 5, 4, "0AFF"},
    {"zero length", "0A", 0, nullptr, 8, VCORE_ERR_ARG, ""},
    {"negative length", "0A", -3, nullptr, 8, VCORE_ERR_ARG, ""},
};

// Each row writes into a 16-byte sentinel buffer, so capacity is never larger than the real
// buffer.
TEST(Hex, WritesUpperCasePairsWithOptionalSeparator) {
  for (const auto& c : kHex) {
    SCOPED_TRACE(c.why);
    const auto bytes = fromHex(c.bytesHex);
    // The -1 marker resolves to the real byte count, so the zero and negative rows pass exactly
    // their own length.
    const int len = c.len == -1 ? static_cast<int>(bytes.size()) : c.len;
    std::vector<char> out(16, kSentinel);
    // A negative capacity passes a null out, which makes the call a size query.
    const int result = vcore_bytesToHexString(bytes.data(), len, c.capacity < 0 ? nullptr : out.data(),
                                              c.capacity, c.separator);
    EXPECT_EQ(c.result, result);
    // On success the text must match, every byte from the terminator up to the capacity must be
    // zero, and every byte past the capacity must be untouched.
    if (c.capacity >= 0 && result > 0) {
      EXPECT_EQ(std::string(c.text), std::string(out.data()));
      for (int i = result; i < c.capacity; ++i) EXPECT_EQ('\0', out[i]) << "zero-filled over capacity";
      for (size_t i = static_cast<size_t>(c.capacity); i < out.size(); ++i) EXPECT_EQ(kSentinel, out[i]);
    } else {
      // Size queries and refusals must leave the whole buffer as filled.
      EXPECT_EQ(std::vector<char>(16, kSentinel), out) << "nothing written";
    }
  }
  // A null source is refused even when there is room, and the call is made without any separator.
  char out[4];
  EXPECT_EQ(VCORE_ERR_ARG, vcore_bytesToHexString(nullptr, 2, out, 4));
}

// The same 300 bytes are written without a separator, with ":", and by OpenSSL as the judge.
TEST(Hex, AgreesWithOpenSslOnRandomBytes) {
  const auto bytes = randomBytes(300, 7);
  std::vector<char> out(601);
  // 300 bytes give 600 characters; the capacity of 601 holds the terminator as well.
  ASSERT_EQ(600, vcore_bytesToHexString(bytes.data(), 300, out.data(), 601));
  char* judge = OPENSSL_buf2hexstr(bytes.data(), 300);  // "0A:FF:..." in upper case
  ASSERT_NE(nullptr, judge);
  // 300 pairs and 299 colons make 899 characters, so the 900-byte buffer has room for exactly one
  // terminator.
  std::vector<char> separated(300 * 3);
  EXPECT_EQ(899, vcore_bytesToHexString(bytes.data(), 300, separated.data(), 900, ":"));
  EXPECT_EQ(std::string(judge), std::string(separated.data()));
  OPENSSL_free(judge);
  // The unseparated text must also match the test-support hex writer.
  EXPECT_EQ(toHex(bytes), std::string(out.data()));
}

// Reversal works in place and returns 0; a zero or negative length or a null buffer gives
// VCORE_ERR_ARG, and the final check proves that these refused calls left the bytes as they were.
TEST(BytesReverse, ReversesInPlace) {
  struct Case { const char* why; const char* in; const char* out; };
  const Case cases[] = {
      {"odd length keeps the middle", "010203", "030201"},
      {"even length", "01020304", "04030201"},
      {"one byte", "7F", "7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto bytes = fromHex(c.in);
    EXPECT_EQ(0, vcore_bytes_reverse(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(c.out, toHex(bytes));
  }
  auto bytes = fromHex("0102");
  EXPECT_EQ(VCORE_ERR_ARG, vcore_bytes_reverse(bytes.data(), 0));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_bytes_reverse(bytes.data(), -1));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_bytes_reverse(nullptr, 2));
  EXPECT_EQ("0102", toHex(bytes));
}

// One vcore_base64_encode call; out is compared over the whole capacity, so the terminator and the
// zero fill are checked as well.
struct EncodeCase {
  const char* why;
  const char* data;
  int len;
  int capacity;
  // Characters written without the terminator, or an error code.
  int result;
  std::string out;  // the whole capacity
};

// Three bytes make one group of four characters; one or two bytes still make four characters,
// ending in "==" or "=". With len 0 the encoder measures the data up to its terminator: "abcd" is
// 4 bytes, which gives 8 characters. A capacity equal to the text length succeeds with no
// terminator, while a capacity one short fails.
const EncodeCase kEncode[] = {
    {"three bytes, no padding", "abc", 3, 5, 4, std::string("YWJj\0", 5)},
    {"one byte ends ==", "a", 1, 5, 4, std::string("YQ==\0", 5)},
    {"two bytes end =", "ab", 2, 5, 4, std::string("YWI=\0", 5)},
    {"len 0 reads up to the terminator", "abcd", 0, 9, 8, std::string("YWJjZA==\0", 9)},
    {"exact capacity leaves no terminator", "abc", 3, 4, 4, "YWJj"},
    {"capacity zero-filled beyond the text", "a", 1, 8, 4, std::string("YQ==\0\0\0\0", 8)},
    {"capacity one short", "abc", 3, 3, VCORE_ERR_BUFFER_TOO_SMALL, ""},
    {"negative capacity", "abc", 3, -1, VCORE_ERR_BUFFER_TOO_SMALL, ""},
};

// Each row encodes into a 16-byte sentinel buffer; the last two calls show that a null source or a
// null out is refused.
TEST(Base64Encode, StandardAlphabetWithPadding) {
  for (const auto& c : kEncode) {
    SCOPED_TRACE(c.why);
    std::vector<char> out(16, kSentinel);
    const int result = vcore_base64_encode(reinterpret_cast<const unsigned char*>(c.data), c.len, out.data(),
                                           c.capacity);
    EXPECT_EQ(c.result, result);
    // Only on success is the whole capacity expected to be written; a failure must write nothing
    // at all.
    const size_t filled = result > 0 ? static_cast<size_t>(c.capacity) : 0;
    EXPECT_EQ(c.out, std::string(out.data(), filled));
    for (size_t i = filled; i < out.size(); ++i) ASSERT_EQ(kSentinel, out[i]) << "byte " << i;
  }
  char out[8];
  EXPECT_EQ(VCORE_ERR_ARG, vcore_base64_encode(nullptr, 3, out, 8));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_base64_encode(reinterpret_cast<const unsigned char*>("abc"), 3, nullptr, 8));
}

// EVP_EncodeBlock writes standard base64 with padding and no line breaks, so it serves as the
// reference for both encoding and the decoding that follows.
TEST(Base64, AgreesWithOpenSslOnRandomData) {
  // Lengths sit on both sides of multiples of three and go past 100000 bytes.
  for (size_t length : {1u, 2u, 3u, 4u, 5u, 47u, 48u, 49u, 255u, 1000u, 4097u, 65536u, 100001u}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "length " << length << " seed " << seed);
      // Mixing the length into the seed gives each length its own data.
      const auto data = randomBytes(length, seed * 7919 + static_cast<uint32_t>(length));
      const int n = static_cast<int>(length);
      // (length + 2) / 3 * 4 is the padded text length, plus one byte for the terminator; for
      // example, 5 bytes give 7 / 3 = 2 groups, which is 8 characters and a 9-byte buffer.
      std::vector<unsigned char> judge((length + 2) / 3 * 4 + 1);
      const int judgeLength = EVP_EncodeBlock(judge.data(), data.data(), n);
      // The same size as the judge's buffer, so the capacity includes the terminator.
      std::vector<char> ours(judge.size());
      ASSERT_EQ(judgeLength, vcore_base64_encode(data.data(), n, ours.data(), static_cast<int>(ours.size())));
      ASSERT_EQ(std::string(reinterpret_cast<char*>(judge.data())), std::string(ours.data()));

      // The decoder's estimate, text length / 4 * 3, can exceed n by the one or two padding
      // positions, and the decoder writes those as zero bytes, so the buffer must hold the full
      // estimate while the count returned must still be n.
      std::vector<unsigned char> decoded(static_cast<size_t>(judgeLength) / 4 * 3);
      ASSERT_EQ(n, vcore_base64_decode(ours.data(), judgeLength, decoded.data(), static_cast<int>(decoded.size())));
      ASSERT_EQ(0, std::memcmp(data.data(), decoded.data(), length));
    }
  }
}

// Checks that the decoder skips the line breaks that the openssl command puts into its output.
TEST(Base64Decode, ReadsOpenSslLineBrokenOutput) {
  // PEM-style text with a line break every 64 characters, as `openssl base64` writes it.
  const auto data = randomBytes(3000, 11);
  // A temporary directory holds the input file for the command.
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "in.bin", std::string(data.begin(), data.end()));
  const auto result = testing_support::runCommand("openssl base64 -in " + (dir / "in.bin").string());
  ASSERT_EQ(0, result.exitCode) << result.output;
  // Guards that the output really contains line breaks, so that the case is exercised.
  ASSERT_NE(std::string::npos, result.output.find('\n'));
  std::vector<unsigned char> decoded(4096);
  // len 0 reads up to the terminator; 4096 is above the 3000-byte estimate because the size
  // estimate ignores white space.
  ASSERT_EQ(3000, vcore_base64_decode(result.output.c_str(), 0, decoded.data(), 4096));
  EXPECT_EQ(0, std::memcmp(data.data(), decoded.data(), 3000));
}

// One vcore_base64_decode call with its expected code and the bytes that out should hold
// afterwards.
struct DecodeCase {
  const char* why;
  std::string text;
  int len;       // -1: the text's size
  int capacity;  // -1: out missing
  int result;
  // Bytes beyond this prefix must keep the 0xA5 fill.
  const char* outHex;  // what out holds afterwards (from its start)
};

// Worked rows: "YWJjYQ==" has 8 characters, so the size query gives 8 / 4 * 3 = 6; "YWJ" is not a
// whole group and gives VCORE_ERR_BUFFER_TOO_SMALL; len 4 of "YWJjYWJj" reads only the first
// group. Dashes are dropped only at the end: "YWJj--" gives 3 bytes, "YW-j" is refused as a
// character, and "----" gets the same code as a bad length. A bad second group fails the call but
// leaves the first group's bytes in out.
const DecodeCase kDecode[] = {
    {"one group", "YWJj", -1, 8, 3, "616263"},
    {"padding positions are written as zero bytes", "YQ==", -1, 8, 1, "610000"},
    {"one = after two bytes", "YWI=", -1, 8, 2, "616200"},
    {"two groups", "YWJjYQ==", -1, 8, 4, "616263610000"},
    {"blanks anywhere are ignored", "YW Jj\r\n", -1, 8, 3, "616263"},
    {"tabs and line breaks between groups", "YWJj\n\tYQ==", -1, 8, 4, "616263610000"},
    {"trailing dashes are dropped", "YWJj--", -1, 8, 3, "616263"},
    {"len 0 reads up to the terminator", "YWJj", 0, 8, 3, "616263"},
    {"len shorter than the text", "YWJjYWJj", 4, 8, 3, "616263"},
    {"top bit set reads as the low seven bits", "\xD9WJj", -1, 8, 3, "616263"},
    {"empty text", "", -1, 8, 0, ""},
    {"only white space", "   ", -1, 8, 0, ""},
    {"size query is the estimate", "YWJjYQ==", -1, -1, 6, ""},
    {"size query ignores white space", "YW Jj", -1, -1, 3, ""},
    {"capacity below the estimate", "YWJj", -1, 2, VCORE_ERR_BUFFER_TOO_SMALL, ""},
    {"length not a multiple of 4", "YWJ", -1, 8, VCORE_ERR_BUFFER_TOO_SMALL, ""},
    {"only dashes", "----", -1, 8, VCORE_ERR_BUFFER_TOO_SMALL, ""},
    {"dash inside a group", "YW-j", -1, 8, VCORE_ERR_BASE64_CHAR, ""},
    {"character outside the alphabet", "YW*j", -1, 8, VCORE_ERR_BASE64_CHAR, ""},
    {"URL-safe character is not standard", "YW_j", -1, 8, VCORE_ERR_BASE64_CHAR, ""},
    // "=" reads as six zero bits wherever it stands, and each "=" among the last four
    // characters takes a byte off the count; an earlier decoder refused these with -110004.
    {"four padding characters count -1", "====", -1, 8, -1, "000000"},
    {"three padding characters", "A===", -1, 8, 0, "000000"},
    {"padding followed by a value", "YW=j", -1, 8, 2, "616023"},
    {"padding between values", "Y=I=", -1, 8, 1, "600200"},
    {"padding then a value", "YQ=A", -1, 8, 2, "610000"},
    {"padding in an earlier group", "YQ==YWJj", -1, 8, 6, "610000616263"},
    {"a whole group of padding after the data", "YWJj====", -1, 8, 2, "616263000000"},
    {"zero byte inside the given length", std::string("YW\0j", 4), -1, 8, VCORE_ERR_BASE64_CHAR, ""},
    {"bad group after a good one keeps the good bytes", "YWJj!WJj", -1, 8, VCORE_ERR_BASE64_CHAR, "616263"},
};

// Each row decodes into a 12-byte buffer filled with 0xA5; a negative capacity passes a null out
// for a size query.
TEST(Base64Decode, LenientReader) {
  for (const auto& c : kDecode) {
    SCOPED_TRACE(c.why);
    const auto expected = fromHex(c.outHex);
    std::vector<unsigned char> out(12, 0xA5);
    const int len = c.len == -1 ? static_cast<int>(c.text.size()) : c.len;
    EXPECT_EQ(c.result, vcore_base64_decode(c.text.c_str(), len, c.capacity < 0 ? nullptr : out.data(), c.capacity));
    // Only the expected prefix is compared here; the next line requires every byte after it to be
    // unchanged.
    EXPECT_EQ(toHex(expected), toHex(out.data(), expected.size()));
    for (size_t i = expected.size(); i < out.size(); ++i) ASSERT_EQ(0xA5, out[i]) << "byte " << i;
  }
  unsigned char out[4];
  // A null text is refused.
  EXPECT_EQ(VCORE_ERR_ARG, vcore_base64_decode(nullptr, 4, out, 4));
}

// Every short text of the characters the decoder treats specially, against the decoding
// written out step by step: the same code and the same bytes in the whole buffer.
TEST(Base64Decode, ShortTextsDecodeAsTheStepsSay) {
  // Twelve characters: value characters, both padding and URL characters, blanks, one character
  // outside the alphabet, two with the top bit set, and a zero byte.
  const std::string alphabet = std::string("Aa+/=- \n*\xBD\xC1") + std::string(1, '\0');
  std::vector<size_t> digits;
  // Lengths 0 to 5 give 1 + 12 + 144 + 1728 + 20736 + 248832 = 271453 texts.
  for (size_t length = 0; length <= 5; ++length) {
    digits.assign(length, 0);
    for (;;) {
      std::string text;
      for (const size_t d : digits) text += alphabet[d];
      // Both buffers hold 8 bytes while capacity 6 is passed, so a write past the capacity would
      // show as a difference in the last two bytes.
      std::vector<unsigned char> out(8, 0xA5), expected(8, 0xA5);
      const int len = static_cast<int>(text.size());
      const int want = base64_reference::decode(text.c_str(), len, expected.data(), 6);
      const auto shown = [&] { return toHex(reinterpret_cast<const uint8_t*>(text.data()), text.size()); };
      ASSERT_EQ(want, vcore_base64_decode(text.c_str(), len, out.data(), 6)) << shown();
      // The whole 8 bytes are compared, so the decoder must write exactly what the reference
      // writes, including on the failing paths.
      ASSERT_EQ(toHex(expected.data(), expected.size()), toHex(out.data(), out.size())) << shown();
      // The digits count like an odometer with the lowest digit first: a digit that reaches the
      // alphabet size resets and carries into the next one, and a carry past the last digit ends
      // that length. For length 0 the loop runs once, with the empty text.
      size_t i = 0;
      while (i < length && ++digits[i] == alphabet.size()) digits[i++] = 0;
      if (i == length) break;
    }
  }
}

// Names match case-insensitively and only as whole names; null and empty both give VOPL_ALG_NONE,
// while prefixes, longer names and other algorithms give VCORE_ERR_ALG_NAME.
TEST(AlgName, MapsKeyAlgorithmNames) {
  struct Case { const char* why; const char* name; int id; };
  const Case cases[] = {
      {"RSA", "RSA", VOPL_ALG_RSA},
      {"any case", "rSa", VOPL_ALG_RSA},
      {"SM2 lower case", "sm2", VOPL_ALG_SM2},
      {"empty asks for no algorithm", "", VOPL_ALG_NONE},
      {"missing asks for no algorithm", nullptr, VOPL_ALG_NONE},
      {"other curve", "ECC", VCORE_ERR_ALG_NAME},
      {"prefix only", "RS", VCORE_ERR_ALG_NAME},
      {"longer name", "RSA2", VCORE_ERR_ALG_NAME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.id, vcore_alg_name2Kid(c.name));
  }
}

// ---- text conversions ----

template <class Unit>
std::basic_string<Unit> taken(Unit* block, int length) {
  // Takes ownership of a converted block: it copies length units, checks that a zero unit follows
  // them, then frees the block with vcore_free. The block must be non-null and hold at least
  // length + 1 units.
  std::basic_string<Unit> text(block, static_cast<size_t>(length));
  EXPECT_EQ(Unit{0}, block[length]) << "one zero unit behind the result";
  vcore_free(block);
  return text;
}

const std::string kZhUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
// The two characters of kZhUtf8 as two UTF-16 units.
const std::u16string kZhWide = u"\u4E2D\u6587";
// The code-page bytes that the zh_CN.GBK round trip expects for kZhWide.
const std::string kZhGbk = "\xD6\xD0\xCE\xC4";

// acp is the expected ANSI form of the two characters under the current locale. Counts are in
// units of the output: 2 UTF-16 units, 6 UTF-8 bytes, or acp.size() ANSI bytes. A length argument
// of 0 makes a conversion read its source up to the terminator.
void expectRoundTrips(const std::string& acp) {
  WCHAR* wide = nullptr;
  // Called without a length, this form converts the whole terminated string.
  ASSERT_EQ(2, vcore_acpToUnicode(acp.c_str(), &wide));
  EXPECT_EQ(kZhWide, taken(wide, 2));

  char* narrow = nullptr;
  ASSERT_EQ(static_cast<int>(acp.size()), vcore_unicodeToAcp(kZhWide.c_str(), 0, &narrow));
  EXPECT_EQ(acp, taken(narrow, static_cast<int>(acp.size())));

  ASSERT_EQ(6, vcore_acpToUtf8(acp.c_str(), &narrow));
  EXPECT_EQ(kZhUtf8, taken(narrow, 6));

  ASSERT_EQ(static_cast<int>(acp.size()), vcore_utf8ToAcp(kZhUtf8.c_str(), 0, &narrow));
  EXPECT_EQ(acp, taken(narrow, static_cast<int>(acp.size())));

  ASSERT_EQ(2, vcore_utf8ToUnicode(kZhUtf8.c_str(), 0, &wide));
  EXPECT_EQ(kZhWide, taken(wide, 2));

  ASSERT_EQ(6, vcore_unicodeToUtf8(kZhWide.c_str(), 0, &narrow));
  EXPECT_EQ(kZhUtf8, taken(narrow, 6));
}

TEST(TextConversion, UnderUtf8) {
  // Under C.UTF-8 the ANSI form of the text is the UTF-8 bytes themselves.
  platform_testing::AnsiCodePageLocale utf8("C.UTF-8");
  ASSERT_TRUE(utf8.available());
  expectRoundTrips(kZhUtf8);
}

TEST(TextConversion, UnderCodePage936) {
  platform_testing::AnsiCodePageLocale gbk("zh_CN.GBK");
  // The locale may be missing on the host, so the test skips rather than fails.
  if (!gbk.available()) GTEST_SKIP() << "locale zh_CN.GBK is not installed";
  expectRoundTrips(kZhGbk);
  // What GBK cannot hold becomes "?", never an error.
  char* narrow = nullptr;
  // Three output bytes: the character between "a" and "b" takes three UTF-8 bytes in and one "?"
  // out.
  ASSERT_EQ(3, vcore_utf8ToAcp("a\xE0\xB8\x81" "b", 0, &narrow));
  EXPECT_EQ("a?b", taken(narrow, 3));
  WCHAR* wide = nullptr;
  // The other way, a byte that does not decode becomes U+FFFD rather than an error.
  ASSERT_EQ(2, vcore_acpToUnicode("\xFF" "a", &wide));
  EXPECT_EQ(u"\uFFFDa", taken(wide, 2));
}

// The length counts source units: bytes for narrow text and UTF-16 units for wide text.
TEST(TextConversion, LengthLimitsTheSource) {
  WCHAR* wide = nullptr;
  ASSERT_EQ(3, vcore_acpToUnicode("abcdef", 3, &wide));
  EXPECT_EQ(u"abc", taken(wide, 3));
  char* narrow = nullptr;
  ASSERT_EQ(2, vcore_acpToUtf8("abcdef", 2, &narrow));
  EXPECT_EQ("ab", taken(narrow, 2));
  ASSERT_EQ(1, vcore_unicodeToUtf8(u"xyz", 1, &narrow));
  EXPECT_EQ("x", taken(narrow, 1));
  // 4 bytes cover the first character's three bytes and one byte of the second, which still yields
  // two output units.
  ASSERT_EQ(2, vcore_utf8ToUnicode(kZhUtf8.c_str(), 4, &wide));
  EXPECT_EQ(u"\u4E2D\uFFFD", taken(wide, 2)) << "a cut character is replaced";
}

// One conversion under test: failureCode is its code when the platform call fails, callName is the
// platform call expected in the log, and run makes the call through void** so that one loop serves
// all six signatures.
struct ConversionFunctions {
  const char* name;
  int failureCode;
  const char* callName;
  int (*run)(bool missingSource, bool missingOut, bool empty, void** out);
};

// Passes null, the empty text or "a" as the source, always with length 0, and passes null or the
// caller's out.
template <class Src, class Out>
int runConversion(int (*fn)(const Src*, int, Out**), const Src* text, const Src* empty, bool missingSource,
                  bool missingOut, bool emptySource, void** out) {
  return fn(missingSource ? nullptr : emptySource ? empty : text, 0,
            missingOut ? nullptr : reinterpret_cast<Out**>(out));
}

// vcore_acpToUtf8 and vcore_utf8ToAcp convert to UTF-16 first, so their expected failure is the
// first step's code and MultiByteToWideChar.
const ConversionFunctions kConversions[] = {
    {"vcore_acpToUnicode", VCORE_ERR_ACP_TO_UNICODE, "MultiByteToWideChar",
     [](bool s, bool o, bool e, void** out) { return runConversion<char, WCHAR>(vcore_acpToUnicode, "a", "", s, o, e, out); }},
    {"vcore_unicodeToAcp", VCORE_ERR_UNICODE_TO_ACP, "WideCharToMultiByte",
     [](bool s, bool o, bool e, void** out) { return runConversion<WCHAR, char>(vcore_unicodeToAcp, u"a", u"", s, o, e, out); }},
    {"vcore_utf8ToUnicode", VCORE_ERR_UTF8_TO_UNICODE, "MultiByteToWideChar",
     [](bool s, bool o, bool e, void** out) { return runConversion<char, WCHAR>(vcore_utf8ToUnicode, "a", "", s, o, e, out); }},
    {"vcore_unicodeToUtf8", VCORE_ERR_UNICODE_TO_UTF8, "WideCharToMultiByte",
     [](bool s, bool o, bool e, void** out) { return runConversion<WCHAR, char>(vcore_unicodeToUtf8, u"a", u"", s, o, e, out); }},
    {"vcore_acpToUtf8", VCORE_ERR_ACP_TO_UNICODE, "MultiByteToWideChar",
     [](bool s, bool o, bool e, void** out) { return runConversion<char, char>(vcore_acpToUtf8, "a", "", s, o, e, out); }},
    {"vcore_utf8ToAcp", VCORE_ERR_UTF8_TO_UNICODE, "MultiByteToWideChar",
     [](bool s, bool o, bool e, void** out) { return runConversion<char, char>(vcore_utf8ToAcp, "a", "", s, o, e, out); }},
};

TEST(TextConversion, FailuresLeaveTheOutputUntouched) {
  // A made-up non-null pointer that is never dereferenced; it must come back unchanged after every
  // failure.
  void* const kUntouched = reinterpret_cast<void*>(0x1234);
  for (const auto& f : kConversions) {
    SCOPED_TRACE(f.name);
    void* out = kUntouched;
    {
      DiagnosticsRecorder recorder;
      // An empty source with length 0 makes the platform call fail, and the log line must name
      // that call.
      EXPECT_EQ(f.failureCode, f.run(false, false, true, &out)) << "empty source";
      EXPECT_EQ(kUntouched, out);
      EXPECT_TRUE(recorder.contains(") 87, " + std::string(f.callName))) << "the failed call is logged";
    }
    {
      DiagnosticsRecorder recorder;
      EXPECT_EQ(VCORE_ERR_ARG, f.run(true, false, false, &out)) << "missing source";
      EXPECT_EQ(kUntouched, out);
      EXPECT_TRUE(recorder.contains(" arg src is NULL"));
    }
    // A missing out is refused with VCORE_ERR_ARG; this case checks no log line.
    EXPECT_EQ(VCORE_ERR_ARG, f.run(false, true, false, &out)) << "missing out";
  }
}

// Each case lets callsBefore code-page calls succeed and then fails the next one: for single-step
// conversions that is the converting call after the measuring call, and for vcore_acpToUtf8 it is
// the fourth call, the conversion to UTF-8.
TEST(TextConversion, ConvertingCallFailingAfterTheMeasureReleasesTheBlock) {
  struct Case { const char* why; int callsBefore; int (*run)(void**); int code; };
  const Case cases[] = {
      {"to UTF-16", 1, [](void** o) { return vcore_utf8ToUnicode("abc", 0, reinterpret_cast<WCHAR**>(o)); },
       VCORE_ERR_UTF8_TO_UNICODE},
      {"from UTF-16", 1, [](void** o) { return vcore_unicodeToAcp(u"abc", 0, reinterpret_cast<char**>(o)); },
       VCORE_ERR_UNICODE_TO_ACP},
      {"second step of two", 3, [](void** o) { return vcore_acpToUtf8("abc", reinterpret_cast<char**>(o)); },
       VCORE_ERR_UNICODE_TO_UTF8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    platform_testing::CodePageFault fault(c.callsBefore, ERROR_NOT_ENOUGH_MEMORY);
    DiagnosticsRecorder recorder;
    void* const kUntouched = reinterpret_cast<void*>(0x1234);
    void* out = kUntouched;
    EXPECT_EQ(c.code, c.run(&out));
    EXPECT_EQ(kUntouched, out);  // the leak check proves the block went too
    EXPECT_TRUE(recorder.contains(") 8, "));
  }
}

}  // namespace
