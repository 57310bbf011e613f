/*
 * Tests a byte writer over either a fixed span or a growing buffer with a cap, plus a helper for
 * char-array text fields. Writes are all or nothing: a write that does not fit writes nothing and
 * fails the writer. Once the writer has failed, later writes are ignored, so one ok() check after
 * a sequence of writes covers all of them. DER output is compared with hand-written headers on
 * both sides of each length boundary and with OpenSSL's integer encoder. Guard bytes past the
 * given room show the writer stays inside it.
 */
#include "base/byte_writer.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

using base::ByteWriter;
using base::TextField;
using testing_support::fromHex;
using testing_support::toHex;

namespace {

using Bytes = std::vector<uint8_t>;

// Hex of the bytes written so far, for comparison with a row's expected text.
std::string hexOf(const ByteWriter& w) { return toHex(w.written().data(), w.written().size()); }

// One fixed-buffer case: the room given, the writes to run on it, and the expected bytes and
// result.
struct WriteCase {
  const char* why;
  size_t capacity;
  void (*write)(ByteWriter&);
  const char* hex;  // the bytes written, or after a failure the whole room
  bool ok;
};
// The room is filled with 0xEE beforehand, so a byte never written shows as EE in the expected
// hex.
const WriteCase kFixedWrites[] = {
    {"integers are big-endian", 7,
     [](ByteWriter& w) {
       w.u8(1);
       w.u16be(0x0203);
       w.u32be(0x04050607);
     },
     "01020304050607", true},
    {"text that fills the buffer exactly", 3, [](ByteWriter& w) { w.text("abc"); }, "616263", true},
    {"a write one byte too long writes nothing", 2, [](ByteWriter& w) { w.text("abc"); }, "EEEE", false},
    {"the first failure sticks: a later write that fits does nothing", 3,
     [](ByteWriter& w) {
       // With three bytes of room, this first u16be fits. The second needs two bytes with one
       // left, so it fails and writes nothing. The u8 after it would fit but is ignored, which
       // leaves 0102EE.
       w.u16be(0x0102);
       w.u16be(0x0304);
       w.u8(5);
     },
     "0102EE", false},
    {"an empty write into no room", 0, [](ByteWriter& w) { w.bytes(nullptr, 0); }, "", true},
    {"a fill step may fail the writer", 3,
     [](ByteWriter& w) {
       w.u8(1);
       // fail() marks the writer failed by hand, so the following u8 is dropped and only 01 lands.
       w.fail();
       w.u8(2);
     },
     "01EEEE", false},
    {"element around given contents", 5, [](ByteWriter& w) { w.derElement(0x04, fromHex("616263")); },
     "0403616263", true},
    {"element with no contents", 2, [](ByteWriter& w) { w.derElement(0x05, {}); }, "0500", true},
    {"nested element exactly in its room", 6,
     [](ByteWriter& w) { w.derElement(0x30, [](ByteWriter& c) { c.derElement(0x02, fromHex("0105")); }); },
     "300402020105", true},
    {"nested element one byte short", 5,
     [](ByteWriter& w) { w.derElement(0x30, [](ByteWriter& c) { c.derElement(0x02, fromHex("0105")); }); },
     "30000202EE", false},
};

}  // namespace

TEST(ByteWriter, FixedBufferTable) {
  for (const auto& c : kFixedWrites) {
    SCOPED_TRACE(c.why);
    Bytes buffer(c.capacity + 2, 0xEE);  // two guard bytes past the room given
    ByteWriter w(std::span<uint8_t>(buffer.data(), c.capacity));
    c.write(w);
    EXPECT_EQ(c.ok, w.ok());
    // On success only the written bytes are compared. On failure the whole room is compared, so
    // stray bytes from the failed write would stand out against the EE fill.
    EXPECT_EQ(c.hex, c.ok ? hexOf(w) : toHex(buffer.data(), c.capacity));
    EXPECT_EQ("EEEE", toHex(buffer.data() + c.capacity, 2)) << "never past the room";
  }
}

// X.690 8.1.3.5: the long form only from 128 on, with no leading zero octets; the element
// whose length is written after its contents must come out byte for byte as the one whose
// contents were given first, on both sides of every boundary.
TEST(ByteWriter, DerLengthsAndLengthAfterContents) {
  struct Row {
    size_t len;
    const char* header;
  };
  // Lengths sit on either side of the short/long boundary at 127/128 and of each added length
  // octet. Each header is tag 04 plus its length octets, e.g. 81 80 for 128.
  const Row rows[] = {{0, "0400"},       {1, "0401"},       {127, "047F"},          {128, "048180"},
                      {255, "0481FF"},   {256, "04820100"}, {65535, "0482FFFF"},    {65536, "0483010000"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.len);
    // Seeding by length keeps each row's contents the same from run to run.
    const Bytes contents = testing_support::randomBytes(row.len, static_cast<uint32_t>(row.len));
    // A growing writer capped at 1 << 20 bytes, room for the largest row, makes the reference
    // encoding.
    ByteWriter given = ByteWriter::growing(1 << 20);
    given.derElement(0x04, contents);
    ASSERT_TRUE(given.ok());
    EXPECT_EQ(row.header, hexOf(given).substr(0, std::strlen(row.header)));
    // The size is the header octets plus the contents. For 256, 04820100 is four octets, so the
    // element is 260 bytes.
    EXPECT_EQ(std::strlen(row.header) / 2 + row.len, given.size());

    // First a buffer of exactly the reference size, which must succeed with identical bytes, then
    // one a byte smaller, which must fail.
    Bytes exact(given.size());
    ByteWriter after{std::span<uint8_t>(exact)};
    after.derElement(0x04, [&](ByteWriter& c) { c.bytes(contents); });
    ASSERT_TRUE(after.ok()) << "widening the length needs no room beyond the element";
    EXPECT_TRUE(std::equal(exact.begin(), exact.end(), given.written().begin()));

    Bytes short_(given.size() - 1);
    ByteWriter tooSmall{std::span<uint8_t>(short_)};
    tooSmall.derElement(0x04, [&](ByteWriter& c) { c.bytes(contents); });
    EXPECT_FALSE(tooSmall.ok());
  }
}

