#include "base/log_text.h"

#include <cstdint>
#include <cstdio>

namespace base {
namespace {

bool isContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The second byte's range for each lead byte (Unicode's table of well-formed UTF-8): E0 and
// F0 exclude overlong forms, ED the surrogates, F4 code points above U+10FFFF.
struct Lead {
  size_t length;
  uint8_t secondLow, secondHigh;
};

Lead leadOf(uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};  // 80-C1 and F5-FF never begin a sequence
}

// U+0080 to U+009F: C2 followed by 80 to 9F.
bool isC1(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<uint8_t>(sequence[0]) == 0xC2 &&
         static_cast<uint8_t>(sequence[1]) <= 0x9F;
}

void appendByteEscape(std::string& out, uint8_t b) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", b);
  out += hex;
}

void appendAscii(std::string& out, char c) {
  const auto u = static_cast<uint8_t>(c);
  if (c == '\\') out += "\\\\";
  else if (c == '\r') out += "\\r";
  else if (c == '\n') out += "\\n";
  else if (c == '\t') out += "\\t";
  else if (u < 0x20 || u == 0x7F) appendByteEscape(out, u);
  else out += c;
}

}  // namespace

size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto first = static_cast<uint8_t>(text[0]);
  if (first < 0x80) return 1;
  const Lead lead = leadOf(first);
  if (lead.length == 0 || text.size() < lead.length) return 0;
  const auto second = static_cast<uint8_t>(text[1]);
  if (second < lead.secondLow || second > lead.secondHigh) return 0;
  for (size_t i = 2; i < lead.length; ++i)
    if (!isContinuation(static_cast<uint8_t>(text[i]))) return 0;
  return lead.length;
}

size_t utf8CutLength(std::string_view text, size_t most) {
  if (most >= text.size()) return text.size();
  size_t cut = most;
  // A sequence is at most four bytes: at most three of its bytes lie before the cut.
  for (int back = 0; back < 3 && cut > 0 && isContinuation(static_cast<uint8_t>(text[cut])); ++back) --cut;
  return isContinuation(static_cast<uint8_t>(text[cut])) ? most : cut;
}

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    const size_t length = utf8SequenceLength(rest);
    if (length == 1) {
      appendAscii(out, rest[0]);
    } else if (length == 0 || isC1(rest.substr(0, length))) {
      // Each byte on its own: a bad sequence's next byte may begin a good one.
      const size_t escaped = length == 0 ? 1 : length;
      for (size_t i = 0; i < escaped; ++i) appendByteEscape(out, static_cast<uint8_t>(rest[i]));
    } else {
      out.append(rest.substr(0, length));
    }
    at += length == 0 ? 1 : length;
  }
  return out;
}

}  // namespace base
