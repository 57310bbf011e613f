/*
 * Tests a bounds-checked byte reader with table-driven cases for DER element headers, capped
 * decimal and hex numbers, fixed-width digits and big-endian reads. Each table row runs under
 * SCOPED_TRACE with its description, so a failure names its case. The checks share one rule. A
 * read that fails returns false and leaves the cursor where it was, and for numbers it also leaves
 * the output variable as it was. A read that succeeds moves past exactly what it consumed.
 */
#include "base/byte_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "support/test_support.h"

using testing_support::fromHex;
using base::ByteReader;

// One DER header case: why it matters, the input as hex, and whether derElement with tag 0x30 must
// accept it.
struct DerCase {
  const char* why;
  const char* hex;
  bool ok;
};
// The rows cover strict DER lengths. The long form is refused where the short form would do, and
// also when its first length octet is zero. The indefinite form, a nine-octet length and a length
// running past the input are refused too. E.g. 3003020105 is tag 0x30 with length 3, so the body
// holds 020105.
constexpr DerCase kSequenceHeader[] = {
    {"short form", "3003020105", true},
    {"length runs past the input", "3004020105", false},
    {"long form for a short length", "308103020105", false},
    {"indefinite length", "30800201050000", false},
    {"leading zero length octet", "30820003020105", false},
    {"length of nine octets", "3089010000000000000003020105", false},
    {"high tag number", "1F03020105", false},
    {"empty input", "", false},
    {"tag only", "30", false},
};

TEST(ByteReader, DerSequenceHeader) {
  for (const auto& c : kSequenceHeader) {
    SCOPED_TRACE(c.why);
    const auto in = fromHex(c.hex);
    ByteReader r(in), body;
    ASSERT_EQ(c.ok, r.derElement(0x30, body));
    // A rejected header consumes nothing, so the caller can try another reading from the same
    // position.
    if (!c.ok) EXPECT_EQ(in.size(), r.remaining());
    // Every accepted row in the table has a three-byte body.
    if (c.ok) EXPECT_EQ(3u, body.remaining());
  }
}

// 0x82 0x01 0x00 announces 256 content bytes after a four-byte header. At 259 bytes in total the
// element is one short and is refused. At 260 it is accepted and ends the input exactly.
TEST(ByteReader, DerLongLengthIsBoundedByInput) {
  auto in = fromHex("30820100");
  in.resize(4 + 0x100 - 1);  // one byte short
  ByteReader r(in), body;
  EXPECT_FALSE(r.derElement(0x30, body));
  in.push_back(0);
  ByteReader full(in);
  EXPECT_TRUE(full.derElement(0x30, body));
  EXPECT_EQ(0x100u, body.remaining());
  EXPECT_TRUE(full.atEnd());
}

// derOptional succeeds in both cases: present is false on a different tag, with nothing consumed,
// and true on the matching tag. derElement instead fails on a mismatch.
TEST(ByteReader, DerOptionalAndWrongTag) {
  const auto in = fromHex("A0020500 0400");
  ByteReader r(in), body;
  bool present = false;
  ASSERT_TRUE(r.derOptional(0xA1, body, present));
  EXPECT_FALSE(present);
  ASSERT_TRUE(r.derOptional(0xA0, body, present));
  EXPECT_TRUE(present);
  // After the four-byte A0 element, 0400 is left; its tag is 0x04, not 0x05, so the read fails and
  // both bytes stay.
  EXPECT_FALSE(r.derElement(0x05, body));
  EXPECT_EQ(2u, r.remaining());
}

