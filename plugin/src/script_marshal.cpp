#include "script_marshal.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "npn_gates.h"
#include "platform/codepage.h"
#include "script_object.h"

namespace plugin::np {
namespace {

struct NpnFree {
  void operator()(void* block) const noexcept { NPN_MemFree(block); }
};
using NpnBlock = std::unique_ptr<char, NpnFree>;
using WideBlock = std::unique_ptr<char16_t, NpnFree>;

// A zero-terminated copy of text in browser memory; none when n + 1 bytes cannot be asked for.
NpnBlock npnCopy(std::string_view text) {
  const size_t size = text.size() + size_t{1};
  if (size > UINT32_MAX) return nullptr;
  NpnBlock block(static_cast<char*>(NPN_MemAlloc(static_cast<uint32_t>(size))));
  if (!block) return nullptr;
  if (!text.empty()) std::memcpy(block.get(), text.data(), text.size());
  block.get()[text.size()] = '\0';
  return block;
}

// A multi-byte text in code page cp as zero-terminated UTF-16 in browser memory: length
// bytes of it, or up to and with its terminator for -1. units: the count converted.
WideBlock wideOf(UINT cp, const char* text, int length, int& units, DWORD flags = 0) {
  units = MultiByteToWideChar(cp, flags, text, length, nullptr, 0);
  if (units <= 0 || static_cast<size_t>(units) + 1 > UINT32_MAX / sizeof(char16_t)) return nullptr;
  WideBlock wide(static_cast<char16_t*>(NPN_MemAlloc(static_cast<uint32_t>((units + 1) * sizeof(char16_t)))));
  if (!wide) return nullptr;
  if (MultiByteToWideChar(cp, flags, text, length, wide.get(), units) != units) return nullptr;
  wide.get()[units] = u'\0';
  return wide;
}

// A UTF-16 text in code page cp, zero-terminated in browser memory: units units of it, its
// terminator among them, or up to and with its first zero unit for -1. length: the bytes
// before the terminator.
NpnBlock multiByteOf(UINT cp, const char16_t* wide, int units, size_t& length) {
  const int count = WideCharToMultiByte(cp, 0, wide, units, nullptr, 0, nullptr, nullptr);
  if (count <= 0 || static_cast<size_t>(count) + 1 > UINT32_MAX) return nullptr;
  NpnBlock text(static_cast<char*>(NPN_MemAlloc(static_cast<uint32_t>(count + 1))));
  if (!text) return nullptr;
  if (WideCharToMultiByte(cp, 0, wide, units, text.get(), count, nullptr, nullptr) != count) return nullptr;
  text.get()[count] = '\0';
  length = static_cast<size_t>(count) - 1;
  return text;
}

// The texts and BSTRs made for one call's arguments, freed when the call ends either way.
class Temporaries {
 public:
  Temporaries() = default;
  Temporaries(const Temporaries&) = delete;
  Temporaries& operator=(const Temporaries&) = delete;
  ~Temporaries() { release(); }

  const char* keep(NpnBlock block) { return blocks_[blockCount_++] = block.release(); }
  BSTR keep(BSTR text) { return bstrs_[bstrCount_++] = text; }
  void release() {
    for (size_t i = 0; i < blockCount_; ++i) NPN_MemFree(blocks_[i]);
    for (size_t i = 0; i < bstrCount_; ++i) SysFreeString(bstrs_[i]);
    blockCount_ = bstrCount_ = 0;
  }

