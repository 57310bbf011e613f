// The plug-in's result writer: a method's result into its VARIANT, and the last error.
#pragma once

#include <string_view>

#include "platform/oleauto.h"

namespace plugin {

// VT_I4 holding value.
void writeNumber(VARIANT* ret, int value);
// VT_NULL.
void writeNothing(VARIANT* ret);
// A text in the ANSI code page (len bytes) or UTF-8 as VT_BSTR; false (ret VT_NULL) when it
// does not convert, an empty text included, with the converter's code in *code.
bool writeAnsiText(VARIANT* ret, const char* text, int len, int* code);
bool writeUtf8Text(VARIANT* ret, const char* text, int len, int* code);

}  // namespace plugin
