/*
 * Tests the DER encoding side of vasn1: length octets, single items of each kind, growing
 * sequences and constant templates. Each encoding is checked against expected hex and against the
 * matching size function, because callers size a buffer first and encode into it second. The
 * template test writes each algorithm identifier to a temporary file and has the openssl
 * command-line tool parse it. It then compares the object names the tool prints.
 */
#include "morv/vasn1_item.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "morv/vcore_mem.h"

using testing_support::fromHex;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::toHex;
using testing_support::writeFile;

namespace {

// Returns the hex of the n bytes written, or an empty string when n is negative. The raw result is
// passed out through rc when a pointer is given.
std::string encodeItem(const vasn1_item& item, int* rc = nullptr) {
  std::vector<uint8_t> out(64, 0xEE);
  const int n = vasn1_item_encode(&item, out.data(), static_cast<int>(out.size()));
  if (rc) *rc = n;
  return n < 0 ? "" : toHex(out.data(), static_cast<size_t>(n));
}

}  // namespace

TEST(Vasn1Length, EncodesMinimalOctets) {
  struct Case {
    int length;
    const char* hex;
  };
  // Lengths up to 127 take one octet. Larger ones take 0x80 plus the count of value octets, then
  // the value big-endian with no leading zeros, so 65536 becomes 83 01 00 00.
  const Case cases[] = {{0, "00"},         {127, "7F"},         {128, "8180"},           {255, "81FF"},
                        {256, "820100"},   {65536, "83010000"}, {INT_MAX, "847FFFFFFF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    uint8_t out[8] = {};
    const int n = vasn1_der_encodeLength(out, sizeof out, c.length);
    EXPECT_EQ(c.hex, toHex(out, static_cast<size_t>(n)));
    EXPECT_EQ(n, vasn1_der_encodeLength(nullptr, 0, c.length)) << "measuring agrees";
  }
  uint8_t small[2] = {0xAA, 0xBB};
  // 256 needs three octets, so a two-byte buffer is refused.
  EXPECT_EQ(-10003, vasn1_der_encodeLength(small, 2, 256));
  EXPECT_EQ("AABB", toHex(small, 2)) << "a refused write leaves the buffer alone";
  EXPECT_EQ(-10002, vasn1_der_encodeLength(small, 2, -1));
}

TEST(Vasn1Item, EncodesEachKind) {
  const auto contents = fromHex("0105");
  const auto setTlv = fromHex("3103020105");
  struct Case {
    const char* why;
    vasn1_item item;
    const char* hex;
    int rc;
  };
  // raw 1 means value is already a full TLV. Explicit tagging wraps the encoding in A0 plus
  // ctxTag: 02 02 01 05 becomes A1 04 02 02 01 05. Implicit tagging replaces only the tag byte, so
  // 31 03 ... becomes A0 03 ....
  const Case cases[] = {
      {"universal contents", {contents.data(), 2, 0, 0, 0, 0x02}, "02020105", 0},
      {"universal raw is copied", {setTlv.data(), 5, 1, 0, 0, 0x31}, "3103020105", 0},
      {"explicit around contents", {contents.data(), 2, 0, 1, 1, 0x02}, "A10402020105", 0},
      {"explicit around raw", {setTlv.data(), 5, 1, 1, 0, 0x31}, "A0053103020105", 0},
      {"explicit empty octet string", {nullptr, 0, 0, 1, 0, 0x04}, "A0020400", 0},
      {"implicit raw replaces the tag", {setTlv.data(), 5, 1, 2, 0, 0x31}, "A003020105", 0},
      {"implicit contents", {contents.data(), 2, 0, 2, 3, 0x04}, "A3020105", 0},
      {"implicit raw without value", {nullptr, 0, 1, 2, 0, 0x31}, "", -10004},
      {"unknown kind", {contents.data(), 2, 0, 3, 0, 0x02}, "", -10004},
      // The kind rules come before the check of value and length.
      {"implicit raw with a length but no value", {nullptr, 3, 1, 2, 0, 0x31}, "", -10004},
      {"unknown kind with a length but no value", {nullptr, 2, 0, 3, 0, 0x02}, "", -10004},
      {"negative length", {contents.data(), -1, 0, 0, 0, 0x02}, "", -10002},
      {"length without value", {nullptr, 5, 0, 0, 0, 0x04}, "", -10002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int rc;
    const std::string hex = encodeItem(c.item, &rc);
    // A refused item must get the same code from getEncodedSize as from encode, so sizing never
    // approves what encoding refuses.
    if (c.rc != 0) {
      EXPECT_EQ(c.rc, rc);
      EXPECT_EQ(c.rc, vasn1_item_getEncodedSize(&c.item));
      continue;
    }
    EXPECT_EQ(c.hex, hex);
    EXPECT_EQ(static_cast<int>(hex.size() / 2), vasn1_item_getEncodedSize(&c.item));
  }
}

TEST(Vasn1Item, RefusesSmallOutputAndSizesBeyondInt) {
  const auto contents = fromHex("0105");
  const vasn1_item item = {contents.data(), 2, 0, 1, 0, 0x02};
  uint8_t out[5] = {1, 2, 3, 4, 5};
  // Explicit tagging of two content bytes needs six bytes (A0 04 02 02 01 05), so five is too
  // small and the output stays untouched. A zero size and a null item give the shared argument
  // code.
  EXPECT_EQ(-10003, vasn1_item_encode(&item, out, 5));
  EXPECT_EQ("0102030405", toHex(out, 5));
  EXPECT_EQ(-10002, vasn1_item_encode(&item, out, 0));
  EXPECT_EQ(-10002, vasn1_item_encode(nullptr, out, 5));
  // A header on INT_MAX contents cannot be sized in an int: refused, never wrapped.
  const vasn1_item huge = {contents.data(), INT_MAX, 0, 0, 0, 0x04};
  EXPECT_EQ(-10002, vasn1_item_getEncodedSize(&huge));
  vasn1_item zero = item;
  // init must succeed and leave a null value and integer fields that sum to zero.
  EXPECT_EQ(0, vasn1_item_init(&zero));
  EXPECT_EQ(nullptr, zero.value);
  EXPECT_EQ(0, zero.len + zero.raw + zero.kind + zero.ctxTag + zero.tag);
}

TEST(Vasn1Seq, GrowsPastSixteenAndKeepsOrder) {
  vasn1_seq* seq = vasn1_seq_new(0);
  std::vector<uint8_t> values(17);
  std::string expected;
  for (int i = 0; i < 17; ++i) {
    values[i] = static_cast<uint8_t>(i);
    const vasn1_item item = {&values[i], 1, 0, 0, 0, 0x02};
    ASSERT_EQ(0, vasn1_seq_append(&item, seq));
    expected += "0201" + toHex(&values[i], 1);
  }
  // The sequence was created with capacity 0, and the test expects 32 after the seventeenth
  // append.
  EXPECT_EQ(32, seq->capacity);
  EXPECT_EQ(17, seq->count);
  const int size = vasn1_seq_getEncodedSize(seq);
  // Each item is 3 bytes (02 01 v), so 17 items make 51 = 0x33 bytes. That fits a one-octet
  // length, giving a 2-byte header and 53 in all.
  ASSERT_EQ(2 + 51, size);
  std::vector<uint8_t> out(static_cast<size_t>(size) + 3, 0xEE);
  ASSERT_EQ(size, vasn1_seq_encode(seq, out.data(), static_cast<int>(out.size())));
  // The encoder returns the exact size and overwrites the three spare bytes, prefilled with EE,
  // with zeros.
  EXPECT_EQ("3033" + expected + "000000", toHex(out)) << "the rest of out is zeroed";
  // One byte short of the exact size gives the same code as the null-argument checks.
  EXPECT_EQ(-10002, vasn1_seq_encode(seq, out.data(), size - 1));
  vasn1_seq_free(seq);
}

TEST(Vasn1Seq, AppendAfterSizingIsSizedAgain) {
  // Sizing and then appending must never let an encode run past a buffer of the new size.
  vasn1_seq* seq = vasn1_seq_new(1);
  const auto v = fromHex("AABBCC");
  const vasn1_item item = {v.data(), 3, 0, 0, 0, 0x04};
  ASSERT_EQ(0, vasn1_seq_append(&item, seq));
  // One 5-byte OCTET STRING under a 2-byte header gives 7. After the second append the size is
  // measured again as 2 + 2*5 = 12.
  EXPECT_EQ(7, vasn1_seq_getEncodedSize(seq));
  ASSERT_EQ(0, vasn1_seq_append(&item, seq));
  const int size = vasn1_seq_getEncodedSize(seq);
  ASSERT_EQ(12, size);
  // Returns a new raw item holding the whole encoding, freed on its own before the sequence. With
  // vasn1_seq_new(1) the tag is 31, where vasn1_seq_new(0) gave 30.
  vasn1_item* whole = vasn1_seq_toItem(seq);
  ASSERT_NE(nullptr, whole);
  EXPECT_EQ("310A0403AABBCC0403AABBCC", toHex(whole->value, static_cast<size_t>(whole->len)));
  EXPECT_EQ(1, whole->raw);
  EXPECT_EQ(0, whole->kind);
  vasn1_item_free(whole);
  vasn1_seq_free(seq);
  // A null sequence gives size 0 and no item. A null append gives the shared argument code.
  EXPECT_EQ(0, vasn1_seq_getEncodedSize(nullptr));
  EXPECT_EQ(nullptr, vasn1_seq_toItem(nullptr));
  EXPECT_EQ(-10002, vasn1_seq_append(nullptr, nullptr));
}

TEST(Vasn1Seq, FreeWithValuesReleasesOwnedBuffers) {
  vasn1_seq* seq = vasn1_seq_new(0);
  for (int i = 0; i < 3; ++i) {
    // The buffers are never freed in the test itself, so only vasn1_seq_freeWithValues releases
    // them.
    auto* owned = static_cast<unsigned char*>(vcore_malloc(4));
    const vasn1_item item = {owned, 4, 0, 0, 0, 0x04};
    ASSERT_EQ(0, vasn1_seq_append(&item, seq));
  }
  vasn1_seq_freeWithValues(seq);  // the leak checker judges
}

TEST(Vasn1Templates, OpensslReadsEachAsItsAlgorithm) {
  struct Case {
    int kid;
    const char* names;  // the object names asn1parse prints, in order
  };
  // Each kid must map to a raw SEQUENCE whose object names and NULL parameters, as the parser
  // prints them, match this list in order.
  const Case cases[] = {
      {101, "md5 NULL"},
      {102, "sha1 NULL"},
      {103, "sha256 NULL"},
      {104, "sha512 NULL"},
      {105, "sha384 NULL"},
      {110, "sm3 NULL"},
      {201, "rsaEncryption NULL"},
      {210, "id-ecPublicKey sm2"},
      {211, "1.2.156.10197.1.301.1 NULL"},
      {601, "md5WithRSAEncryption NULL"},
      {602, "sha1WithRSAEncryption NULL"},
      {603, "sha256WithRSAEncryption NULL"},
      {604, "sha384WithRSAEncryption NULL"},
      {605, "sha512WithRSAEncryption NULL"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kid);
    const vasn1_item* t = vasn1_item_getByKid(c.kid);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(1, t->raw);
    EXPECT_EQ(0x30, t->tag);
    writeFile(dir / "t.der", std::string(reinterpret_cast<const char*>(t->value), static_cast<size_t>(t->len)));
    const auto r = runCommand("openssl asn1parse -inform DER -in " + (dir / "t.der").string());
    ASSERT_EQ(0, r.exitCode) << r.output;
    std::string names;
    std::istringstream lines(r.output);
    // Takes the text after the last colon of each OBJECT line and adds NULL for each primitive
    // NULL, building a space-separated list.
    for (std::string line; std::getline(lines, line);) {
      if (line.find("OBJECT") != std::string::npos)
        names += (names.empty() ? "" : " ") + line.substr(line.rfind(':') + 1);
      if (line.find("prim: NULL") != std::string::npos) names += " NULL";
    }
    EXPECT_EQ(c.names, names);
    EXPECT_EQ(std::string::npos, r.output.find("Error")) << r.output;
  }
  // These identifiers have no template and must give null.
  for (int kid : {0, 108, 111, 202, 212, 610, 999}) EXPECT_EQ(nullptr, vasn1_item_getByKid(kid)) << kid;
}

TEST(Vasn1Templates, ConstantTlvs) {
  // The constants are compared byte for byte. Each OID is held as a complete TLV with its tag and
  // length, not as bare contents.
  EXPECT_EQ("020101", toHex(vasn1_item_integerOne.value, static_cast<size_t>(vasn1_item_integerOne.len)));
  EXPECT_EQ("06092A864886F70D010701", toHex(vasn1_item_oidData.value, static_cast<size_t>(vasn1_item_oidData.len)));
  EXPECT_EQ("06092A864886F70D010702",
            toHex(vasn1_item_oidSignedData.value, static_cast<size_t>(vasn1_item_oidSignedData.len)));
  EXPECT_EQ("0603551D0F", toHex(vasn1_item_oidKeyUsage.value, static_cast<size_t>(vasn1_item_oidKeyUsage.len)));
}
