// A plug-in library loaded as a browser loads it: dlopen, NP_GetEntryPoints, NP_Initialize
// with the browser's table, and NP_Shutdown and dlclose at the end; and one plug-in instance
// on a page, from NPP_New to NPP_Destroy.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "browser.h"
#include "platform/npapi.h"

namespace plugin_host {

class PluginLibrary {
 public:
  // Loads the library and runs its two start-up entry points; on failure returns none and
  // says why in error.
  static std::unique_ptr<PluginLibrary> load(const std::string& path, std::string& error);
  ~PluginLibrary();  // NP_Shutdown, then dlclose
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const NPPluginFuncs& functions() const { return funcs_; }

 private:
  explicit PluginLibrary(void* handle) : handle_(handle) {}
  void* handle_;
  NPPluginFuncs funcs_{};
  NPNetscapeFuncs browserTable_{};
  NP_ShutdownFunc shutdown_ = nullptr;
};

// One embed element of the plug-in's MIME type on a page.
class PluginInstance {
 public:
  static constexpr const char* kMimeType = "application/hxpr-signer-plugin";

  // NPP_New with the element's attributes, then NPP_SetWindow; none when NPP_New fails.
  static std::unique_ptr<PluginInstance> create(const PluginLibrary& library, PageContext page,
                                                std::string& error);
  // NPP_Destroy, then the browser forgets the instance (its leftover objects invalidated).
  ~PluginInstance();
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;

  NPP npp() { return &npp_; }
  const PageContext& page() const { return page_; }
  // NPP_GetValue(NPPVpluginScriptableNPObject): the object with one reference for the
  // caller, or none.
  NPObject* scriptableObject();
  NPError getValue(NPPVariable variable, void* value);

 private:
  PluginInstance(const PluginLibrary& library, PageContext page);
  const PluginLibrary& library_;
  PageContext page_;
  NPP_t npp_{};
  bool created_ = false;  // NPP_New succeeded
};

}  // namespace plugin_host