// One capped-number case: the text, the largest value allowed, the expected result and value, and
// the bytes that must stay unread.
struct NumberCase {
  const char* why;
  const char* text;
  uint64_t max;
  bool ok;
  uint64_t value;
  size_t left;
};
// 18446744073709551615 is UINT64_MAX. The values one and two above it, and 2^65, would wrap to
// small numbers if unchecked, so they must fail. Every failing row leaves its whole text unread.
constexpr NumberCase kDecimal[] = {
    {"plain", "123", 1000, true, 123, 0},
    {"stops at a non-digit", "42\r\n", 1000, true, 42, 2},
    {"above the cap", "1001", 1000, false, 0, 4},
    {"no digits", "-1", 1000, false, 0, 2},
    {"would overflow 64 bits", "99999999999999999999999", UINT64_MAX, false, 0, 23},
    {"at the cap", "18446744073709551615", UINT64_MAX, true, UINT64_MAX, 0},
    {"at a small cap", "5", 5, true, 5, 0},
    {"leading zeros count no value", "0005", 5, true, 5, 0},
    {"one digit above a small cap", "9", 5, false, 0, 1},
    {"second digit above a small cap", "19", 5, false, 0, 2},
    {"a cap of zero takes only zeros", "01", 0, false, 0, 2},
    {"one above the largest value", "18446744073709551616", UINT64_MAX, false, 0, 20},
    {"2^64 + 1 would wrap to 1", "18446744073709551617", UINT64_MAX, false, 0, 20},
    {"2^65 would wrap to 0", "36893488147419103232", UINT64_MAX, false, 0, 20},
    {"one above a cap just below the largest", "18446744073709551615", UINT64_MAX - 1, false, 0, 20},
    {"at a cap just below the largest", "18446744073709551614", UINT64_MAX - 1, true, UINT64_MAX - 1, 0},
};
// Digits of either case are taken up to the first non-hex byte. A seventeenth digit would shift
// the value out of 64 bits, so 10000000000000000 must fail instead of reading as 0.
constexpr NumberCase kHexNumber[] = {
    {"mixed case stops at a non-digit", "1aF;", 0xFFFF, true, 0x1AF, 1},
    {"a chunk-size line", "1A\r\n", 0x100000, true, 0x1A, 2},
    {"no digits", "g", UINT64_MAX, false, 0, 1},
    {"at a small cap", "5", 5, true, 5, 0},
    {"one digit above a small cap", "f", 5, false, 0, 1},
    {"second digit above a small cap", "1f", 5, false, 0, 2},
    {"at the largest value", "FFFFFFFFFFFFFFFF", UINT64_MAX, true, UINT64_MAX, 0},
    {"seventeen digits would wrap to 0", "10000000000000000", UINT64_MAX, false, 0, 17},
    {"seventeen digits would wrap to 15", "1000000000000000F", UINT64_MAX, false, 0, 17},
    {"one above a cap just below the largest", "FFFFFFFFFFFFFFFF", UINT64_MAX - 1, false, 0, 16},
    {"at a cap just below the largest", "fffffffffffffffe", UINT64_MAX - 1, true, UINT64_MAX - 1, 0},
};

using NumberReader = bool (ByteReader::*)(uint64_t, uint64_t&);

// A failed read leaves the output and the cursor as they were.
void expectCappedReads(NumberReader read, std::span<const NumberCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ByteReader r{std::string_view(c.text)};
    // No failing row expects a result of 7, so a failed read that wrote its output would show.
    uint64_t v = 7;
    ASSERT_EQ(c.ok, (r.*read)(c.max, v));
    EXPECT_EQ(c.ok ? c.value : 7, v);
    EXPECT_EQ(c.left, r.remaining());
  }
}

// decimal and hexNumber share the signature bool(uint64_t max, uint64_t& out), so one runner
// serves both through a member pointer.
TEST(ByteReader, DecimalIsCapped) { expectCappedReads(&ByteReader::decimal, kDecimal); }

TEST(ByteReader, HexNumberIsCapped) { expectCappedReads(&ByteReader::hexNumber, kHexNumber); }

TEST(ByteReader, HexAndFixedDigits) {
  ByteReader r{std::string_view("1aF;")};
  uint64_t v = 0;
  ASSERT_TRUE(r.hexNumber(0xFFFF, v));
  EXPECT_EQ(0x1AFu, v);
  EXPECT_EQ(1u, r.remaining());

  ByteReader t{std::string_view("2026x")};
  unsigned year = 0;
  // fixedDigits needs exactly that many digits. Asking for five where the fifth byte is x fails
  // without moving, so the request for four still starts at the first digit.
  EXPECT_FALSE(t.fixedDigits(5, year));
  ASSERT_TRUE(t.fixedDigits(4, year));
  EXPECT_EQ(2026u, year);
}

// Each read checks its full width first. u32be on three bytes fails without consuming, so u16be
// reads 0x0102 from the start. copy and skip of 2 with one byte left fail, which leaves the 0x03
// for skipPrefix.
TEST(ByteReader, ReadsNeverPassTheEnd) {
  const uint8_t in[] = {1, 2, 3};
  ByteReader r(in, sizeof in);
  uint32_t word;
  EXPECT_FALSE(r.u32be(word));
  uint16_t half;
  ASSERT_TRUE(r.u16be(half));
  EXPECT_EQ(0x0102, half);
  uint8_t buf[2];
  EXPECT_FALSE(r.copy(2, buf));
  EXPECT_FALSE(r.skip(2));
  EXPECT_TRUE(r.skipPrefix("\x03"));
  EXPECT_TRUE(r.atEnd());
  // A null pointer with a nonzero length gives an empty reader.
  ByteReader none(nullptr, 5);
  EXPECT_EQ(0u, none.remaining());
}
