/*
 * Converts between UTF-8 and UTF-16 and checks whether UTF-8 is well formed. decodeOne reads one
 * scalar value per call and advances a shared position; utf8ToUtf16 and isWellFormedUtf8 loop over
 * it. appendUtf8 encodes one scalar value and serves utf16ToUtf8. Ill-formed input never makes a
 * conversion fail: it becomes U+FFFD instead.
 */
#include "platform/unicode.h"

#include <cstdint>

namespace platform::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Reads one scalar value; an ill-formed sequence consumes its maximal valid prefix
// (at least one byte) and yields U+FFFD, as the Unicode standard recommends.
char32_t decodeOne(std::string_view in, size_t& pos) {
  const auto lead = static_cast<unsigned char>(in[pos++]);
  if (lead < 0x80) return lead;
  size_t need = 0;
  char32_t cp = 0;
  // lo and hi bound only the first continuation byte. E0 and F0 raise lo to rule out overlong
  // forms, and F4 lowers hi to stop above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 would start overlong two-byte forms, and F5 and above would go past U+10FFFF, so
  // they fall to the else branch along with stray continuation bytes, consuming one byte each.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1; cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2; cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3; cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  for (size_t i = 0; i < need; ++i) {
    // A truncated or broken sequence leaves pos after the bytes already accepted; for E2 82
    // followed by the end of input, both bytes are consumed for a single U+FFFD.
    if (pos >= in.size()) return kReplacement;
    const auto c = static_cast<unsigned char>(in[pos]);
    if (i == 0 ? (c < lo || c > hi) : !isContinuation(c)) return kReplacement;
    // For E2 82 AC, cp starts at 2, becomes 0x82 and then 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
    ++pos;
  }
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

bool isWellFormedUtf8(std::string_view utf8) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    const size_t start = pos;
    // A replacement read from its own encoding is a character, not a fault.
    if (decodeOne(utf8, pos) == kReplacement && utf8.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Each input byte yields at most one UTF-16 unit, so the input size is an upper bound on the
  // output.
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t cp = decodeOne(utf8, pos);
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // For example, U+1F600 gives v 0xF600 and so the units 0xD83D and 0xDE00.
      const char32_t v = cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  // One unit yields at most three bytes, and a pair of units yields four, so three bytes per unit
  // always suffices.
  out.reserve(utf16.size() * 3);
  for (size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    if (isHighSurrogate(u) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
      const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(utf16[i + 1]) - 0xDC00);
      appendUtf8(out, cp);
      ++i;
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      appendUtf8(out, kReplacement);  // a lone surrogate has no UTF-8 form
    } else {
      // A unit that is not a surrogate is its own scalar value.
      appendUtf8(out, u);
    }
  }
  return out;
}

std::u16string_view wideView(const char16_t* text) {
  // A null pointer gives an empty view instead of being measured.
  return text ? std::u16string_view(text) : std::u16string_view();
}

}  // namespace platform::unicode
