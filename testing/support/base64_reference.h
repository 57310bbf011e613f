// The library's lenient Base64 decoding written out step by step, plainly and slowly, as the
// reference that the fast decoder and the fuzz targets are judged against. It shares no
// code with the library. Header only, so that the fuzz targets take it without gtest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace base64_reference {

constexpr int kErrBufferTooSmall = -10003;
constexpr int kErrBadChar = -110004;

// The value of a character read through its low seven bits: 0-63, 0 for "=", or -1.
inline int valueOf(unsigned char c) {
  c &= 0x7F;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

inline bool isPadding(unsigned char c) { return (c & 0x7F) == '='; }
inline bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// text is not null; len < 1 reads it up to its terminator. out may be null (a size query).
inline int decode(const char* text, int len, unsigned char* out, int capacity) {
  const size_t given = len < 1 ? std::strlen(text) : static_cast<size_t>(len);
  // 2. White space goes first, wherever it stands.
  std::string s;
  for (size_t i = 0; i < given; ++i)
    if (!isWhiteSpace(text[i])) s += text[i];
  if (s.empty()) return 0;
  // 3. The size estimate.
  const size_t estimate = s.size() / 4 * 3;
  if (out == nullptr) return static_cast<int>(estimate);
  if (capacity < 0 || static_cast<size_t>(capacity) < estimate) return kErrBufferTooSmall;
  // 4. Trailing dashes dropped while more than three characters remain.
  while (s.size() > 3 && s.back() == '-') s.pop_back();
  // 5. Whole groups only.
  if (s.size() % 4 != 0) return kErrBufferTooSmall;
  // 6. Every "=" among the last four characters, counted one by one.
  int padding = 0;
  for (size_t i = s.size() - 4; i < s.size(); ++i) padding += isPadding(static_cast<unsigned char>(s[i]));
  // 7 and 8. Each group as three bytes, "=" as six zero bits.
  const size_t groups = s.size() / 4;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t bits = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int v = valueOf(static_cast<unsigned char>(s[g * 4 + i]));
      if (v < 0) return kErrBadChar;
      bits = bits << 6 | static_cast<uint32_t>(v);
    }
    out[g * 3] = static_cast<unsigned char>(bits >> 16);
    out[g * 3 + 1] = static_cast<unsigned char>(bits >> 8);
    out[g * 3 + 2] = static_cast<unsigned char>(bits);
  }
  // 9.
  return static_cast<int>(groups * 3) - padding;
}

}  // namespace base64_reference
