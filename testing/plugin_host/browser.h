// The browser side of the plug-in interface: the function table a browser hands to a plug-in
// (NPNetscapeFuncs) and the state behind it. Memory the plug-in takes through NPN_MemAlloc is
// tracked block by block, objects are counted from NPN_CreateObject to their deallocation,
// identifiers are interned for the life of the process (a plug-in may keep them as long as
// it is loaded) and an exception set by the plug-in waits for the script host to raise it.
// Like a browser, all of it runs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/npapi.h"

namespace plugin_host {

// What the browser knows of one plug-in instance; its NPP's ndata points here.
struct PageContext {
  std::string url;        // the page's location (window.location.href)
  std::string userAgent;  // what NPN_UserAgent answers
};

// The browser's table, filled in full, with this platform's size and the version 0.27.
const NPNetscapeFuncs& browserFunctions();

// The tracking allocator behind NPN_MemAlloc/NPN_MemFree.
size_t liveBlocks();
// Frees of a pointer the allocator never handed out (or handed out and took back).
size_t strayFrees();
// From now on NPN_MemAlloc hands out `blocks` more blocks and then answers none, as a
// browser out of memory does; nullopt lifts the limit.
void limitAllocations(std::optional<size_t> blocks);

// Objects made by NPN_CreateObject (of any class) that are not yet deallocated.
size_t liveObjects();
// NPN_RetainObject/NPN_ReleaseObject of an object that is not live.
size_t strayReferences();
bool isLiveObject(const NPObject* object);

// The message of the last NPN_SetException, taken (the next call starts with none).
std::optional<std::string> takeException();

// Calls queued by NPN_PluginThreadAsyncCall, run in order (a browser runs them on its
// plug-in thread between script calls).
void runAsyncCalls();

// The window object of a page (NPN_GetValue(NPNVWindowNPObject)), made on first use and
// owned by the instance; released by forgetInstance.
NPObject* windowObject(NPP instance);
// After NPP_Destroy: objects of the instance that are still referenced are invalidated, as a
// browser does, and the instance's window object is released.
void forgetInstance(NPP instance);

// Variants the host builds for a plug-in: the text is copied into a block of the tracking
// allocator, so NPN_ReleaseVariantValue frees it.
NPVariant stringVariant(std::string_view utf8);

}  // namespace plugin_host
