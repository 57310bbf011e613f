// The plug-in element's scriptable object: its class, the object record around a control
// made in process, and the list of scripting methods with their signature texts. Every
// method runs the body of the control's method of the same name under the control's page
// check, so a page sees on this road what it sees through COM; only the argument and result
// forms differ (a text that the body reads as UTF-8 reaches it as the page's own bytes).
#pragma once

#include <type_traits>
#include <utility>

#include "arg_readers.h"
#include "platform/npapi.h"
#include "ptq_acx_ctrl.h"
#include "script_marshal.h"

namespace plugin::np {

// One scripting member, a static record of the library chained from the member list.
struct ScriptMember {
  bool isMethod;
  NPIdentifier identifier;  // of name, asked of the browser when the list is built
  const char* name;
  const char* signature;  // result code, then one code per argument
  ScriptHandler handler;
  BytesArgs bytesArgs;  // the texts that the handler takes as the page's bytes
  void* remover;  // not used by methods
  ScriptMember* next;
};

class CPluginScriptObject : public NPObject {
 public:
  NPP npp = nullptr;
  NPIdentifier* hiddenNames = nullptr;    // none in this program
  ScriptMember* defaultMember = nullptr;  // none in this program
  // The control made for this object; the object holds one reference to it.
  CPtqAcxCtrl* control = nullptr;

  // The handler of a method: its body with the converted arguments, under the control.
  template <auto Body>
  NativeResult run(const NativeArgs& args);
};

// The class (structure version 3) that NPN_CreateObject makes the object with.
NPClass* scriptableClass();

// The head of the member list: the most recently inserted member first. Empty until the
// first object is allocated.
const ScriptMember* scriptMembers();
// Registers every scripting method whose identifier is not yet in the list, at its front.
void BuildScriptMembers();

// ---- the handler ---------------------------------------------------------------------------

NativeResult resultOfVariant(VARIANT& ret);

template <class P>
P controlArg(const NativeArgs& args, size_t i, VARIANT* ret);
template <>
inline BSTR controlArg<BSTR>(const NativeArgs& args, size_t i, VARIANT*) {
  return args.bstr(i);
}
template <>
inline Utf8Arg controlArg<Utf8Arg>(const NativeArgs& args, size_t i, VARIANT*) {
  const NativeArg* arg = args.at(i);
  if (arg != nullptr && arg->kind == NativeArg::Kind::Bytes) return Utf8Arg::ofBytes(arg->text, arg->length);
  return Utf8Arg(args.bstr(i));
}
template <>
inline LONG controlArg<LONG>(const NativeArgs& args, size_t i, VARIANT*) {
  return args.number(i);
}
template <>
inline VARIANT* controlArg<VARIANT*>(const NativeArgs&, size_t, VARIANT* ret) {
  return ret;
}

template <class... P, size_t... I>
void callBodyAt(void (*body)(P...), const NativeArgs& args, VARIANT* ret, std::index_sequence<I...>) {
  body(controlArg<P>(args, I, ret)...);
}

// The body's parameters in order: argument i for the i-th, ret for its VARIANT*.
template <class... P>
void callBody(void (*body)(P...), const NativeArgs& args, VARIANT* ret) {
  callBodyAt(body, args, ret, std::index_sequence_for<P...>{});
}

// The arguments that a body takes as a Utf8Arg: bit i for its i-th parameter.
template <class... P>
constexpr BytesArgs bytesArgsOf(void (*)(P...)) {
  BytesArgs bits = 0;
  BytesArgs bit = 1;
  ((bits |= std::is_same_v<P, Utf8Arg> ? bit : 0, bit <<= 1), ...);
  return bits;
}

template <auto Body>
NativeResult CPluginScriptObject::run(const NativeArgs& args) {
  VARIANT ret;
  VariantInit(&ret);
  if (control == nullptr) return {};
  control->guarded(&ret, [&] { callBody(Body, args, &ret); });
  return resultOfVariant(ret);
}

}  // namespace plugin::np
