// The NPAPI plug-in instance: one per embed element of the plug-in's MIME type. It draws
// nothing, reads no stream and handles no event; its one service is the scriptable object.
#pragma once

#include "platform/npapi.h"

namespace plugin::np {

struct CPluginInstance {
  NPP instance = nullptr;
  NPStream* stream = nullptr;  // never used
  bool initialised = false;    // set by NPP_SetWindow, cleared by NPP_Destroy
  // The scriptable object, made on the browser's first request; the instance owns one
  // reference to it.
  NPObject* scriptableObject = nullptr;
  // The browser's user agent at creation: at most 127 bytes and a terminator.
  char userAgent[128] = {};
};

// NP_GetEntryPoints' body: 3 for a missing table or one smaller than kPluginFuncsNeeded
// (nothing written then), else the NPP entries newp ... setvalue are filled and 0 answered;
// size, version and javaClass stay as the browser set them.
[[nodiscard]] NPError fillEntryPoints(NPPluginFuncs* funcs);

}  // namespace plugin::np
