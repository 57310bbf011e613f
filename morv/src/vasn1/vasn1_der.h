// Internal DER arithmetic shared by the vasn1 sources: lengths are size_t inside and are
// narrowed to int only at the C interface.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "base/byte_reader.h"

namespace vasn1 {

constexpr size_t kIntMax = static_cast<size_t>(INT_MAX);

// Number of DER length octets for len.
[[nodiscard]] constexpr size_t lengthOctets(size_t len) {
  if (len < 0x80) return 1;
  size_t k = 0;
  for (size_t v = len; v != 0; v >>= 8) ++k;
  return 1 + k;
}

// Size of a TLV with a one-byte tag and contents of len bytes.
[[nodiscard]] constexpr size_t tlvSize(size_t len) { return 1 + lengthOctets(len) + len; }

// Reads DER length octets, lenient as the library always was: 0x80 reads as length 0, and
// a long form for a short length is accepted. Lengths beyond INT_MAX are refused because
// the C interface carries them in an int. 0; -10003 when fewer than k + 1 octets remain
// (also for an empty reader); -210003 for more than four length octets or a length that
// does not fit. The reader moves only on success.
[[nodiscard]] int readLength(base::ByteReader& r, size_t& len);

// One element of a constructed value: its tag, the whole TLV and its contents.
struct Element {
  uint8_t tag = 0;
  base::ByteReader whole;
  base::ByteReader contents;
};

// Reads one element; every element is checked against the bytes that remain, and a read
// always consumes at least its tag and one length octet. 0 or -210003.
[[nodiscard]] int readElement(base::ByteReader& r, Element& out);

// The elements of a constructed TLV: after its own header up to the end of the input given
// (the library has always walked to the caller's length, not the declared one). Empty when
// the declared length is 0. 0 or -210003 (header does not decode or the declared length
// exceeds the input).
[[nodiscard]] int openConstructed(const uint8_t* tlv, size_t len, base::ByteReader& elements);

}  // namespace vasn1
