// Outside text for a log line or a terminal: a page, a certificate or a file must not be able
// to forge log lines or drive a terminal, so the result is valid UTF-8 without control
// characters. A backslash is doubled; CR, LF and TAB are written as \r, \n and \t; every
// other byte of a C0 control, of DEL, of a C1 control (U+0080 to U+009F, the bytes C2 80 to
// C2 9F) and every byte that is not part of a valid UTF-8 sequence (a stray continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF, a cut sequence) is
// written as \xHH, one escape per byte, so U+009B reads \xC2\x9B and a lone 0x9B reads \x9B.
// Other valid UTF-8 (Chinese names) passes as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

std::string escapeForLog(std::string_view text);

// The length of the valid UTF-8 sequence at the start of text (1 to 4), or 0 when text is
// empty or does not begin with one.
size_t utf8SequenceLength(std::string_view text);

// How many bytes of text to keep so that at most most bytes remain and no UTF-8 sequence is
// cut in two (a cut inside one would leave bytes that are not UTF-8).
size_t utf8CutLength(std::string_view text, size_t most);

}  // namespace base