// Outside judge: OpenSSL's encoder of the same value.
TEST(ByteWriter, MinimalIntegerAsOpensslWritesIt) {
  struct Row {
    const char* why;
    const char* bigEndian;
    const char* der;
  };
  // Input is an unsigned big-endian value. Leading zero octets are dropped, and an empty or
  // all-zero input becomes a single 00. A set top bit gains one 00 octet, so the value reads as
  // positive: 80 becomes 02 02 00 80.
  const Row rows[] = {
      {"zero from no octets", "", "020100"},
      {"zero from zero octets", "0000", "020100"},
      {"one octet", "05", "020105"},
      {"top bit set gets a zero octet", "80", "02020080"},
      {"leading zeros dropped", "000001", "020101"},
      {"leading zeros dropped down to the one needed", "0000FF", "020200FF"},
      {"longer value", "0123456789ABCDEF01", "02090123456789ABCDEF01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const Bytes value = fromHex(row.bigEndian);
    ByteWriter w = ByteWriter::growing(64);
    w.derInteger(value);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(row.der, hexOf(w));

    // BN_bin2bn reads the same octets as an unsigned big-endian number. i2d_ASN1_INTEGER allocates
    // the DER into der and returns its length. All three objects are freed after the comparison.
    BIGNUM* bn = BN_bin2bn(value.data(), static_cast<int>(value.size()), nullptr);
    ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(bn, nullptr);
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_INTEGER(integer, &der);
    EXPECT_EQ(toHex(der, static_cast<size_t>(n)), hexOf(w));
    OPENSSL_free(der);
    ASN1_INTEGER_free(integer);
    BN_free(bn);
  }
}

TEST(ByteWriter, GrowingBufferStopsAtItsCap) {
  // A cap of 5: four bytes plus one reach it exactly and stay ok, and the next byte would make
  // six, so it fails and leaves the five.
  ByteWriter w = ByteWriter::growing(5);
  w.u32be(0x01020304);
  w.text("a");
  EXPECT_TRUE(w.ok());
  w.u8(0xFF);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ("0102030461", hexOf(w));
  w.derElement(0x30, [](ByteWriter& c) { c.u8(1); });
  EXPECT_EQ(5u, w.size()) << "a failed writer writes nothing more";

  // A cap of zero refuses even one byte.
  ByteWriter none = ByteWriter::growing(0);
  none.u8(1);
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(0u, none.size());
}

// A char[N] field holds at most N - 1 characters and its zero; anything longer leaves it
// empty rather than cut.
TEST(TextField, WholeTextOrEmptyField) {
  struct Row {
    const char* why;
    const char* first;
    const char* second;
    bool ok;
    const char* field;
  };
  // The field is char[4], so three characters and the zero fit. Pieces from separate text calls
  // count together, and finish() reports whether all of them fit.
  const Row rows[] = {
      {"empty text", "", "", true, ""},
      {"fits with its zero", "abc", "", true, "abc"},
      {"pieces that fit together", "ab", "c", true, "abc"},
      {"one character too many", "abcd", "", false, ""},
      {"pieces that do not fit together", "ab", "cd", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    char field[4];
    std::memcpy(field, "zzzz", sizeof field);  // an earlier value, unterminated
    TextField f(field);
    f.text(row.first);
    f.text(row.second);
    EXPECT_EQ(row.ok, f.finish());
    // strnlen keeps the read inside the array even if no zero was written.
    EXPECT_EQ(std::string(row.field), std::string(field, strnlen(field, sizeof field)));
    // Every byte from the end of the text to the end of the field must be zero, so nothing of the
    // earlier zzzz survives.
    EXPECT_EQ(std::string(sizeof field - std::strlen(row.field), '\0'),
              std::string(field + std::strlen(row.field), sizeof field - std::strlen(row.field)))
        << "the rest of the field is zero";
  }
  // setTextField does the same in one call: char[8] takes seven characters, and eight leave the
  // field empty.
  char name[8];
  EXPECT_TRUE(base::setTextField(name, "seven c"));
  EXPECT_STREQ("seven c", name);
  EXPECT_FALSE(base::setTextField(name, "eight ch"));
  EXPECT_STREQ("", name);
}
