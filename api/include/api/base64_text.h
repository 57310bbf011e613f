// Base64 texts in either output alphabet (standard, or URL-safe with "-", "_", "~").
#pragma once

#include "api/profile.h"

namespace api {

// Rewrites in place; a null text is left alone.
void toUrlAlphabet(char* text);
void toStandardAlphabet(char* text);
void toAlphabet(char* text, Alphabet alphabet);

// A new Base64 text of the zero-terminated text's bytes in the alphabet (vcore_free), or
// null with lastError -1001 (missing text) or -1010 (encoder failure).
char* encodeText(const char* text, Alphabet alphabet, int& lastError);

}  // namespace api