 private:
  std::array<char*, kMaxScriptArgs> blocks_{};
  std::array<BSTR, kMaxScriptArgs> bstrs_{};
  size_t blockCount_ = 0;
  size_t bstrCount_ = 0;
};

bool isText(uint8_t code) { return code == SIG_UTF8 || code == SIG_BSTR || code == SIG_ACP; }

bool wantsBytes(BytesArgs bytesArgs, size_t i) { return ((bytesArgs >> i) & 1u) != 0; }

bool accepts(uint8_t code, NPVariantType type) {
  switch (code) {
    case SIG_INT:
    case SIG_BOOL:
      return type == NPVariantType_Bool || type == NPVariantType_Int32 || type == NPVariantType_Double ||
             type == NPVariantType_String;
    case SIG_DOUBLE:
      return type == NPVariantType_Int32 || type == NPVariantType_Double;
    case SIG_UTF8:
    case SIG_BSTR:
    case SIG_ACP:
      return type == NPVariantType_String || type == NPVariantType_Null;
    case SIG_OBJECT:
      return type == NPVariantType_Object || type == NPVariantType_Null;
    default:
      return true;
  }
}

NativeArg::Kind kindOf(uint8_t code) {
  switch (code) {
    case SIG_INT:
      return NativeArg::Kind::Int;
    case SIG_BOOL:
      return NativeArg::Kind::Flag;
    case SIG_DOUBLE:
      return NativeArg::Kind::Double;
    case SIG_UTF8:
      return NativeArg::Kind::Utf8;
    case SIG_BSTR:
      return NativeArg::Kind::Bstr;
    case SIG_ACP:
      return NativeArg::Kind::Acp;
    case SIG_OBJECT:
      return NativeArg::Kind::Object;
    default:
      return NativeArg::Kind::Variant;
  }
}

// A missing argument: zero, none or a Void variant of the code's kind.
NativeArg missingArg(uint8_t code, bool asBytes) {
  NativeArg arg;
  arg.kind = code == SIG_BSTR && asBytes ? NativeArg::Kind::Bytes : kindOf(code);
  arg.variant.type = NPVariantType_Void;
  return arg;
}

std::string_view textOf(const NPVariant& v) {
  const NPString& s = v.value.stringValue;
  if (s.UTF8Characters == nullptr) return {};
  return {s.UTF8Characters, s.UTF8Length};
}

int32_t numberOf(const NPVariant& v) {
  switch (v.type) {
    case NPVariantType_Bool:
      return v.value.boolValue ? 1 : 0;
    case NPVariantType_Int32:
      return v.value.intValue;
    case NPVariantType_Double:
      return intOfDouble(v.value.doubleValue);
    case NPVariantType_String: {
      const std::string_view text = textOf(v);
      return intOfText(text.data(), text.size());
    }
    default:
      return 0;
  }
}

// A page's bytes that are not UTF-8 are refused, never replaced: a page signs only what it sent.
bool isUtf8(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() > INT_MAX) return false;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr,
                             0) > 0;
}

// A text that the handler reads as UTF-8 itself: the script's own bytes, checked, not copied.
const char* borrowBytes(const NPVariant& v, NativeArg& arg) {
  if (v.type == NPVariantType_Null) return nullptr;
  const std::string_view text = textOf(v);
  if (!isUtf8(text)) return kMemoryError;
  arg.text = text.empty() ? "" : text.data();
  arg.length = text.size();
  return nullptr;
}

// units units of wide, zero units included, as the argument's BSTR.
const char* keepBstr(const char16_t* wide, int units, Temporaries& temps, NativeArg& arg) {
  BSTR bstr = SysAllocStringLen(wide, static_cast<UINT>(units));
  if (bstr == nullptr) return kMemoryError;
  arg.bstr = temps.keep(bstr);
  return nullptr;
}

// The copy of a text (length bytes), every character of it, as a BSTR or as ANSI text; the
// error text when it cannot be made.
const char* convertWide(uint8_t code, NpnBlock copy, size_t length, Temporaries& temps, NativeArg& arg) {
  if (length == 0) {
    if (code == SIG_BSTR) return keepBstr(u"", 0, temps, arg);
    arg.text = temps.keep(std::move(copy));
    return nullptr;
  }
  if (length > INT_MAX) return kMemoryError;
  int units = 0;
  WideBlock wide = wideOf(CP_UTF8, copy.get(), static_cast<int>(length), units, MB_ERR_INVALID_CHARS);
  if (!wide) return kMemoryError;
  copy.reset();
  if (code == SIG_BSTR) return keepBstr(wide.get(), units, temps, arg);
  // An ANSI text ends at its first zero, as the methods that take one read it.
  size_t ansiLength = 0;
  NpnBlock ansi = multiByteOf(CP_ACP, wide.get(), -1, ansiLength);
  if (!ansi) return kMemoryError;
  arg.text = temps.keep(std::move(ansi));
  return nullptr;
}

