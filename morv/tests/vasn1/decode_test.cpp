/*
 * Table tests for DER decoding: length octets, a single TLV, and the walker that counts and picks
 * the elements of a constructed value. Each case gives the expected return and what must be
 * written out. Outputs start with marker values, so a failed call can be seen to leave them alone.
 * A final loop mutates each length byte of a nested value and checks that every element returned
 * lies inside the input.
 */
#include "morv/vasn1_decode.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_support.h"

using testing_support::fromHex;
using testing_support::toHex;

TEST(Vasn1DecodeLength, Table) {
  struct Case {
    const char* why;
    const char* hex;
    int rc;  // octets read, or the code
    int len;
  };
  // On success rc is the header size. For example, 82 0100 is one byte announcing two length
  // octets, so rc is 3 and the length is 256. A four-byte length with the top bit set, or five
  // length octets, cannot fit a positive int and is refused.
  const Case cases[] = {
      {"short form", "7F", 1, 127},
      {"indefinite marker reads as zero", "80", 1, 0},
      {"one long octet", "8180", 2, 128},
      {"two long octets", "820100", 3, 256},
      {"four long octets at INT_MAX", "847FFFFFFF", 5, 0x7FFFFFFF},
      {"four octets beyond INT_MAX would go negative", "8480000000", -210003, -1},
      {"four octets of all ones", "84FFFFFFFF", -210003, -1},
      {"five long octets", "850000000001", -210003, -1},
      {"two octets announced, one there", "8201", -10003, -1},
      {"long form with nothing after it", "81", -10003, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto in = fromHex(c.hex);
    int len = -1;
    EXPECT_EQ(c.rc, vasn1_der_decodeLength(static_cast<int>(in.size()), in.data(), &len));
    EXPECT_EQ(c.len, len) << "the length is written only on success";
  }
  // The remaining calls check each argument in turn: zero length, null input and null output give
  // one shared code.
  int len = -1;
  const uint8_t b = 0x05;
  EXPECT_EQ(-10002, vasn1_der_decodeLength(0, &b, &len));
  EXPECT_EQ(-10002, vasn1_der_decodeLength(1, nullptr, &len));
  EXPECT_EQ(-10002, vasn1_der_decodeLength(1, &b, nullptr));
}

TEST(Vasn1Tlv, DecodesOrRefuses) {
  struct Case {
    const char* why;
    const char* hex;
    int rc;
    int len;
  };
  // Bytes after a complete TLV are ignored, so only the first element is decoded. Contents running
  // past the input give a different code than a header that is cut or too long.
  const Case cases[] = {
      {"integer", "020105", 0, 1},
      {"empty contents", "0400", 0, 0},
      {"trailing bytes are allowed", "020105FFFF", 0, 1},
      {"contents run past the input", "020205", -10003, -1},
      {"four-byte length past the input", "0484FFFFFFF0AA", -210003, -1},
      {"tag only", "02", -210003, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto in = fromHex(c.hex);
    // The fields start as -1 and 7 so the test can tell whether a failed decode wrote anything.
    vasn1_item out = {nullptr, -1, 7, 7, 7, 7};
    EXPECT_EQ(c.rc, vasn1_tlv_decode(in.data(), static_cast<int>(in.size()), &out));
    EXPECT_EQ(c.len, out.len);
    if (c.rc == 0) {
      EXPECT_EQ(in[0], out.tag);
      EXPECT_EQ(0, out.raw);
      // With a one-byte length the contents begin two bytes in. Empty contents give a null value
      // pointer, not a pointer into the input.
      EXPECT_EQ(c.len == 0 ? nullptr : in.data() + 2, out.value);
    } else {
      EXPECT_EQ(7, out.raw) << "a failed decode leaves the item alone";
    }
  }
}

TEST(Vasn1Walker, CountsAndPicksElements) {
  struct Case {
    const char* why;
    const char* hex;
    int size;       // getSize result
    int index;      // element asked for
    int tlvRc;      // getTLV result
    const char* whole;
  };
  // An index at or past the count and a primitive outer tag each have their own code. Any length
  // that reaches past the input or beyond INT_MAX gives the decoder's length code. The last case
  // shows the walk runs to the caller's length, not to the outer header's.
  const Case cases[] = {
      {"two integers", "3006020105020106", 2, 1, 0, "020106"},
      {"index equal to the count", "3006020105020106", 2, 2, -10004, ""},
      {"empty sequence", "3000", 0, 0, -10004, ""},
      {"set", "310404000100", 2, 0, 0, "0400"},
      {"context tag", "A0030201FF", 1, 0, 0, "0201FF"},
      {"an integer is not constructed", "020105", 0, 0, -210002, ""},
      {"declared length past the input", "3007020105020106", -210003, 0, -210003, ""},
      {"element runs past the input", "3006020105020306", -210003, 1, -210003, ""},
      {"element with a four-byte length", "30070284FFFFFFFF05", -210003, 0, -210003, ""},
      {"element length beyond INT_MAX", "3007028480000001AA", -210003, 0, -210003, ""},
      {"element header cut short", "3003020105" "02", -210003, 1, -210003, ""},
      {"header of five length octets", "3085000000000102", -210003, 0, -210003, ""},
      {"length within int but past the input", "300702847FFFFFFFAA", -210003, 0, -210003, ""},
      // The walk goes to the caller's length, as the library always has.
      {"elements after the declared end", "3003020105020106", 2, 1, 0, "020106"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto in = fromHex(c.hex);
    const int len = static_cast<int>(in.size());
    // getSize is checked only for constructed outer values. The integer case checks getTLV alone.
    if (in[0] != 0x02) EXPECT_EQ(c.size, vasn1_sequence_decode_getSize(in.data(), len));
    vasn1_item out = {nullptr, -1, 7, 7, 7, 7};
    EXPECT_EQ(c.tlvRc, vasn1_sequence_decode_getTLV(in.data(), len, c.index, 1, &out));
    if (c.tlvRc != 0) {
      EXPECT_EQ(-1, out.len);
      continue;
    }
    EXPECT_EQ(c.whole, toHex(out.value, static_cast<size_t>(out.len)));
    EXPECT_EQ(1, out.raw);
    vasn1_item contents;
    ASSERT_EQ(0, vasn1_sequence_decode_getTLV(in.data(), len, c.index, 0, &contents));
    EXPECT_EQ(0, contents.raw);
    EXPECT_EQ(out.tag, contents.tag);
    // Dropping four hex digits removes a two-byte header, which is the header size of every
    // element in the table.
    EXPECT_EQ(std::string(c.whole).substr(4), toHex(contents.value, static_cast<size_t>(contents.len)));
  }
  const auto in = fromHex("3000");
  vasn1_item out;
  // A negative index and a zero length give the shared argument code, as does a null input to
  // getSize.
  EXPECT_EQ(-10002, vasn1_sequence_decode_getTLV(in.data(), 2, -1, 1, &out));
  EXPECT_EQ(-10002, vasn1_sequence_decode_getTLV(in.data(), 0, 0, 1, &out));
  EXPECT_EQ(-10002, vasn1_sequence_decode_getSize(nullptr, 2));
}

// Every element of a nested value gets a byte appended inside it (its length octets made to
// cover it) or its length raised by one past the input: the walker must refuse or read
// within bounds, never crash or hang.
TEST(Vasn1Walker, MutatedNestingStaysInBounds) {
  // Nests a sequence, a set and a context tag, so the mutations reach lengths at several depths.
  const auto base = fromHex("3010" "300A" "0201" "05" "3105" "0403" "414243" "A102" "0500");
  for (size_t at = 0; at + 1 < base.size(); ++at) {
    for (int delta : {1, 0x7F, 0x80}) {
      auto in = base;
      // The sum wraps modulo 256 in the byte. For example, 0x0A plus 0x80 becomes 0x8A, a long
      // form announcing ten length octets.
      in[at + 1] = static_cast<uint8_t>(in[at + 1] + delta);
      const int len = static_cast<int>(in.size());
      const int count = vasn1_sequence_decode_getSize(in.data(), len);
      // Accepts any count and any code no lower than the decoder's length code.
      EXPECT_GE(count, -210003);
      // Picks up to four elements and stops at the first refusal. Every element returned must lie
      // wholly inside the input.
      for (int i = 0; i < 4; ++i) {
        vasn1_item out;
        if (vasn1_sequence_decode_getTLV(in.data(), len, i, 1, &out) != 0) break;
        EXPECT_GE(out.value, in.data());
        EXPECT_LE(out.value + out.len, in.data() + in.size());
      }
    }
  }
}
