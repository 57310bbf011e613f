/*
 * Switches Base64 text in place between the standard alphabet and the URL-safe one, and
 * Base64-encodes a zero-terminated text into a vcore_malloc buffer in the profile's alphabet.
 * Encoding failures are reported through the caller's last-error slot.
 */
#include "api/base64_text.h"

#include <cstring>

#include "api/front_end_errors.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_mem.h"

namespace api {

namespace {
// Replaces each character found in from with the character at the same position in to, at most one
// replacement per character; a null text is left alone.
void rewrite(char* text, const char (&from)[4], const char (&to)[4]) {
  if (!text) return;
  for (char* p = text; *p; ++p)
    for (int i = 0; i < 3; ++i)
      if (*p == from[i]) {
        *p = to[i];
        break;
      }
}
}  // namespace

void toUrlAlphabet(char* text) { rewrite(text, "+/=", "-_~"); }
void toStandardAlphabet(char* text) { rewrite(text, "-_~", "+/="); }

void toAlphabet(char* text, Alphabet alphabet) {
  switch (alphabet) {
    case Alphabet::Standard: return;
    case Alphabet::UrlSafe: toUrlAlphabet(text); return;
  }
}

char* encodeText(const char* text, Alphabet alphabet, int& lastError) {
  if (!text) {
    lastError = PTQ_ERR_BAD_ARG;
    return nullptr;
  }
  const size_t len = std::strlen(text);
  // Four characters for each started group of three bytes, plus the terminating zero: 5 bytes give
  // (5+2)/3*4+1 = 9.
  const size_t capacity = (len + 2) / 3 * 4 + 1;
  auto* out = static_cast<char*>(vcore_malloc(capacity));
  if (len == 0) return out;
  // The bound keeps both len and capacity within int range before they are cast for the encoder.
  if (len > 0x3FFFFFFF || vcore_base64_encode(reinterpret_cast<const unsigned char*>(text), static_cast<int>(len),
                                              out, static_cast<int>(capacity)) < 0) {
    vcore_free(out);
    lastError = PTQ_ERR_BASE64_ENCODE;
    return nullptr;
  }
  toAlphabet(out, alphabet);
  return out;
}

}  // namespace api
