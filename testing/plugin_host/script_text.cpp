#include "script_text.h"

#include <cstdint>

#include "platform/unicode.h"

namespace plugin_host {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t c = 0;
  size_t length = 0;
};

// Decodes the sequence at in[pos]: its code point and length, or length 0 when the bytes
// there are not a shortest-form sequence. Encoded surrogates decode: Duktape writes them.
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

// A decoded code point as UTF-16 code units; a surrogate stays a unit of its own, so that the
// UTF-16 reader pairs what forms a pair and replaces what does not.
void appendUnits(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
    return;
  }
  c -= 0x10000;
  out += static_cast<char16_t>(0xD800 + (c >> 10));
  out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
}

}  // namespace

std::string scriptToUtf8(std::string_view script) {
  std::u16string units;
  units.reserve(script.size());
  for (size_t pos = 0; pos < script.size();) {
    const Decoded d = decodeAt(script, pos);
    appendUnits(units, d.length == 0 ? kReplacement : d.c);
    pos += d.length == 0 ? 1 : d.length;
  }
  return platform::unicode::utf16ToUtf8(units);
}

std::string utf8ToScript(std::string_view utf8) {
  return platform::unicode::utf16ToUtf8(platform::unicode::utf8ToUtf16(utf8));
}

}  // namespace plugin_host
