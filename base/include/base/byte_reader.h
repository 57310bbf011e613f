// A view over untrusted bytes (a request, a DER blob, a Base64 text, a token's reply,
// registry text). It never owns the bytes. Every read checks the length first and either
// advances or fails; a failed read leaves the view unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace base {

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> in) : p_(in.data()), n_(in.size()) {}
  ByteReader(const void* data, size_t len) : p_(static_cast<const uint8_t*>(data)), n_(data ? len : 0) {}
  explicit ByteReader(std::string_view text) : ByteReader(text.data(), text.size()) {}

  size_t remaining() const { return n_; }
  bool atEnd() const { return n_ == 0; }
  const uint8_t* data() const { return p_; }
  std::span<const uint8_t> span() const { return {p_, n_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(p_), n_}; }

  [[nodiscard]] bool peekU8(uint8_t& out) const {
    ByteReader copy = *this;
    return copy.u8(out);
  }
  [[nodiscard]] bool u8(uint8_t& out) {
    const uint8_t* at;
    if (!take(1, at)) return false;
    out = *at;
    return true;
  }
  [[nodiscard]] bool u16be(uint16_t& out);
  [[nodiscard]] bool u32be(uint32_t& out);
  [[nodiscard]] bool skip(size_t len) {
    const uint8_t* at;
    return take(len, at);
  }
  // A child view of the next len bytes, no copy.
  [[nodiscard]] bool bytes(size_t len, ByteReader& out) {
    const uint8_t* at;
    if (!take(len, at)) return false;
    out = ByteReader(at, len);
    return true;
  }
  [[nodiscard]] bool copy(size_t len, void* out);
  // Consumes text when the view begins with it.
  [[nodiscard]] bool skipPrefix(std::string_view text);
  // Decimal digits only (at least one), value at most max; no sign, no blanks.
  [[nodiscard]] bool decimal(uint64_t max, uint64_t& out);
  // Hexadecimal digits only (at least one), value at most max.
  [[nodiscard]] bool hexNumber(uint64_t max, uint64_t& out);
  // Exactly count decimal digits (for fixed-width fields such as times).
  [[nodiscard]] bool fixedDigits(size_t count, unsigned& out);
  // Exactly count hexadecimal digits, count 1 to 8 (for fixed-width fields such as
  // registry DWORDs and hex bytes).
  [[nodiscard]] bool fixedHexDigits(size_t count, uint32_t& out);

  // One DER element (single-byte tag, minimal definite length): its tag and a child view
  // of its contents; element, when given, receives the whole element.
  [[nodiscard]] bool derAny(uint8_t& tag, ByteReader& contents, ByteReader* element = nullptr);
  // The same, requiring the given tag.
  [[nodiscard]] bool derElement(uint8_t tag, ByteReader& contents);
  // Consumes the element when its tag matches and reports whether it was there; fails only
  // on a malformed element.
  [[nodiscard]] bool derOptional(uint8_t tag, ByteReader& contents, bool& present);

 private:
  // The only bounds check.
  bool take(size_t len, const uint8_t*& out) {
    if (len > n_) return false;
    out = p_;
    p_ += len;
    n_ -= len;
    return true;
  }

  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace base