// A text argument; the error text when it cannot be made.
const char* convertText(uint8_t code, const NPVariant& v, Temporaries& temps, NativeArg& arg) {
  if (arg.kind == NativeArg::Kind::Bytes) return borrowBytes(v, arg);
  if (v.type == NPVariantType_Null) return nullptr;
  const std::string_view text = textOf(v);
  NpnBlock copy = npnCopy(text);
  if (!copy) return kMemoryError;
  if (code == SIG_UTF8) {
    arg.text = temps.keep(std::move(copy));
    arg.length = text.size();
    return nullptr;
  }
  return convertWide(code, std::move(copy), text.size(), temps, arg);
}

// Checks and converts one argument; the error text when it is refused.
const char* convertArg(uint8_t code, bool asBytes, const NPVariant& v, Temporaries& temps, NativeArg& arg) {
  if (!accepts(code, v.type)) return kBadArgument;
  arg = missingArg(code, asBytes);
  switch (arg.kind) {
    case NativeArg::Kind::Int:
    case NativeArg::Kind::Flag:
      arg.number = numberOf(v);
      return nullptr;
    case NativeArg::Kind::Double:
      arg.real = v.type == NPVariantType_Int32 ? v.value.intValue : v.value.doubleValue;
      return nullptr;
    case NativeArg::Kind::Utf8:
    case NativeArg::Kind::Bstr:
    case NativeArg::Kind::Acp:
    case NativeArg::Kind::Bytes:
      return convertText(code, v, temps, arg);
    case NativeArg::Kind::Object:
      arg.object = v.type == NPVariantType_Object ? v.value.objectValue : nullptr;
      return nullptr;
    case NativeArg::Kind::Variant:
      arg.variant = v;
      return nullptr;
  }
  return kBadArgument;
}

// length bytes of utf8 as the String result, which the browser then owns.
void setString(NPVariant* result, char* utf8, size_t length) {
  result->type = NPVariantType_String;
  result->value.stringValue = {utf8, static_cast<uint32_t>(length)};
}

// A returned wide text (BSTR or browser memory) as the String result: units units of it, its
// terminator among them, or -1 for up to its first zero unit. The error text when it does
// not convert.
const char* setWideResult(const char16_t* wide, int units, NPVariant* result) {
  size_t length = 0;
  NpnBlock utf8 = multiByteOf(CP_UTF8, wide, units, length);
  if (!utf8) return kMemoryError;
  setString(result, utf8.release(), length);
  return nullptr;
}

// The result text the handler returned, as UTF-8 for the browser to own. A BSTR is read by
// its length, so a zero unit inside it stays. The returned text is freed either way.
const char* convertTextResult(NativeResult& r, NPVariant* result) {
  if (r.kind == NativeResult::Kind::Bstr) {
    const UINT units = SysStringLen(r.bstr);
    const char* failure =
        units < INT_MAX ? setWideResult(r.bstr, static_cast<int>(units) + 1, result) : kMemoryError;
    SysFreeString(r.bstr);
    return failure;
  }
  NpnBlock ansi(r.text);
  if (MultiByteToWideChar(CP_ACP, 0, ansi.get(), -1, nullptr, 0) <= 0) return kConvertError;
  int units = 0;
  WideBlock wide = wideOf(CP_ACP, ansi.get(), -1, units);
  if (!wide) return kMemoryError;
  return setWideResult(wide.get(), -1, result);
}

bool isResultCode(uint8_t code) {
  return code == SIG_INT || code == SIG_DOUBLE || isText(code) || code == SIG_BOOL || code == SIG_VARIANT ||
         code == SIG_OBJECT;
}

// What a handler of a Void method handed back anyway.
void discard(NativeResult& r) {
  NPN_MemFree(r.text);
  SysFreeString(r.bstr);
  NPN_ReleaseObject(r.object);
  NPN_ReleaseVariantValue(&r.variant);
}

