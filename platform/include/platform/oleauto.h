// OLE Automation's strings and variants as the control's callers pass them.
//
// A BSTR points at UTF-16 text that is preceded by its length in bytes (32 bits) and
// followed by a zero unit; a null BSTR is a string of its own kind, distinct from an empty
// one, and SysStringLen answers 0 for both. Every BSTR that a call hands over is freed by
// its receiver with SysFreeString.
#pragma once

#include <cstdint>

#include "platform/win32.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using LCID = DWORD;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
using HRESULT = int32_t;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Null for a null text or when memory runs out.
BSTR SysAllocString(LPCOLESTR text);
// len units copied from text (or left zero when text is null), then a zero unit.
BSTR SysAllocStringLen(const OLECHAR* text, UINT len);
UINT SysStringLen(BSTR text);
void SysFreeString(BSTR text);

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_UI4 = 19,
};

struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    LONG lVal;
    int16_t iVal;
    ULONG ulVal;
    float fltVal;
    double dblVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
  };
};

void VariantInit(VARIANT* v);
// Frees what v owns (its BSTR) and leaves it VT_EMPTY. Returns 0 (S_OK), or
// DISP_E_BADVARTYPE for a type this stand-in does not know, leaving v unchanged.
HRESULT VariantClear(VARIANT* v);

namespace platform::com {
// The argument conversions of a late-bound call, written down as rules:
//   to LONG: empty 0; null refused; integers as they are (an unsigned one above the range
//     overflows); doubles rounded half to even, overflow outside the range; booleans -1/0;
//     strings with optional blanks around an optional sign and decimal digits, an optional
//     fraction rounded half to even (anything else refused, overflow outside the range).
//   to BSTR: empty becomes the empty string; null refused; a BSTR stays itself (null
//     included); integers in decimal; doubles as the shortest text that reads back the
//     same ("1.5", "1E+20"); booleans "-1"/"0" (as without VARIANT_ALPHABOOL).
// Refusals answer DISP_E_TYPEMISMATCH, out-of-range values DISP_E_OVERFLOW, and leave out
// unchanged. *out owns a new BSTR only when its type is VT_BSTR and in was not a BSTR.
HRESULT toLong(const VARIANT& in, LONG& out);
HRESULT toBstr(const VARIANT& in, BSTR& out, bool& owned);
}  // namespace platform::com
