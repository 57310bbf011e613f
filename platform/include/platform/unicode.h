// UTF-8 <-> UTF-16 transcoding shared by the code-page and registry stand-ins.
// Both directions are lenient as Windows is with flags 0: an ill-formed sequence becomes
// U+FFFD and decoding carries on.
#pragma once

#include <string>
#include <string_view>

namespace platform::unicode {

std::u16string utf8ToUtf16(std::string_view utf8);
// True when every byte belongs to a well-formed UTF-8 sequence (no overlong form, no
// encoded surrogate, nothing above U+10FFFF, nothing cut off).
bool isWellFormedUtf8(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

// Convenience for zero-terminated wide texts from callers.
std::u16string_view wideView(const char16_t* text);

}  // namespace platform::unicode