// The handler's result as the script's; the error text when a text does not convert.
const char* setResult(uint8_t code, NativeResult& r, NPVariant* result) {
  result->type = NPVariantType_Void;
  result->value.objectValue = nullptr;
  if (!isResultCode(code)) {
    discard(r);
    return nullptr;
  }
  switch (r.kind) {
    case NativeResult::Kind::None:
      if (isText(code) || code == SIG_OBJECT) result->type = NPVariantType_Null;
      return nullptr;
    case NativeResult::Kind::Int:
      if (code == SIG_BOOL) {
        result->type = NPVariantType_Bool;
        result->value.boolValue = r.number != 0;
        return nullptr;
      }
      result->type = NPVariantType_Int32;
      result->value.intValue = r.number;
      return nullptr;
    case NativeResult::Kind::Double:
      result->type = NPVariantType_Double;
      result->value.doubleValue = r.real;
      return nullptr;
    case NativeResult::Kind::Utf8:
      if (r.text == nullptr) {
        result->type = NPVariantType_Null;
        return nullptr;
      }
      setString(result, r.text, std::strlen(r.text));
      return nullptr;
    case NativeResult::Kind::Bstr:
    case NativeResult::Kind::Acp:
      if (r.text == nullptr && r.bstr == nullptr) {
        result->type = NPVariantType_Null;
        return nullptr;
      }
      return convertTextResult(r, result);
    case NativeResult::Kind::Object:
      result->type = r.object != nullptr ? NPVariantType_Object : NPVariantType_Null;
      result->value.objectValue = r.object;
      return nullptr;
    case NativeResult::Kind::Variant:
      *result = r.variant;
      return nullptr;
  }
  return nullptr;
}

bool fail(CPluginScriptObject* obj, const char* text) {
  NPN_SetException(obj, text);
  return false;
}

}  // namespace

BSTR NativeArgs::bstr(size_t i) const {
  const NativeArg* arg = at(i);
  return arg != nullptr && arg->kind == NativeArg::Kind::Bstr ? arg->bstr : nullptr;
}

int32_t NativeArgs::number(size_t i) const {
  const NativeArg* arg = at(i);
  if (arg == nullptr) return 0;
  switch (arg->kind) {
    case NativeArg::Kind::Int:
      return arg->number;
    case NativeArg::Kind::Flag:
      return arg->number & 0xFF;
    case NativeArg::Kind::Double:
    case NativeArg::Kind::Utf8:
    case NativeArg::Kind::Bstr:
    case NativeArg::Kind::Acp:
    case NativeArg::Kind::Bytes:
    case NativeArg::Kind::Object:
    case NativeArg::Kind::Variant:
      return 0;
  }
  return 0;
}

int32_t intOfDouble(double value) {
  // The exclusive bounds keep every value whose truncation fits, and refuse NaN.
  if (!(value > -2147483649.0 && value < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t intOfText(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated as a negative number, which reaches INT32_MIN without overflow.
  int64_t value = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 - (text[i] - '0');
    if (value < INT32_MIN) return negative ? INT32_MIN : INT32_MAX;
  }
  if (negative) return static_cast<int32_t>(value);
  return value < -int64_t{INT32_MAX} ? INT32_MAX : static_cast<int32_t>(-value);
}

bool InvokeBySignature(CPluginScriptObject* obj, ScriptHandler handler, const char* signature,
                       const NPVariant* args, uint32_t argCount, NPVariant* result, BytesArgs bytesArgs) {
  if (obj == nullptr || handler == nullptr || result == nullptr) return fail(obj, kBadObject);
  const auto* codes = reinterpret_cast<const uint8_t*>(signature != nullptr ? signature : "");
  if (args == nullptr) argCount = 0;
  Temporaries temps;
  NativeArgs native;
  for (size_t i = 0; i < kMaxScriptArgs && codes[0] != 0 && codes[i + 1] != 0; ++i) {
    const uint8_t code = codes[i + 1];
    const bool asBytes = wantsBytes(bytesArgs, i);
    NativeArg arg = missingArg(code, asBytes);
    if (i < argCount) {
      if (const char* failure = convertArg(code, asBytes, args[i], temps, arg)) return fail(obj, failure);
    }
    native.push(arg);
  }
  NativeResult returned = (obj->*handler)(native);
  temps.release();
  if (const char* failure = setResult(codes[0], returned, result)) return fail(obj, failure);
  return true;
}

}  // namespace plugin::np
