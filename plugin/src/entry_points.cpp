// The library's exports: the four entry points of an in-process COM server and the three of
// an NPAPI plug-in. Everything else stays inside the library (hidden visibility, version
// script, -Bsymbolic).
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "identities.h"
#include "module_counts.h"
#include "npn_gates.h"
#include "platform/com_module.h"
#include "platform/npapi.h"
#include "plugin_instance.h"
#include "plugin_state.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "platform/unicode.h"
#include "ptq_acx_ctrl.h"
#include "registration.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The full path of this library's file, as the loader found it.
bool modulePath(std::u16string& out) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&modulePath), &info) == 0 || info.dli_fname == nullptr) return false;
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return false;
  out = platform::unicode::utf8ToUtf16(resolved);
  return true;
}

// After NP_Shutdown a browser unloads the library and its next load starts afresh: no
// selection or signature, data not Base64, SHA-1, no log. A host that keeps the library
// mapped gets the same start, unless a control of the COM road still lives on it.
void startAfresh() {
  if (plugin::moduleCounts().canUnload() != S_OK) return;
  plugin::PluginState& state = plugin::pluginState();
  state.reset();
  state.oriDataType = 0;
  ptq_acx_signHashAlg_reset();
  ptq_acx_log_reset();
}

}  // namespace

PLUGIN_EXPORT HRESULT DllCanUnloadNow() { return plugin::moduleCounts().canUnload(); }

PLUGIN_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return platform::com::getClassObject(clsid, plugin::CLSID_PtqAcxCtrl, plugin::moduleCounts(),
                                       &plugin::CPtqAcxCtrl::createForFactory, riid, object);
}

PLUGIN_EXPORT HRESULT DllRegisterServer() {
  std::u16string path;
  if (!modulePath(path)) return E_UNEXPECTED;
  return plugin::registerServer(path);
}

PLUGIN_EXPORT HRESULT DllUnregisterServer() {
  std::u16string path;
  if (!modulePath(path)) return E_UNEXPECTED;
  return plugin::unregisterServer(path);
}

PLUGIN_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* funcs) { return plugin::np::fillEntryPoints(funcs); }

PLUGIN_EXPORT NPError NP_Initialize(NPNetscapeFuncs* funcs) { return plugin::np::copyBrowserFunctions(funcs); }

// The browser's table and the member list stay: identifiers live as long as the library.
PLUGIN_EXPORT NPError NP_Shutdown() {
  startAfresh();
  return NPERR_NO_ERROR;
}
