// The marshaller between a script call's NPVariant arguments and a handler's native ones.
// A method's signature text names the result's code first, then one code per argument (at
// most kMaxScriptArgs are read). Each argument is checked and converted before anything
// runs; a refused argument ends the call with an exception and runs nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/npapi.h"
#include "platform/oleauto.h"

namespace plugin::np {

enum SignatureCode : uint8_t {
  SIG_INT = 1,
  SIG_DOUBLE = 2,
  SIG_UTF8 = 3,
  SIG_BSTR = 4,
  SIG_ACP = 5,
  SIG_BOOL = 6,
  SIG_VARIANT = 16,
  SIG_OBJECT = 32,
};

inline constexpr size_t kMaxScriptArgs = 16;

// The text arguments (SIG_BSTR) that a handler takes as the script's own UTF-8 bytes instead
// of a BSTR: bit i for argument i. A page sees no difference: such a text is checked as a
// BSTR's is and refused alike.
using BytesArgs = uint16_t;
static_assert(kMaxScriptArgs <= sizeof(BytesArgs) * 8);

// The script-visible failure texts.
inline constexpr char kBadObject[] = "BAD Object or method!";
inline constexpr char kBadArgument[] = "Bad Argument type!";
inline constexpr char kMemoryError[] = "Memory Error!";
inline constexpr char kConvertError[] = "Convert Error!";
inline constexpr char kMemoryOut[] = "Memory out!";

// One converted argument, tagged with what it holds. Texts are borrowed from the
// marshaller, which frees them after the handler returned.
struct NativeArg {
  enum class Kind : uint8_t { Int, Flag, Double, Utf8, Bstr, Acp, Bytes, Object, Variant };
  Kind kind = Kind::Int;
  int32_t number = 0;  // Int and Flag (a SIG_BOOL argument)
  double real = 0;
  // Utf8 and Acp: zero-terminated. Bytes: the script's string itself, length bytes of UTF-8,
  // not terminated and valid until the call returns. None for null.
  const char* text = nullptr;
  size_t length = 0;
  BSTR bstr = nullptr;  // every unit of the script's text, zero units included
  NPObject* object = nullptr;
  NPVariant variant{};  // by value, not owned
};

class NativeArgs {
 public:
  void push(const NativeArg& arg) { items_[count_++] = arg; }
  size_t size() const { return count_; }
  // The argument at i, or none when the signature had no code there.
  const NativeArg* at(size_t i) const { return i < count_ ? &items_[i] : nullptr; }
  BSTR bstr(size_t i) const;
  // A number as the control's LONG: a flag passes only its low 8 bits.
  int32_t number(size_t i) const;

 private:
  std::array<NativeArg, kMaxScriptArgs> items_{};
  size_t count_ = 0;
};

// What a handler hands back; the marshaller owns its text, BSTR or object reference from then on.
struct NativeResult {
  enum class Kind : uint8_t { None, Int, Double, Utf8, Bstr, Acp, Object, Variant };
  Kind kind = Kind::None;
  int32_t number = 0;
  double real = 0;
  char* text = nullptr;  // Utf8 and Acp: NPN_MemAlloc memory
  BSTR bstr = nullptr;
  NPObject* object = nullptr;
  NPVariant variant{};
};

class CPluginScriptObject;
using ScriptHandler = NativeResult (CPluginScriptObject::*)(const NativeArgs& args);

// A double as a 32-bit integer, truncated toward zero; NaN, the infinities and values
// outside the 32-bit range give INT32_MIN.
[[nodiscard]] int32_t intOfDouble(double value);
// The leading decimal integer of text (blanks, a sign, digits up to the first other
// character; 0 when there is none), saturating at the 32-bit limits; reads no further than
// length.
[[nodiscard]] int32_t intOfText(const char* text, size_t length);

// Converts args by signature (the texts that bytesArgs names are checked, not converted),
// calls handler on obj and turns its result into *result. False, with an exception set on
// obj, when obj or handler is missing, an argument is refused, memory runs out or the result
// does not convert.
[[nodiscard]] bool InvokeBySignature(CPluginScriptObject* obj, ScriptHandler handler, const char* signature,
                                     const NPVariant* args, uint32_t argCount, NPVariant* result,
                                     BytesArgs bytesArgs = 0);

}  // namespace plugin::np
