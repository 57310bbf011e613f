#include "platform/module.h"

#include <dlfcn.h>

#include "platform/unicode.h"

namespace {
thread_local std::string tLastLoadError;
}

HMODULE LoadLibraryW(LPCWSTR path) {
  if (path == nullptr || path[0] == 0) {
    tLastLoadError = "empty module path";
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string file = platform::unicode::utf16ToUtf8(platform::unicode::wideView(path));
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    tLastLoadError = why ? why : "dlopen failed";
    SetLastError(ERROR_MOD_NOT_FOUND);
  }
  return module;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return symbol;
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace platform::module {
std::string lastLoadError() { return tLastLoadError; }
}  // namespace platform::module
