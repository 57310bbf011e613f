// The plug-in element's scriptable object: its class, the object record around a control
// made in process, and the list of scripting methods with their signature texts. Every
// method runs the control's method of the same name, so a page sees on this road what it
// sees through COM; only the argument and result forms differ.
#pragma once

#include <utility>

#include "platform/npapi.h"
#include "ptq_acx_ctrl_iface.h"
#include "script_marshal.h"

namespace plugin::np {

// One scripting member, a static record of the library chained from the member list.
struct ScriptMember {
  bool isMethod;
  NPIdentifier identifier;  // of name, asked of the browser when the list is built
  const char* name;
  const char* signature;  // result code, then one code per argument
  ScriptHandler handler;
  void* remover;  // not used by methods
  ScriptMember* next;
};

class CPluginScriptObject : public NPObject {
 public:
  NPP npp = nullptr;
  NPIdentifier* hiddenNames = nullptr;    // none in this program
  ScriptMember* defaultMember = nullptr;  // none in this program
  // The control made for this object; the object holds one reference to it.
  IPtqAcxCtrl* control = nullptr;

  // The handler of a method: the control's method with the converted arguments.
  template <auto Method>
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
inline LONG controlArg<LONG>(const NativeArgs& args, size_t i, VARIANT*) {
  return args.number(i);
}
template <>
inline VARIANT* controlArg<VARIANT*>(const NativeArgs&, size_t, VARIANT* ret) {
  return ret;
}

template <class... P, size_t... I>
void callControlAt(IPtqAcxCtrl* control, HRESULT (IPtqAcxCtrl::*method)(P...), const NativeArgs& args, VARIANT* ret,
                   std::index_sequence<I...>) {
  (control->*method)(controlArg<P>(args, I, ret)...);
}

// The method's parameters in order: argument i for the i-th, ret for its VARIANT*.
template <class... P>
void callControl(IPtqAcxCtrl* control, HRESULT (IPtqAcxCtrl::*method)(P...), const NativeArgs& args, VARIANT* ret) {
  callControlAt(control, method, args, ret, std::index_sequence_for<P...>{});
}

template <auto Method>
NativeResult CPluginScriptObject::run(const NativeArgs& args) {
  VARIANT ret;
  VariantInit(&ret);
  if (control == nullptr) return {};
  callControl(control, Method, args, &ret);
  return resultOfVariant(ret);
}

}  // namespace plugin::np
