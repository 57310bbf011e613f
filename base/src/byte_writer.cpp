/*
 * Implements ByteWriter's writes, each through reserve, which checks the room against the cap and
 * enlarges the owned vector of a growing writer before handing out the slot. A DER element of
 * unknown length starts with a one-byte length placeholder and is widened when it closes, by
 * moving its contents up. TextField points a fixed writer at all but the last byte of a char
 * field, so the terminating zero can never be overwritten.
 */
#include "base/byte_writer.h"

#include <algorithm>
#include <cstring>

namespace base {
namespace {

// Short form takes one octet; otherwise one count octet plus the value's significant bytes, e.g.
// 300 takes three, 82 01 2C.
size_t derLengthOctets(size_t len) {
  if (len < 0x80) return 1;
  size_t octets = 1;
  for (size_t v = len; v != 0; v >>= 8) ++octets;
  return octets;
}

// The length octets of len at out (derLengthOctets(len) bytes).
void putDerLength(uint8_t* out, size_t len) {
  const size_t octets = derLengthOctets(len);
  if (octets == 1) {
    out[0] = static_cast<uint8_t>(len);
    return;
  }
  out[0] = static_cast<uint8_t>(0x80 | (octets - 1));
  // Fills the octets big-endian, from the last one back to out[1].
  for (size_t i = octets - 1; i >= 1; --i, len >>= 8) out[i] = static_cast<uint8_t>(len);
}

}  // namespace

// Doubles as a vector would, but never beyond the cap.
void ByteWriter::grow(size_t size) {
  // Reserves at least what is needed, or double the capacity when that is larger, but the doubling
  // never goes past the cap.
  if (size > owned_.capacity()) owned_.reserve(std::max(size, std::min(cap_, 2 * owned_.capacity())));
  owned_.resize(size);
}

bool ByteWriter::reserve(size_t len, uint8_t*& at) {
  // cap_ - size_ is the room left; comparing len with it, rather than adding len to size_, cannot
  // overflow.
  if (!ok_ || len > cap_ - size_) {
    ok_ = false;
    return false;
  }
  if (growing_) grow(size_ + len);
  at = begin() + size_;
  size_ += len;
  return true;
}

void ByteWriter::u8(uint8_t v) {
  uint8_t* at;
  if (reserve(1, at)) at[0] = v;
}

void ByteWriter::u16be(uint16_t v) {
  uint8_t* at;
  if (!reserve(2, at)) return;
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

void ByteWriter::u32be(uint32_t v) {
  uint8_t* at;
  if (!reserve(4, at)) return;
  for (int i = 3; i >= 0; --i, v >>= 8) at[i] = static_cast<uint8_t>(v);
}

void ByteWriter::bytes(std::span<const uint8_t> in) {
  uint8_t* at;
  if (reserve(in.size(), at) && !in.empty()) std::memcpy(at, in.data(), in.size());
}

void ByteWriter::derLength(size_t len) {
  uint8_t* at;
  if (reserve(derLengthOctets(len), at)) putDerLength(at, len);
}

void ByteWriter::derElement(uint8_t tag, std::span<const uint8_t> contents) {
  u8(tag);
  derLength(contents.size());
  bytes(contents);
}

void ByteWriter::derInteger(std::span<const uint8_t> bigEndian) {
  size_t skip = 0;
  while (skip < bigEndian.size() && bigEndian[skip] == 0) ++skip;
  const std::span<const uint8_t> value = bigEndian.subspan(skip);
  const bool pad = value.empty() || (value[0] & 0x80) != 0;
  derElement(0x02, [&](ByteWriter& w) {
    if (pad) w.u8(0);
    w.bytes(value);
  });
}

// The tag and one length octet, which closeElement widens once the contents are known.
size_t ByteWriter::openElement(uint8_t tag) {
  const size_t start = size_;
  u8(tag);
  u8(0);
  return start;
}

void ByteWriter::closeElement(size_t start) {
  // After a failure the placeholder stays as it is.
  if (!ok_) return;
  const size_t contentsAt = start + 2;
  const size_t len = size_ - contentsAt;
  // For 200 bytes of contents the length is 81 C8, one extra octet: the contents move up by one
  // byte (memmove, since the ranges overlap) and the length is written from start + 1.
  const size_t extra = derLengthOctets(len) - 1;
  uint8_t* at;
  if (!reserve(extra, at)) return;
  uint8_t* base = begin();
  if (extra > 0) std::memmove(base + contentsAt + extra, base + contentsAt, len);
  putDerLength(base + start + 1, len);
}

TextField::TextField(std::span<char> field)
    : field_(field),
      w_(std::span<uint8_t>(reinterpret_cast<uint8_t*>(field.data()), field.empty() ? 0 : field.size() - 1)) {
  if (!field.empty()) std::memset(field.data(), 0, field.size());
}

bool TextField::finish() {
  // An empty field has no room even for the terminator, so it always fails.
  if (w_.ok() && !field_.empty()) return true;
  if (!field_.empty()) std::memset(field_.data(), 0, field_.size());
  return false;
}

}  // namespace base
