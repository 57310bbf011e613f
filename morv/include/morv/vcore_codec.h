// Hex, byte reversal, Base64 and the conversions between the ANSI code page, UTF-8 and
// UTF-16, and the key-algorithm name look-up.
//
// Conversions allocate their result with vcore_malloc (one extra zero unit), store it in
// *out and return its length in target units without the terminator; the caller releases
// it with vcore_free. On failure *out is left untouched and nothing stays allocated.
#pragma once

#include <cstddef>

#include "platform/win32.h"

// Two upper-case hex digits per byte, separator (optional) between the pairs of two bytes.
// data missing, len < 1 or a text longer than INT_MAX: -10002; out missing: the text
// length; capacity below the text length + 1: -1 (nothing written); else out is
// zero-filled over capacity and the result is the text length.
int vcore_bytesToHexString(const unsigned char* data, int len, char* out, int capacity,
                           const char* separator = nullptr);

// Reverses len bytes in place; 0, or -10002 for a missing buffer or len <= 0.
int vcore_bytes_reverse(unsigned char* buffer, int len);

// Standard Base64 with padding and no line breaks. len < 1: data is a zero-terminated
// text. data or out missing: -10002; capacity below the encoded length: -10003; else out is
// zero-filled over capacity and the result is the encoded length (terminated only when
// capacity is larger).
int vcore_base64_encode(const unsigned char* data, int len, char* out, int capacity);

// Decodes standard Base64 leniently: space, tab, CR and LF are ignored anywhere, trailing
// "-" are dropped, and a byte with its top bit set reads as the character of its low seven
// bits. "=" reads as six zero bits wherever it stands. len < 1: text is zero-terminated.
// Returns 3 bytes per group less one for every "=" among the last four characters (so
// "====" gives -1); 0 for a text that is empty or only white space; -10002 text missing or
// longer than INT_MAX; -10003 capacity below the estimate (characters without white space
// / 4 * 3) or a length not a multiple of 4; -110004 a character outside the alphabet. out
// missing: the estimate. out receives 3 bytes per group of four characters (zero bits under
// the padding), so capacity must hold the estimate; after -110004 it may hold the groups
// before the bad one.
int vcore_base64_decode(const char* text, int len, unsigned char* out, int capacity);

// URL-safe Base64 ("-", "_" and "~" for "+", "/" and "=") read straight from len bytes of
// text, which stay as they are: it accepts exactly what vcore_base64_decode accepts once
// those three characters are rewritten to the standard ones (so the standard characters
// too, blanks anywhere, a top-bit byte read through its low seven bits except for the
// three URL-safe ones), and gives the same bytes. The text ends at its first zero byte, as
// a C text would. Returns vcore_base64_decode's count or code for the rewritten text: -10002
// text or out missing or len above INT_MAX; -10003 capacity below len / 4 * 3, or a count of
// characters besides blanks that is not a multiple of 4; -110004 a character outside the
// alphabet. After a failure out holds nothing of use.
int vcore_base64url_decode(const char* text, size_t len, unsigned char* out, size_t capacity);

// len < 1 converts up to the source's terminator. Source or out missing: -10002; the
// conversion failing (an empty source included): -110005 to -110008 as named, with the
// failed Windows call logged.
int vcore_acpToUnicode(const char* src, int len, WCHAR** out);   // -110005
int vcore_unicodeToAcp(const WCHAR* src, int len, char** out);   // -110006
int vcore_utf8ToUnicode(const char* src, int len, WCHAR** out);  // -110007
int vcore_unicodeToUtf8(const WCHAR* src, int len, char** out);  // -110008
// Through UTF-16; the first failing step's code.
int vcore_acpToUtf8(const char* src, int len, char** out);
int vcore_utf8ToAcp(const char* src, int len, char** out);

// The forms that convert a whole zero-terminated source.
inline int vcore_acpToUnicode(const char* src, WCHAR** out) { return vcore_acpToUnicode(src, 0, out); }
inline int vcore_acpToUtf8(const char* src, char** out) { return vcore_acpToUtf8(src, 0, out); }

// "RSA" 201, "SM2" 210 (any case); missing or empty 0; anything else -110010.
int vcore_alg_name2Kid(const char* name);
