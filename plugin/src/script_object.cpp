/*
 * Gives the plug-in element its scriptable object. Each method row that scripts can call becomes a
 * signature constant and a static member record, kept in place order. The first object allocated
 * links those records into one list, newest first, with an identifier from the browser. Every
 * later name lookup walks that list. invokeMethod finds a name's record and passes its handler,
 * signature and byte-text mask to InvokeBySignature. The handler runs the control's method body,
 * and resultOfVariant turns the control's VARIANT into the result the marshaller converts back.
 */
#include "script_object.h"

#include <array>
#include <new>

#include "control_methods.h"
#include "npn_gates.h"
#include "page_site.h"
#include "ptq_acx_ctrl.h"

namespace plugin::np {
namespace {

// Each scripting method's signature: its result code, then its parameters' codes (1 number,
// 4 text, 6 flag), from its row of the method list. A ComOnly row has none, so naming it
// below does not compile.
#define ACX_SIGNATURE(name, dispid, script, params) ACX_SIGNATURE_##script(name, params)
// The leading byte is the result's signature code: SIG_INT here and SIG_BSTR on the Text line
// below. ACX_CODES then appends one code per parameter.
#define ACX_SIGNATURE_Number(name, params) constexpr char kSignature_##name[] = "\x01" ACX_CODES(params);
#define ACX_SIGNATURE_Text(name, params) constexpr char kSignature_##name[] = "\x04" ACX_CODES(params);
#define ACX_SIGNATURE_ComOnly(name, params)
PTQ_ACX_CTRL_METHODS(ACX_SIGNATURE)
#undef ACX_SIGNATURE
#undef ACX_SIGNATURE_Number
#undef ACX_SIGNATURE_Text
#undef ACX_SIGNATURE_ComOnly

// The scripting methods in their places of the method list: the registration order, which
// the browser's member list shows newest first.
struct Registration {
  int place;
  ScriptMember member;
};

// Only Number and Text rows yield a record. ComOnly and NoControl rows expand to nothing, so the
// array holds only methods that scripts can call.
#define ACX_REGISTRATION(X, name, dispid, script, params, npPlace, ...) ACX_REGISTRATION_##script(name, npPlace)
#define ACX_REGISTRATION_Number(name, place) ACX_REGISTER(name, place)
#define ACX_REGISTRATION_Text(name, place) ACX_REGISTER(name, place)
#define ACX_REGISTRATION_ComOnly(name, place)
#define ACX_REGISTRATION_NoControl(name, place)
// A record starts with isMethod false and no identifier or link; BuildScriptMembers fills these
// in. bytesArgs is derived from which of the body's parameters are Utf8Arg.
#define ACX_REGISTER(name, place)                                                                              \
  Registration{place,                                                                                          \
               {false, nullptr, #name, kSignature_##name, &CPluginScriptObject::run<&methods::name>,          \
                bytesArgsOf(&methods::name), nullptr, nullptr}},

// kRegistrations is fixed at compile time in place order, which is the order BuildScriptMembers
// inserts records.
constexpr auto kRegistrations = api::inPlaceOrder(std::array{VYR_METHODS(ACX_REGISTRATION, )});

// The records the member list links; the browser keeps pointers into them.
auto g_registrations = kRegistrations;

#undef ACX_REGISTRATION
#undef ACX_REGISTRATION_Number
#undef ACX_REGISTRATION_Text
#undef ACX_REGISTRATION_ComOnly
#undef ACX_REGISTRATION_NoControl
#undef ACX_REGISTER

// Head of the member list; it stays null until allocateObject first calls BuildScriptMembers.
ScriptMember* g_scriptMembers = nullptr;

CPluginScriptObject* self(NPObject* obj) { return static_cast<CPluginScriptObject*>(obj); }

// Linear walk of the list. Only records marked as methods match, and an unknown name gives null.
const ScriptMember* findMethod(NPIdentifier name) {
  for (const ScriptMember* m = g_scriptMembers; m != nullptr; m = m->next)
    if (m->isMethod && m->identifier == name) return m;
  return nullptr;
}

// Matches either the same record or any record with the same identifier, so no identifier is
// linked twice.
bool isListed(const ScriptMember& record) {
  for (const ScriptMember* m = g_scriptMembers; m != nullptr; m = m->next)
    if (m == &record || m->identifier == record.identifier) return true;
  return false;
}

// The object keeps the AddRef taken here. If allocating the object fails, that reference is
// released and null is returned.
NPObject* allocateObject(NPP npp, NPClass*) {
  CPtqAcxCtrl* control = CPtqAcxCtrl::createInstance();
  if (control == nullptr) return nullptr;
  control->AddRef();
  auto* obj = new (std::nothrow) CPluginScriptObject;
  if (obj == nullptr) {
    control->Release();
    return nullptr;
  }
  // The list is built on the first allocation, when the browser can hand out string identifiers.
  if (g_scriptMembers == nullptr) BuildScriptMembers();
  // Without a site the control refuses every call, as for a page off the allow-list.
  if (IUnknown* site = makePageSite(npp)) {
    control->SetSite(site);
    // The reference from makePageSite is dropped once it has been handed to SetSite.
    site->Release();
  }
  obj->control = control;
  obj->npp = npp;
  return obj;
}

// Undoes allocateObject: drops the one control reference the object holds, then deletes the
// record.
void deallocateObject(NPObject* obj) {
  CPluginScriptObject* object = self(obj);
  NPN_MemFree(object->hiddenNames);
  if (object->control != nullptr) object->control->Release();
  delete object;
}

void invalidateObject(NPObject*) {}

bool hasMethod(NPObject*, NPIdentifier name) { return findMethod(name) != nullptr; }

// An unknown name returns false without setting an exception; otherwise the marshaller converts,
// calls and sets any exception.
bool invokeMethod(NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) {
  const ScriptMember* member = findMethod(name);
  if (member == nullptr) return false;
  return InvokeBySignature(self(obj), member->handler, member->signature, args, argCount, result, member->bytesArgs);
}

// The object has no default call, no properties and no constructor. removeProperty alone reports
// success.
bool invokeDefault(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }
bool hasProperty(NPObject*, NPIdentifier) { return false; }
bool getProperty(NPObject*, NPIdentifier, NPVariant*) { return false; }
bool setProperty(NPObject*, NPIdentifier, const NPVariant*) { return false; }
bool removeProperty(NPObject*, NPIdentifier) { return true; }
bool construct(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }

// Two passes over the list: count, then copy. With three members, 3 * sizeof(NPIdentifier) bytes
// are allocated and filled head first.
bool enumerateMembers(NPObject* obj, NPIdentifier** identifiers, uint32_t* count) {
  if (identifiers == nullptr || count == nullptr) return false;
  uint32_t n = 0;
  for (const ScriptMember* m = g_scriptMembers; m != nullptr; m = m->next) ++n;
  auto* list = static_cast<NPIdentifier*>(NPN_MemAlloc(static_cast<uint32_t>(n * sizeof(NPIdentifier))));
  if (list == nullptr) {
    NPN_SetException(obj, kMemoryOut);
    return false;
  }
  uint32_t i = 0;
  for (const ScriptMember* m = g_scriptMembers; m != nullptr; m = m->next) list[i++] = m->identifier;
  *identifiers = list;
  *count = n;
  return true;
}

// Callbacks in the NPClass field order, with enumerate ahead of construct.
NPClass g_scriptableClass = {
    NP_CLASS_STRUCT_VERSION, allocateObject, deallocateObject, invalidateObject, hasMethod,
    invokeMethod,           invokeDefault,  hasProperty,      getProperty,      setProperty,
    removeProperty,         enumerateMembers, construct,
};

}  // namespace

// Only VT_I4 and VT_BSTR carry a value. Any other type is cleared and comes back as Kind::None.
NativeResult resultOfVariant(VARIANT& ret) {
  NativeResult result;
  switch (ret.vt) {
    case VT_I4:
      result.kind = NativeResult::Kind::Int;
      result.number = ret.lVal;
      return result;
    case VT_BSTR:
      result.kind = NativeResult::Kind::Bstr;
      // The VARIANT is not cleared, so the string's ownership passes to the result rather than
      // being freed twice.
      result.bstr = ret.bstrVal;  // taken: the marshaller frees it
      return result;
    default:
      VariantClear(&ret);
      return result;
  }
}

NPClass* scriptableClass() { return &g_scriptableClass; }

const ScriptMember* scriptMembers() { return g_scriptMembers; }

// Each record goes to the front, so after the pass the last record in place order heads the list.
void BuildScriptMembers() {
  for (Registration& registration : g_registrations) {
    ScriptMember& record = registration.member;
    // A record already listed keeps its link: resetting it would cut the list.
    if (isListed(record)) continue;
    record.isMethod = true;
    record.identifier = NPN_GetStringIdentifier(record.name);
    // Checked again once the identifier is known, to catch a different record already listed under
    // the same identifier.
    if (isListed(record)) continue;
    record.next = g_scriptMembers;
    g_scriptMembers = &record;
  }
}

}  // namespace plugin::np
