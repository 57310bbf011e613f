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

// A zero-terminated multi-byte text in code page cp as zero-terminated UTF-16 in browser memory.
WideBlock wideOf(UINT cp, const char* text, DWORD flags = 0) {
  const int count = MultiByteToWideChar(cp, flags, text, -1, nullptr, 0);
  if (count <= 0 || static_cast<size_t>(count) + 1 > UINT32_MAX / sizeof(char16_t)) return nullptr;
  WideBlock wide(static_cast<char16_t*>(NPN_MemAlloc(static_cast<uint32_t>((count + 1) * sizeof(char16_t)))));
  if (!wide) return nullptr;
  if (MultiByteToWideChar(cp, flags, text, -1, wide.get(), count) != count) return nullptr;
  wide.get()[count] = u'\0';
  return wide;
}

// A zero-terminated UTF-16 text in code page cp, zero-terminated in browser memory.
NpnBlock multiByteOf(UINT cp, const char16_t* wide) {
  const int count = WideCharToMultiByte(cp, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (count <= 0 || static_cast<size_t>(count) + 1 > UINT32_MAX) return nullptr;
  NpnBlock text(static_cast<char*>(NPN_MemAlloc(static_cast<uint32_t>(count + 1))));
  if (!text) return nullptr;
  if (WideCharToMultiByte(cp, 0, wide, -1, text.get(), count, nullptr, nullptr) != count) return nullptr;
  text.get()[count] = '\0';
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
NativeArg missingArg(uint8_t code) {
  NativeArg arg;
  arg.kind = kindOf(code);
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

// A text argument; the error text when it cannot be made.
const char* convertText(uint8_t code, const NPVariant& v, Temporaries& temps, NativeArg& arg) {
  if (v.type == NPVariantType_Null) return nullptr;
  NpnBlock copy = npnCopy(textOf(v));
  if (!copy) return kMemoryError;
  if (code == SIG_UTF8) {
    arg.text = temps.keep(std::move(copy));
    return nullptr;
  }
  // A page's bytes that are not UTF-8 are refused, never replaced: a page signs only what it sent.
  WideBlock wide = wideOf(CP_UTF8, copy.get(), MB_ERR_INVALID_CHARS);
  if (!wide) return kMemoryError;
  copy.reset();
  if (code == SIG_BSTR) {
    BSTR bstr = SysAllocString(wide.get());
    if (bstr == nullptr) return kMemoryError;
    arg.bstr = temps.keep(bstr);
    return nullptr;
  }
  NpnBlock ansi = multiByteOf(CP_ACP, wide.get());
  if (!ansi) return kMemoryError;
  arg.text = temps.keep(std::move(ansi));
  return nullptr;
}

// Checks and converts one argument; the error text when it is refused.
const char* convertArg(uint8_t code, const NPVariant& v, Temporaries& temps, NativeArg& arg) {
  if (!accepts(code, v.type)) return kBadArgument;
  arg = missingArg(code);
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

void setString(NPVariant* result, char* utf8) {
  result->type = NPVariantType_String;
  result->value.stringValue = {utf8, static_cast<uint32_t>(std::strlen(utf8))};
}

// A returned wide text (BSTR or browser memory) as the String result; the error text when
// it does not convert. The wide text is freed either way.
const char* setWideResult(const char16_t* wide, NPVariant* result) {
  NpnBlock utf8 = multiByteOf(CP_UTF8, wide);
  if (!utf8) return kMemoryError;
  setString(result, utf8.release());
  return nullptr;
}

// The result text the handler returned, as UTF-8 for the browser to own.
const char* convertTextResult(NativeResult& r, NPVariant* result) {
  if (r.kind == NativeResult::Kind::Bstr) {
    const char* failure = setWideResult(r.bstr, result);
    SysFreeString(r.bstr);
    return failure;
  }
  NpnBlock ansi(r.text);
  if (MultiByteToWideChar(CP_ACP, 0, ansi.get(), -1, nullptr, 0) <= 0) return kConvertError;
  WideBlock wide = wideOf(CP_ACP, ansi.get());
  if (!wide) return kMemoryError;
  return setWideResult(wide.get(), result);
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
      setString(result, r.text);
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
                       const NPVariant* args, uint32_t argCount, NPVariant* result) {
  if (obj == nullptr || handler == nullptr || result == nullptr) return fail(obj, kBadObject);
  const auto* codes = reinterpret_cast<const uint8_t*>(signature != nullptr ? signature : "");
  if (args == nullptr) argCount = 0;
  Temporaries temps;
  NativeArgs native;
  for (size_t i = 0; i < kMaxScriptArgs && codes[0] != 0 && codes[i + 1] != 0; ++i) {
    const uint8_t code = codes[i + 1];
    NativeArg arg = missingArg(code);
    if (i < argCount) {
      if (const char* failure = convertArg(code, args[i], temps, arg)) return fail(obj, failure);
    }
    native.push(arg);
  }
  NativeResult returned = (obj->*handler)(native);
  temps.release();
  if (const char* failure = setResult(codes[0], returned, result)) return fail(obj, failure);
  return true;
}

}  // namespace plugin::np
