/*
 * Implements the NPAPI instance callbacks for a plug-in whose only service is a scriptable object.
 * NPP_New allocates a CPluginInstance and stores it in the browser's pdata. NPP_GetValue creates
 * the scriptable object lazily and hands out retained references, and NPP_Destroy releases the
 * instance's own reference and frees the record. The stream, print and event callbacks accept and
 * discard everything, and fillEntryPoints is what hands these functions to the browser.
 */
#include "plugin_instance.h"

#include <cstring>
#include <new>

#include "npn_gates.h"
#include "script_object.h"

namespace plugin::np {
namespace {

constexpr char kPluginName[] = "ZEDOZEDADAZOvezaro";
constexpr char kPluginDescription[] = "VELMO MIRRAL Plugins v1.0";
// Reported by NPP_WriteReady so the browser may push data freely; NPP_Write then claims every byte
// and keeps none.
constexpr int32_t kAnyAmount = 0x0FFFFFFF;

CPluginInstance* instanceOf(NPP instance) { return static_cast<CPluginInstance*>(instance->pdata); }

void copyUserAgent(CPluginInstance& self) {
  const char* agent = NPN_UserAgent(self.instance);
  if (agent == nullptr) return;
  // Bounded at 127: a 200-byte agent keeps its first 127 bytes, and the terminator goes at index
  // 127.
  const size_t n = strnlen(agent, sizeof(self.userAgent) - 1);
  std::memcpy(self.userAgent, agent, n);
  self.userAgent[n] = '\0';
}

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t, char*[], char*[], NPSavedData*) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  auto* self = new (std::nothrow) CPluginInstance;
  if (self == nullptr) return NPERR_OUT_OF_MEMORY_ERROR;
  self->instance = instance;
  copyUserAgent(*self);
  // pdata is set only once the record is complete, so the other callbacks see either null or a
  // full instance.
  instance->pdata = self;
  return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  CPluginInstance* self = instanceOf(instance);
  // An instance whose NPP_New never stored a record has nothing to free.
  if (self == nullptr) return NPERR_NO_ERROR;
  self->initialised = false;
  // Drops only the instance's creation reference; references retained for the browser remain the
  // browser's to release.
  if (self->scriptableObject != nullptr) NPN_ReleaseObject(self->scriptableObject);
  delete self;
  // Cleared after the delete so later calls with this NPP find no record.
  instance->pdata = nullptr;
  return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow*) {
  if (instance == nullptr || instanceOf(instance) == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  instanceOf(instance)->initialised = true;
  return NPERR_NO_ERROR;
}

NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

NPError NPP_DestroyStream(NPP instance, NPStream*, NPReason) {
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

int32_t NPP_WriteReady(NPP instance, NPStream*) {
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : kAnyAmount;
}

int32_t NPP_Write(NPP instance, NPStream*, int32_t, int32_t len, void*) {
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : len;
}

void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
void NPP_Print(NPP, NPPrint*) {}
void NPP_URLNotify(NPP, const char*, NPReason, void*) {}
int16_t NPP_HandleEvent(NPP, void*) { return 0; }

// The instance's scriptable object with one added reference for the browser; none when
// it cannot be made.
NPObject* handOutScriptableObject(CPluginInstance& self) {
  // Made once per instance; later requests reuse it.
  if (self.scriptableObject == nullptr) self.scriptableObject = NPN_CreateObject(self.instance, scriptableClass());
  if (self.scriptableObject == nullptr) return nullptr;
  // The added reference belongs to the browser, and the one from NPN_CreateObject to the instance.
  return NPN_RetainObject(self.scriptableObject);
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
  if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
  CPluginInstance* self = instanceOf(instance);
  if (self == nullptr || value == nullptr) return NPERR_GENERIC_ERROR;
  switch (variable) {
    case NPPVpluginNameString:
      *static_cast<const char**>(value) = kPluginName;
      return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
      *static_cast<const char**>(value) = kPluginDescription;
      return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject:
      *static_cast<NPObject**>(value) = handOutScriptableObject(*self);
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
  return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

}  // namespace

NPError fillEntryPoints(NPPluginFuncs* funcs) {
  // The size check keeps the writes below inside the table the browser allocated.
  if (funcs == nullptr || funcs->size < kPluginFuncsNeeded) return NPERR_INVALID_FUNCTABLE_ERROR;
  funcs->newp = NPP_New;
  funcs->destroy = NPP_Destroy;
  funcs->setwindow = NPP_SetWindow;
  funcs->newstream = NPP_NewStream;
  funcs->destroystream = NPP_DestroyStream;
  funcs->asfile = NPP_StreamAsFile;
  funcs->writeready = NPP_WriteReady;
  funcs->write = NPP_Write;
  funcs->print = NPP_Print;
  funcs->event = NPP_HandleEvent;
  funcs->urlnotify = NPP_URLNotify;
  funcs->getvalue = NPP_GetValue;
  funcs->setvalue = NPP_SetValue;
  return NPERR_NO_ERROR;
}

}  // namespace plugin::np
