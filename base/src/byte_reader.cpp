/*
 * Implements the ByteReader reads beyond a single byte: big-endian integers, copies, prefixes,
 * bounded numbers, fixed-width digit fields and DER elements. Each read of several steps works on
 * a copy of the view and assigns it back only when everything has parsed, so a failure at any step
 * leaves the caller's view where it was.
 */
#include "base/byte_reader.h"

#include <cstring>
#include <limits>

namespace base {
namespace {

// Accepts hex digits in either case as 0 to 15; -1 marks any other byte, which ends a number.
int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// value * base + digit <= max, tested before the step so that neither the value nor
// max - digit can wrap.
bool fitsNextDigit(uint64_t value, unsigned base, uint64_t digit, uint64_t max) {
  // With max 255 and base 10, value 25 and digit 5 give 25 <= 250/10 = 25, so 255 fits; digit 6
  // gives 25 <= 249/10 = 24, which is false.
  return digit <= max && value <= (max - digit) / base;
}

// Reads digits of one base while the value stays within max; the caller commits.
bool readNumber(ByteReader& r, unsigned base, uint64_t max, uint64_t& out) {
  uint64_t value = 0;
  size_t digits = 0;
  uint8_t c;
  while (r.peekU8(c)) {
    const int d = base == 10 ? (c >= '0' && c <= '9' ? c - '0' : -1) : hexValue(c);
    if (d < 0) break;
    // A digit that would pass max fails the whole number instead of ending it, so "256" with max
    // 255 is refused, not read as 25.
    if (!fitsNextDigit(value, base, static_cast<uint64_t>(d), max)) return false;
    value = value * base + static_cast<uint64_t>(d);
    (void)r.skip(1);
    ++digits;
  }
  // An empty view, or one that starts with a non-digit, holds no number.
  if (digits == 0) return false;
  out = value;
  return true;
}

}  // namespace

bool ByteReader::u16be(uint16_t& out) {
  const uint8_t* at;
  if (!take(2, at)) return false;
  out = static_cast<uint16_t>(at[0] << 8 | at[1]);
  return true;
}

bool ByteReader::u32be(uint32_t& out) {
  const uint8_t* at;
  if (!take(4, at)) return false;
  out = uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
  return true;
}

bool ByteReader::copy(size_t len, void* out) {
  const uint8_t* at;
  if (!take(len, at)) return false;
  if (len > 0) std::memcpy(out, at, len);
  return true;
}

bool ByteReader::skipPrefix(std::string_view prefix) {
  ByteReader copy = *this;
  const uint8_t* at;
  if (!copy.take(prefix.size(), at)) return false;
  if (!prefix.empty() && std::memcmp(at, prefix.data(), prefix.size()) != 0) return false;
  *this = copy;
  return true;
}

bool ByteReader::decimal(uint64_t max, uint64_t& out) {
  ByteReader copy = *this;
  if (!readNumber(copy, 10, max, out)) return false;
  *this = copy;
  return true;
}

bool ByteReader::hexNumber(uint64_t max, uint64_t& out) {
  ByteReader copy = *this;
  if (!readNumber(copy, 16, max, out)) return false;
  *this = copy;
  return true;
}

bool ByteReader::fixedHexDigits(size_t count, uint32_t& out) {
  // Eight digits fill exactly 32 bits, so the shifts below lose no digit.
  if (count == 0 || count > 8) return false;
  ByteReader copy = *this;
  const uint8_t* at;
  if (!copy.take(count, at)) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    const int d = hexValue(at[i]);
    if (d < 0) return false;
    value = value << 4 | static_cast<uint32_t>(d);
  }
  out = value;
  *this = copy;
  return true;
}

bool ByteReader::fixedDigits(size_t count, unsigned& out) {
  // Nine digits at most keep the value at or below 999999999, which fits in 32 bits.
  if (count == 0 || count > 9) return false;
  ByteReader copy = *this;
  const uint8_t* at;
  if (!copy.take(count, at)) return false;
  unsigned value = 0;
  for (size_t i = 0; i < count; ++i) {
    if (at[i] < '0' || at[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(at[i] - '0');
  }
  out = value;
  *this = copy;
  return true;
}

bool ByteReader::derAny(uint8_t& tag, ByteReader& contents, ByteReader* element) {
  ByteReader copy = *this;
  uint8_t t, first;
  if (!copy.u8(t) || (t & 0x1F) == 0x1F) return false;  // high tag numbers are not used
  if (!copy.u8(first)) return false;
  size_t len = first;
  if (first & 0x80) {
    const size_t octets = first & 0x7F;
    // Zero octets marks the indefinite form, and more octets than size_t holds could not be stored
    // in len.
    if (octets == 0 || octets > sizeof(size_t)) return false;  // indefinite or absurd
    len = 0;
    for (size_t i = 0; i < octets; ++i) {
      uint8_t b;
      if (!copy.u8(b)) return false;
      // A leading zero octet is not minimal, e.g. 82 00 90 where 81 90 would do.
      if (i == 0 && b == 0) return false;  // not minimal
      len = len << 8 | b;
    }
    // Minimal DER uses the short form below 0x80, so 81 7F is refused while 81 80 gives 128.
    if (len < 0x80) return false;  // long form for a short length
  }
  ByteReader body;
  if (!copy.bytes(len, body)) return false;
  // The whole element runs from the old start to the new one (tag, length octets and contents),
  // taken from a fresh copy of the original view.
  if (element) (void)ByteReader(*this).bytes(n_ - copy.n_, *element);
  tag = t;
  contents = body;
  *this = copy;
  return true;
}

bool ByteReader::derElement(uint8_t tag, ByteReader& contents) {
  ByteReader copy = *this;
  uint8_t t;
  ByteReader body;
  if (!copy.derAny(t, body) || t != tag) return false;
  contents = body;
  *this = copy;
  return true;
}

bool ByteReader::derOptional(uint8_t tag, ByteReader& contents, bool& present) {
  uint8_t t;
  present = false;
  // A missing byte or a different tag only means the element is absent; an error comes only from a
  // matching tag whose element then fails to parse.
  if (!peekU8(t) || t != tag) return true;
  if (!derElement(tag, contents)) return false;
  present = true;
  return true;
}

}  // namespace base
