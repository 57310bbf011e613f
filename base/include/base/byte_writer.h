// The one writer for what the library emits (DER, record fields, replies), in the spirit of
// BoringSSL's CBB. It writes into a caller's fixed buffer, never past its end, or into a
// buffer of its own that grows up to a hard cap. Every write checks the room first. The
// first write that does not fit fails the writer for good: later writes do nothing and ok()
// stays false, so a chain of writes is checked once, at the end. Bytes written before the
// failure stay where they are; a refused write itself writes nothing.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace base {

class ByteWriter {
 public:
  // Writes into out.
  explicit ByteWriter(std::span<uint8_t> out) : fixed_(out.data()), cap_(out.size()) {}
  // Writes into a buffer of its own of at most cap bytes.
  [[nodiscard]] static ByteWriter growing(size_t cap) { return ByteWriter(cap); }

  // One writer per output: a copy would be a second cursor over the same bytes.
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;
  ByteWriter(ByteWriter&&) = default;
  ByteWriter& operator=(ByteWriter&&) = default;

  [[nodiscard]] bool ok() const { return ok_; }
  size_t size() const { return size_; }
  // The bytes written so far (in the caller's buffer or the writer's own).
  std::span<const uint8_t> written() const { return {begin(), size_}; }
  // Fails the writer, as a write that did not fit would (for a fill step that finds an
  // input it cannot write).
  void fail() { ok_ = false; }

  void u8(uint8_t v);
  void u16be(uint16_t v);
  void u32be(uint32_t v);
  void bytes(std::span<const uint8_t> in);
  void bytes(const void* data, size_t len) { bytes({static_cast<const uint8_t*>(data), data ? len : 0}); }
  void text(std::string_view s) { bytes(s.data(), s.size()); }

  // DER, single-byte tags and minimal definite lengths (X.690 10.1).
  void derLength(size_t len);
  // One element around contents given whole.
  void derElement(uint8_t tag, std::span<const uint8_t> contents);
  // One element whose contents fill(ByteWriter&) writes; its length is written afterwards,
  // as CBB's add_asn1 does, so nothing has to be sized first.
  template <class Fill>
    requires std::invocable<Fill&, ByteWriter&>
  void derElement(uint8_t tag, Fill&& fill) {
    const size_t start = openElement(tag);
    fill(*this);
    closeElement(start);
  }
  // A non-negative INTEGER from the big-endian octets of its value, written minimal
  // (X.690 8.3.2): leading zero octets dropped, one zero octet added when the top bit is
  // set, and zero as the single octet 00.
  void derInteger(std::span<const uint8_t> bigEndian);

 private:
  explicit ByteWriter(size_t cap) : cap_(cap), growing_(true) {}

  // The only room check: len more bytes at the end, or the writer fails.
  [[nodiscard]] bool reserve(size_t len, uint8_t*& at);
  uint8_t* begin() { return growing_ ? owned_.data() : fixed_; }
  const uint8_t* begin() const { return growing_ ? owned_.data() : fixed_; }
  void grow(size_t size);
  size_t openElement(uint8_t tag);
  void closeElement(size_t start);

  std::vector<uint8_t> owned_;
  uint8_t* fixed_ = nullptr;
  size_t cap_ = 0;
  size_t size_ = 0;
  bool growing_ = false;
  bool ok_ = true;
};

// Fills a fixed text field of a record (a char[N]) with a text and its terminating zero,
// or leaves it empty: the field is zeroed at the start, the text may take at most N - 1
// bytes, and a text that does not fit fails finish() and leaves the field all zeros, so a
// field never holds a cut text or one without its end. The text must not lie in the field.
class TextField {
 public:
  template <size_t N>
  explicit TextField(char (&field)[N]) : TextField(std::span<char>(field, N)) {}
  explicit TextField(std::span<char> field);

  void text(std::string_view s) { w_.text(s); }
  // True when the whole text went in; false (and the field emptied) otherwise.
  [[nodiscard]] bool finish();

 private:
  std::span<char> field_;
  ByteWriter w_;
};

// The whole of text into field, or an empty field and false.
template <size_t N>
[[nodiscard]] bool setTextField(char (&field)[N], std::string_view text) {
  TextField f(field);
  f.text(text);
  return f.finish();
}

}  // namespace base
