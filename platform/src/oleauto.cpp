#include "platform/oleauto.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/com.h"

namespace {

constexpr size_t kLengthPrefix = sizeof(uint32_t);
constexpr UINT kMaxUnits = (UINT{1} << 30);

uint32_t* prefixOf(BSTR text) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(text) - kLengthPrefix);
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, UINT len) {
  if (len >= kMaxUnits) return nullptr;
  const size_t bytes = size_t{len} * sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::calloc(1, kLengthPrefix + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  const auto prefix = static_cast<uint32_t>(bytes);
  std::memcpy(block, &prefix, kLengthPrefix);
  auto* units = reinterpret_cast<BSTR>(block + kLengthPrefix);
  if (text != nullptr && len > 0) std::memcpy(units, text, bytes);
  return units;
}

BSTR SysAllocString(LPCOLESTR text) {
  if (text == nullptr) return nullptr;
  UINT len = 0;
  while (text[len] != 0) {
    if (++len >= kMaxUnits) return nullptr;
  }
  return SysAllocStringLen(text, len);
}

UINT SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, prefixOf(text), sizeof bytes);
  return bytes / sizeof(OLECHAR);
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(prefixOf(text));
}

void VariantInit(VARIANT* v) {
  if (v == nullptr) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return hresultOf(E_INVALIDARG);
  switch (v->vt) {
    case VT_BSTR:
      SysFreeString(v->bstrVal);
      break;
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_UI4:
      break;
    default:
      return DISP_E_BADVARTYPE;
  }
  VariantInit(v);
  return S_OK;
}

namespace platform::com {
namespace {

HRESULT longFromDouble(double value, LONG& out) {
  if (!std::isfinite(value)) return DISP_E_OVERFLOW;
  const double rounded = std::nearbyint(value);  // the default mode rounds half to even
  if (rounded < std::numeric_limits<LONG>::min() || rounded > std::numeric_limits<LONG>::max())
    return DISP_E_OVERFLOW;
  out = static_cast<LONG>(rounded);
  return S_OK;
}

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// [blanks][sign]digits[.digits][blanks]; the value as a double (exact for what fits a LONG
// and its fraction's halves).
bool readDecimalText(BSTR text, double& out) {
  const UINT n = SysStringLen(text);
  UINT i = 0;
  while (i < n && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < n && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  std::string digits;
  bool seenDigit = false;
  for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    seenDigit = true;
    if (digits.size() < 32) digits.push_back(static_cast<char>(text[i]));
  }
  bool overlong = digits.size() >= 32;
  if (i < n && text[i] == u'.') {
    digits.push_back('.');
    for (++i; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      seenDigit = true;
      if (digits.size() < 48) digits.push_back(static_cast<char>(text[i]));
    }
  }
  while (i < n && isBlank(text[i])) ++i;
  if (!seenDigit || i != n) return false;
  if (overlong) {
    out = negative ? -1e300 : 1e300;
    return true;
  }
  out = std::strtod(digits.c_str(), nullptr);
  if (negative) out = -out;
  return true;
}

// A float is written with the digits that read back the same float, not the same double.
bool readsBack(const char* text, double value, bool single) {
  const double back = std::strtod(text, nullptr);
  return single ? static_cast<float>(back) == static_cast<float>(value) : back == value;
}

std::u16string shortestText(double value, bool single) {
  char text[40];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*G", precision, value);
    if (readsBack(text, value, single)) break;
  }
  std::u16string out;
  for (const char* p = text; *p != 0; ++p) out.push_back(static_cast<char16_t>(*p));
  // Windows writes the exponent without leading zeros: "1E+20", not "1E+020".
  const size_t e = out.find(u'E');
  if (e != std::u16string::npos) {
    size_t digit = e + 2;
    while (digit + 1 < out.size() && out[digit] == u'0') out.erase(digit, 1);
  }
  return out;
}

HRESULT newBstr(const std::u16string& text, BSTR& out) {
  out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return out ? S_OK : E_OUTOFMEMORY;
}

std::u16string decimalText(long long value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

HRESULT toLong(const VARIANT& in, LONG& out) {
  switch (in.vt) {
    case VT_EMPTY:
      out = 0;
      return S_OK;
    case VT_I2:
      out = in.iVal;
      return S_OK;
    case VT_I4:
      out = in.lVal;
      return S_OK;
    case VT_UI4:
      if (in.ulVal > static_cast<ULONG>(std::numeric_limits<LONG>::max())) return DISP_E_OVERFLOW;
      out = static_cast<LONG>(in.ulVal);
      return S_OK;
    case VT_R4:
      return longFromDouble(in.fltVal, out);
    case VT_R8:
      return longFromDouble(in.dblVal, out);
    case VT_BOOL:
      out = in.boolVal == VARIANT_FALSE ? 0 : -1;
      return S_OK;
    case VT_BSTR: {
      double value = 0;
      if (!readDecimalText(in.bstrVal, value)) return DISP_E_TYPEMISMATCH;
      return longFromDouble(value, out);
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT toBstr(const VARIANT& in, BSTR& out, bool& owned) {
  owned = false;
  switch (in.vt) {
    case VT_BSTR:
      out = in.bstrVal;
      return S_OK;
    case VT_EMPTY:
      owned = true;
      return newBstr(u"", out);
    case VT_I2:
      owned = true;
      return newBstr(decimalText(in.iVal), out);
    case VT_I4:
      owned = true;
      return newBstr(decimalText(in.lVal), out);
    case VT_UI4:
      owned = true;
      return newBstr(decimalText(in.ulVal), out);
    case VT_R4:
      owned = true;
      return newBstr(shortestText(in.fltVal, true), out);
    case VT_R8:
      owned = true;
      return newBstr(shortestText(in.dblVal, false), out);
    case VT_BOOL:
      owned = true;
      return newBstr(in.boolVal == VARIANT_FALSE ? u"0" : u"-1", out);
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace platform::com
