// The plug-in's copy of the browser's function table and the gates through which it calls
// the browser. A gate whose entry the browser did not give answers nothing (null, false or
// an error) instead of calling through an empty slot.
#pragma once

#include <cstddef>

#include "platform/npapi.h"

namespace plugin::np {

// The least table sizes the two start-up exports accept: the end of the last entry they
// write (NP_GetEntryPoints: setvalue) or copy (NP_Initialize: pluginthreadasynccall), in
// this platform's layout.
inline constexpr size_t kPluginFuncsNeeded = offsetof(NPPluginFuncs, setvalue) + sizeof(NPPluginFuncs::setvalue);
inline constexpr size_t kBrowserFuncsNeeded =
    offsetof(NPNetscapeFuncs, pluginthreadasynccall) + sizeof(NPNetscapeFuncs::pluginthreadasynccall);

// NP_Initialize's body: 3 for a missing table, 8 for a major version above 0, 3 for a table
// smaller than kBrowserFuncsNeeded (in this order), else the table is copied and 0 answered.
[[nodiscard]] NPError copyBrowserFunctions(const NPNetscapeFuncs* funcs);

}  // namespace plugin::np

const char* NPN_UserAgent(NPP instance);
void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* block);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
NPObject* NPN_CreateObject(NPP instance, NPClass* aClass);
NPObject* NPN_RetainObject(NPObject* object);
void NPN_ReleaseObject(NPObject* object);
void NPN_SetException(NPObject* object, const NPUTF8* message);
// For the page's location: the window object, its properties and their release.
NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value);
bool NPN_GetProperty(NPP instance, NPObject* object, NPIdentifier name, NPVariant* result);
void NPN_ReleaseVariantValue(NPVariant* variant);
