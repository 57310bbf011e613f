// A bounds-checked view over untrusted text for the stand-ins' data files (the platform
// library cannot use the security library's ByteReader). Each read checks what is left
// and either advances or fails, leaving the view unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : rest_(text) {}

  bool atEnd() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

  [[nodiscard]] bool peek(char& out) const {
    if (rest_.empty()) return false;
    out = rest_.front();
    return true;
  }
  [[nodiscard]] bool take(char& out) {
    if (!peek(out)) return false;
    rest_.remove_prefix(1);
    return true;
  }
  [[nodiscard]] bool skipPrefix(std::string_view prefix) {
    if (!rest_.starts_with(prefix)) return false;
    rest_.remove_prefix(prefix.size());
    return true;
  }
  // Exactly count hexadecimal digits (count <= 8).
  [[nodiscard]] bool hexDigits(size_t count, uint32_t& out) {
    if (count == 0 || count > 8 || count > rest_.size()) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
      const int d = hexValue(rest_[i]);
      if (d < 0) return false;
      value = value << 4 | static_cast<uint32_t>(d);
    }
    rest_.remove_prefix(count);
    out = value;
    return true;
  }
  // One to eight hexadecimal digits.
  [[nodiscard]] bool hexNumber(uint32_t& out) {
    size_t n = 0;
    while (n < rest_.size() && n < 9 && hexValue(rest_[n]) >= 0) ++n;
    if (n == 0 || n > 8) return false;
    return hexDigits(n, out);
  }

 private:
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string_view rest_;
};

}  // namespace platform
