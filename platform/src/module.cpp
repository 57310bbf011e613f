#include "platform/module.h"

#include <dlfcn.h>

#include <string>
#include <utility>

#include "platform/codepage.h"

namespace {

thread_local std::string tLastLoadError;

// File names on disk are the ANSI code page's bytes, as every other path call takes them;
// a UTF-8 form would miss a module under a GBK locale that the file calls find.
bool toAnsiPath(LPCWSTR path, std::string& out) {
  const int size = WideCharToMultiByte(CP_ACP, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  std::string bytes(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, path, -1, bytes.data(), size, nullptr, nullptr) != size) return false;
  bytes.pop_back();  // the converted terminator
  out = std::move(bytes);
  return true;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR path) {
  if (path == nullptr || path[0] == 0) {
    tLastLoadError = "empty module path";
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string file;
  if (!toAnsiPath(path, file)) {
    tLastLoadError = "module path cannot be converted to the ANSI code page";
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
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
