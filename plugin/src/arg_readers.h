// The plug-in's argument readers: a BSTR as ANSI text or as UTF-8 data, as the methods take
// them, and the hash index of the methods that take one.
#pragma once

#include <optional>
#include <string>

#include "platform/oleauto.h"

namespace plugin {

// The BSTR up to its first zero unit in the ANSI code page (characters it lacks become its
// default character); nothing for a null BSTR. An empty text is a text.
std::optional<std::string> ansiText(BSTR text);
// The same, with a null BSTR read as empty: for arguments where missing and empty mean one thing.
std::string ansiOrEmpty(BSTR text);

// The BSTR up to its first zero unit as UTF-8 bytes; nothing for a missing or empty BSTR or
// a failed conversion, with the converter's code in *code.
std::optional<std::string> utf8Data(BSTR text, int* code);
// Every unit of the BSTR (by its length, zero units included) as UTF-8 bytes: the data that
// is signed, hashed or verified. Nothing for a missing or empty BSTR or a failed conversion,
// with the converter's code in *code.
std::optional<std::string> utf8Bytes(BSTR text, int* code);

// The hash name of a method's index: 0 "SHA1", 1 "SHA256", 2 "MD5", 3 "SHA384", 4 "SHA512",
// 5 "SM3"; null for any other.
const char* hashNameOfIndex(LONG index);

}  // namespace plugin
