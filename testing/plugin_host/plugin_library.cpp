/*
 * Loads a plug-in shared library the way a browser does and drives one embedded instance of it.
 * load opens the library, resolves the three NP_ entry points, lets the plug-in fill its function
 * table, then hands it the browser's table; each failure returns null with a reason in error. An
 * instance keeps a reference to its library, so the library must outlive every instance made from
 * it. The instance's npp carries the page context as ndata, and its destructor calls NPP_Destroy
 * only when NPP_New succeeded, then has the browser forget the instance.
 */
#include "plugin_library.h"

#include <dlfcn.h>

namespace plugin_host {
namespace {

template <class Fn>
Fn symbol(void* handle, const char* name) {
  // dlsym answers null for a missing symbol; load checks all three results before calling any of
  // them.
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

std::string dlError() {
  // dlerror answers null when no error is pending, so "unknown" keeps the message from holding a
  // null pointer.
  const char* text = dlerror();
  return text != nullptr ? text : "unknown";
}

}  // namespace

std::unique_ptr<PluginLibrary> PluginLibrary::load(const std::string& path, std::string& error) {
  // RTLD_NOW resolves every undefined symbol at load, so a missing dependency fails here rather
  // than at the plug-in's first call; RTLD_LOCAL keeps the library's symbols out of lookups made
  // for other libraries.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error = "cannot load " + path + ": " + dlError();
    return nullptr;
  }
  // From here every early return closes the handle through the destructor; shutdown_ is still
  // null, so NP_Shutdown does not run for a library that never initialized.
  std::unique_ptr<PluginLibrary> library(new PluginLibrary(handle));
  auto getEntryPoints = symbol<NP_GetEntryPointsFunc>(handle, "NP_GetEntryPoints");
  auto initialize = symbol<NP_InitializeFunc>(handle, "NP_Initialize");
  auto shutdown = symbol<NP_ShutdownFunc>(handle, "NP_Shutdown");
  if (getEntryPoints == nullptr || initialize == nullptr || shutdown == nullptr) {
    error = path + " lacks NP_GetEntryPoints, NP_Initialize or NP_Shutdown";
    return nullptr;
  }
  // The plug-in reads size and version to learn how much of the table it may fill; the major
  // version sits in the high byte and the minor in the low one.
  library->funcs_.size = sizeof(NPPluginFuncs);
  library->funcs_.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  if (NPError e = getEntryPoints(&library->funcs_); e != NPERR_NO_ERROR) {
    error = "NP_GetEntryPoints failed with " + std::to_string(e);
    return nullptr;
  }
  // A plug-in may keep the pointer rather than a copy: the table lives as long as the library.
  library->browserTable_ = browserFunctions();
  if (NPError e = initialize(&library->browserTable_); e != NPERR_NO_ERROR) {
    error = "NP_Initialize failed with " + std::to_string(e);
    return nullptr;
  }
  // Set only once NP_Initialize has succeeded, so the failure below does run NP_Shutdown while the
  // failures above do not.
  library->shutdown_ = shutdown;
  // These three are called without a check by create, the destructor and getValue, while setwindow
  // is checked where it is called.
  if (library->funcs_.newp == nullptr || library->funcs_.destroy == nullptr ||
      library->funcs_.getvalue == nullptr) {
    error = "NP_GetEntryPoints left NPP_New, NPP_Destroy or NPP_GetValue empty";
    return nullptr;
  }
  return library;
}

PluginLibrary::~PluginLibrary() {
  if (shutdown_ != nullptr) shutdown_();
  dlclose(handle_);
}

PluginInstance::PluginInstance(const PluginLibrary& library, PageContext page)
    : library_(library), page_(std::move(page)) {
  // ndata points at the instance's own copy of the page, which is where the browser's functions
  // find the page; copying is deleted, so the pointer stays valid for the instance's life.
  npp_.ndata = &page_;
}

std::unique_ptr<PluginInstance> PluginInstance::create(const PluginLibrary& library,
                                                       PageContext page, std::string& error) {
  std::unique_ptr<PluginInstance> instance(new PluginInstance(library, std::move(page)));
  // <embed type="..." width="0" height="0">, as the plug-in's pages write it.
  std::string type = kMimeType;
  std::vector<std::string> names{"type", "width", "height"};
  std::vector<std::string> values{kMimeType, "0", "0"};
  std::vector<char*> argn, argv;
  for (size_t i = 0; i < names.size(); ++i) {
    argn.push_back(names[i].data());
    argv.push_back(values[i].data());
  }
  // NPP_New takes mutable char pointers, hence the local copies of the type and attribute strings;
  // the saved data is null and argc is 3.
  NPError e = library.functions().newp(type.data(), instance->npp(), NP_EMBED,
                                       static_cast<int16_t>(argn.size()), argn.data(),
                                       argv.data(), nullptr);
  if (e != NPERR_NO_ERROR) {
    error = "NPP_New failed with " + std::to_string(e);
    return nullptr;
  }
  // Set only after success, so the destructor never calls NPP_Destroy for an instance the plug-in
  // refused, yet it still calls forgetInstance.
  instance->created_ = true;
  if (library.functions().setwindow != nullptr) {
    // A zeroed window with no handle, matching the width and height of 0; the plug-in's answer is
    // ignored.
    NPWindow window{};
    window.type = NPWindowTypeWindow;
    library.functions().setwindow(instance->npp(), &window);
  }
  return instance;
}

PluginInstance::~PluginInstance() {
  if (created_) library_.functions().destroy(&npp_, nullptr);
  forgetInstance(&npp_);
}

NPError PluginInstance::getValue(NPPVariable variable, void* value) {
  return library_.functions().getvalue(&npp_, variable, value);
}

NPObject* PluginInstance::scriptableObject() {
  NPObject* object = nullptr;
  // On an error the object is dropped and null is returned, so the caller gets either a referenced
  // object or nothing.
  if (getValue(NPPVpluginScriptableNPObject, &object) != NPERR_NO_ERROR) return nullptr;
  return object;
}

}  // namespace plugin_host
