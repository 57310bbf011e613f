/*
 * Keeps the plug-in's own copy of the browser's NPN function table and routes every browser call
 * through it. copyBrowserFunctions checks the table handed to NP_Initialize and copies it entry by
 * entry into a zero-filled static. Each NPN_ gate then reads that copy and answers its fallback
 * when the entry it needs is null, which is every gate until a copy has succeeded.
 */
#include "npn_gates.h"

namespace plugin::np {
namespace {

NPNetscapeFuncs& browser() {
  // Value-initialised, so every entry is null until copyBrowserFunctions fills it; the gates rely
  // on that.
  static NPNetscapeFuncs table{};
  return table;
}

}  // namespace

NPError copyBrowserFunctions(const NPNetscapeFuncs* funcs) {
  if (funcs == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
  // The high byte of version is the major version: 0x001B has major 0 and passes, while 0x0100 has
  // major 1 and is refused when NP_VERSION_MAJOR is 0.
  if ((funcs->version >> 8) > NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
  // A smaller table would end before pluginthreadasynccall, and the copy below would read past
  // what the browser supplied.
  if (funcs->size < kBrowserFuncsNeeded) return NPERR_INVALID_FUNCTABLE_ERROR;
  NPNetscapeFuncs& t = browser();
  // Cleared first so that a second initialisation keeps no entry from an earlier table; only the
  // entries named below are carried over.
  t = NPNetscapeFuncs{};
  t.size = funcs->size;
  t.version = funcs->version;
  t.geturl = funcs->geturl;
  t.posturl = funcs->posturl;
  t.requestread = funcs->requestread;
  t.newstream = funcs->newstream;
  t.write = funcs->write;
  t.destroystream = funcs->destroystream;
  t.status = funcs->status;
  t.uagent = funcs->uagent;
  t.memalloc = funcs->memalloc;
  t.memfree = funcs->memfree;
  t.memflush = funcs->memflush;
  t.reloadplugins = funcs->reloadplugins;
  t.geturlnotify = funcs->geturlnotify;
  t.posturlnotify = funcs->posturlnotify;
  t.getvalue = funcs->getvalue;
  t.setvalue = funcs->setvalue;
  t.invalidaterect = funcs->invalidaterect;
  t.invalidateregion = funcs->invalidateregion;
  t.forceredraw = funcs->forceredraw;
  t.getstringidentifier = funcs->getstringidentifier;
  t.getstringidentifiers = funcs->getstringidentifiers;
  t.getintidentifier = funcs->getintidentifier;
  t.identifierisstring = funcs->identifierisstring;
  t.utf8fromidentifier = funcs->utf8fromidentifier;
  t.intfromidentifier = funcs->intfromidentifier;
  t.createobject = funcs->createobject;
  t.retainobject = funcs->retainobject;
  t.releaseobject = funcs->releaseobject;
  t.invoke = funcs->invoke;
  t.invokeDefault = funcs->invokeDefault;
  t.evaluate = funcs->evaluate;
  t.getproperty = funcs->getproperty;
  t.setproperty = funcs->setproperty;
  t.removeproperty = funcs->removeproperty;
  t.hasproperty = funcs->hasproperty;
  t.hasmethod = funcs->hasmethod;
  t.releasevariantvalue = funcs->releasevariantvalue;
  t.setexception = funcs->setexception;
  t.pluginthreadasynccall = funcs->pluginthreadasynccall;
  return NPERR_NO_ERROR;
}

}  // namespace plugin::np

using plugin::np::browser;

const char* NPN_UserAgent(NPP instance) { return browser().uagent ? browser().uagent(instance) : nullptr; }

void* NPN_MemAlloc(uint32_t size) { return browser().memalloc ? browser().memalloc(size) : nullptr; }

// A null block is never passed on, so a caller may free the result of an allocation that failed.
void NPN_MemFree(void* block) {
  if (browser().memfree != nullptr && block != nullptr) browser().memfree(block);
}

NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name) {
  return browser().getstringidentifier ? browser().getstringidentifier(name) : nullptr;
}

NPObject* NPN_CreateObject(NPP instance, NPClass* aClass) {
  return browser().createobject ? browser().createobject(instance, aClass) : nullptr;
}

NPObject* NPN_RetainObject(NPObject* object) {
  return browser().retainobject ? browser().retainobject(object) : nullptr;
}

void NPN_ReleaseObject(NPObject* object) {
  // Null objects are skipped, which lets owners release without checking first.
  if (browser().releaseobject != nullptr && object != nullptr) browser().releaseobject(object);
}

void NPN_SetException(NPObject* object, const NPUTF8* message) {
  if (browser().setexception != nullptr) browser().setexception(object, message);
}

NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value) {
  // Without the browser's entry nothing is written to value.
  if (browser().getvalue == nullptr) return NPERR_GENERIC_ERROR;
  return browser().getvalue(instance, variable, value);
}

bool NPN_GetProperty(NPP instance, NPObject* object, NPIdentifier name, NPVariant* result) {
  // A missing entry answers false without touching result.
  return browser().getproperty != nullptr && browser().getproperty(instance, object, name, result);
}

void NPN_ReleaseVariantValue(NPVariant* variant) {
  if (browser().releasevariantvalue != nullptr && variant != nullptr) browser().releasevariantvalue(variant);
}
