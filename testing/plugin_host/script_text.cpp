#include "script_text.h"

#include <cstdint>

namespace plugin_host {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes the sequence at in[pos]: its code point and length, or length 0 when the bytes
// there are not a shortest-form sequence. Encoded surrogates decode (the caller decides).
struct Decoded {
  char32_t c = 0;
  size_t length = 0;
};

Decoded decodeAt(std::string_view in, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(in[pos + i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  // Lead byte forms: the bits that mark them, the payload bits they keep, the length and the
  // least code point that needs that length.
  struct Form {
    uint8_t mask, marker, payload;
    size_t length;
    char32_t minimum;
  };
  constexpr Form kForms[] = {{0xE0, 0xC0, 0x1F, 2, 0x80},
                             {0xF0, 0xE0, 0x0F, 3, 0x800},
                             {0xF8, 0xF0, 0x07, 4, 0x10000}};
  const Form* form = nullptr;
  for (const Form& f : kForms)
    if ((lead & f.mask) == f.marker) form = &f;
  if (form == nullptr) return {};
  const size_t length = form->length;
  const char32_t minimum = form->minimum;
  char32_t c = lead & form->payload;
  if (in.size() - pos < length) return {};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    c = (c << 6) | (byte(i) & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF) return {};
  return {c, length};
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string scriptToUtf8(std::string_view script) {
  std::string out;
  out.reserve(script.size());
  for (size_t pos = 0; pos < script.size();) {
    Decoded d = decodeAt(script, pos);
    if (d.length == 0) {
      append(out, kReplacement);
      ++pos;
      continue;
    }
    pos += d.length;
    if (!isSurrogate(d.c)) {
      append(out, d.c);
      continue;
    }
    Decoded low = isHighSurrogate(d.c) && pos < script.size() ? decodeAt(script, pos) : Decoded{};
    if (low.length == 0 || !isLowSurrogate(low.c)) {
      append(out, kReplacement);
      continue;
    }
    pos += low.length;
    append(out, 0x10000 + ((d.c - 0xD800) << 10) + (low.c - 0xDC00));
  }
  return out;
}

std::string utf8ToScript(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    Decoded d = decodeAt(utf8, pos);
    if (d.length == 0 || isSurrogate(d.c)) {
      append(out, kReplacement);
      ++pos;
      continue;
    }
    out.append(utf8.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

}  // namespace plugin_host
