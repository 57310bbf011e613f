#include "script_object.h"

#include <new>

#include "npn_gates.h"
#include "page_site.h"
#include "ptq_acx_ctrl.h"

namespace plugin::np {
namespace {

// Result code, then argument codes: 1 int, 4 text, 6 flag.
#define SCRIPT_METHOD(name, codes) \
  { false, nullptr, #name, codes, &CPluginScriptObject::run<&IPtqAcxCtrl::name>, nullptr, nullptr }

// In registration order; Vyr_SetLog is registered twice and listed once.
ScriptMember g_registrations[] = {
    SCRIPT_METHOD(Vyr_GetLastError, "\x01"),
    SCRIPT_METHOD(Vyr_GetCspLastError, "\x01"),
    SCRIPT_METHOD(Vyr_CreateHashData, "\x04\x04"),
    SCRIPT_METHOD(Vyr_P7_Sign, "\x01\x04\x06"),
    SCRIPT_METHOD(Vyr_GetSignData, "\x04"),
    SCRIPT_METHOD(Vyr_P7_GetOriData, "\x04\x04"),
    SCRIPT_METHOD(Vyr_P7_GetCert, "\x04\x04"),
    SCRIPT_METHOD(Vyr_SelectCertByDn, "\x04\x04\x04"),
    SCRIPT_METHOD(Vyr_SelectCertBySn, "\x04\x04"),
    SCRIPT_METHOD(Vyr_Sign, "\x01\x04"),
    SCRIPT_METHOD(Vyr_CreatHash, "\x04\x04"),
    SCRIPT_METHOD(Vyr_GetSignCert, "\x04"),
    SCRIPT_METHOD(Vyr_GetCertSubject, "\x04\x04"),
    SCRIPT_METHOD(Vyr_GetCertSubjectInfo, "\x04\x04\x04"),
    SCRIPT_METHOD(Vyr_GetSerialNumber, "\x04\x04"),
    SCRIPT_METHOD(Vyr_GetVersion, "\x04"),
    SCRIPT_METHOD(Vyr_SelectCertByCspProvider, "\x01\x04"),
    SCRIPT_METHOD(Vyr_SetAlgType, "\x01\x01"),
    SCRIPT_METHOD(Vyr_FileHashSign, "\x01\x04"),
    SCRIPT_METHOD(Vyr_P7_FileHashSign, "\x01\x04"),
    SCRIPT_METHOD(Vyr_SelectSM2CertBySn, "\x04\x04"),
    SCRIPT_METHOD(Vyr_SelectSM2CertByDn, "\x04\x04\x04"),
    SCRIPT_METHOD(Vyr_SelectRSACertBySn, "\x04\x04"),
    SCRIPT_METHOD(Vyr_SelectRSACertByDn, "\x04\x04\x04"),
    SCRIPT_METHOD(Vyr_P7_SM2_Sign, "\x01\x04\x06"),
    SCRIPT_METHOD(Vyr_P7_RSA_Sign, "\x01\x04\x06"),
    SCRIPT_METHOD(Vyr_SM2_Sign, "\x01\x04"),
    SCRIPT_METHOD(Vyr_RSA_Sign, "\x01\x04"),
    SCRIPT_METHOD(Vyr_Clean, "\x01"),
    SCRIPT_METHOD(Vyr_Init, "\x01"),
    SCRIPT_METHOD(Vyr_CreatHashEx, "\x04\x04\x04"),
    SCRIPT_METHOD(Vyr_FileHashSignEx, "\x01\x04\x04"),
    SCRIPT_METHOD(Vyr_P7_FileHashSignEx, "\x01\x04\x04"),
    SCRIPT_METHOD(Vyr_SetLog, "\x01\x04\x01"),
    SCRIPT_METHOD(Vyr_SetLog, "\x01\x04\x01"),
    SCRIPT_METHOD(Vyr_FileSign, "\x01\x04"),
    SCRIPT_METHOD(Vyr_SelectKeyByName, "\x04\x04"),
    SCRIPT_METHOD(Vyr_P7_FileSign, "\x01\x04\x06"),
    SCRIPT_METHOD(Vyr_SelectRSACertByRdn, "\x04\x04\x04"),
    SCRIPT_METHOD(Vyr_SelectCertByRdn, "\x04\x04\x04"),
    SCRIPT_METHOD(Vyr_SelectSM2CertByRdn, "\x04\x04\x04"),
    SCRIPT_METHOD(Vyr_ListCSP, "\x04"),
    SCRIPT_METHOD(Vyr_Sign_Hash, "\x01\x04\x01\x04\x04"),
    SCRIPT_METHOD(Vyr_P7_Sign_Hash, "\x01\x04\x01\x04\x04"),
    SCRIPT_METHOD(Vyr_Set_oriData_Type, "\x01\x01"),
    SCRIPT_METHOD(Vyr_P7_Verify, "\x01\x04\x04\x01"),
    SCRIPT_METHOD(Vyr_Verify, "\x01\x04\x04\x04"),
};
#undef SCRIPT_METHOD

ScriptMember* g_scriptMembers = nullptr;

CPluginScriptObject* self(NPObject* obj) { return static_cast<CPluginScriptObject*>(obj); }

const ScriptMember* findMethod(NPIdentifier name) {
  for (const ScriptMember* m = g_scriptMembers; m != nullptr; m = m->next)
    if (m->isMethod && m->identifier == name) return m;
  return nullptr;
}

bool isListed(const ScriptMember& record) {
  for (const ScriptMember* m = g_scriptMembers; m != nullptr; m = m->next)
    if (m == &record || m->identifier == record.identifier) return true;
  return false;
}

NPObject* allocateObject(NPP npp, NPClass*) {
  CPtqAcxCtrl* control = CPtqAcxCtrl::createInstance();
  if (control == nullptr) return nullptr;
  control->AddRef();
  auto* obj = new (std::nothrow) CPluginScriptObject;
  if (obj == nullptr) {
    control->Release();
    return nullptr;
  }
  if (g_scriptMembers == nullptr) BuildScriptMembers();
  // Without a site the control refuses every call, as for a page off the allow-list.
  if (IUnknown* site = makePageSite(npp)) {
    control->SetSite(site);
    site->Release();
  }
  obj->control = control;
  obj->npp = npp;
  return obj;
}

void deallocateObject(NPObject* obj) {
  CPluginScriptObject* object = self(obj);
  NPN_MemFree(object->hiddenNames);
  if (object->control != nullptr) object->control->Release();
  delete object;
}

void invalidateObject(NPObject*) {}

bool hasMethod(NPObject*, NPIdentifier name) { return findMethod(name) != nullptr; }

bool invokeMethod(NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) {
  const ScriptMember* member = findMethod(name);
  if (member == nullptr) return false;
  return InvokeBySignature(self(obj), member->handler, member->signature, args, argCount, result);
}

bool invokeDefault(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }
bool hasProperty(NPObject*, NPIdentifier) { return false; }
bool getProperty(NPObject*, NPIdentifier, NPVariant*) { return false; }
bool setProperty(NPObject*, NPIdentifier, const NPVariant*) { return false; }
bool removeProperty(NPObject*, NPIdentifier) { return true; }
bool construct(NPObject*, const NPVariant*, uint32_t, NPVariant*) { return false; }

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

NPClass g_scriptableClass = {
    NP_CLASS_STRUCT_VERSION, allocateObject, deallocateObject, invalidateObject, hasMethod,
    invokeMethod,           invokeDefault,  hasProperty,      getProperty,      setProperty,
    removeProperty,         enumerateMembers, construct,
};

}  // namespace

NativeResult resultOfVariant(VARIANT& ret) {
  NativeResult result;
  switch (ret.vt) {
    case VT_I4:
      result.kind = NativeResult::Kind::Int;
      result.number = ret.lVal;
      return result;
    case VT_BSTR:
      result.kind = NativeResult::Kind::Bstr;
      result.bstr = ret.bstrVal;  // taken: the marshaller frees it
      return result;
    default:
      VariantClear(&ret);
      return result;
  }
}

NPClass* scriptableClass() { return &g_scriptableClass; }

const ScriptMember* scriptMembers() { return g_scriptMembers; }

void BuildScriptMembers() {
  for (ScriptMember& record : g_registrations) {
    // A record already listed keeps its link: resetting it would cut the list.
    if (isListed(record)) continue;
    record.isMethod = true;
    record.identifier = NPN_GetStringIdentifier(record.name);
    if (isListed(record)) continue;
    record.next = g_scriptMembers;
    g_scriptMembers = &record;
  }
}

}  // namespace plugin::np
