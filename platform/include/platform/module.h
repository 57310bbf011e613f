// Module loading: LoadLibraryW/GetProcAddress/FreeLibrary over dlopen (RTLD_NOW |
// RTLD_LOCAL), dlsym and dlclose. The path is UTF-16 and is opened by its bytes in the ANSI
// code page, as every other path call is (a bare name goes through the dynamic loader's
// search).
#pragma once

#include <string>

#include "platform/win32.h"

using FARPROC = void*;

// Null on failure, with last error ERROR_MOD_NOT_FOUND (ERROR_INVALID_PARAMETER for a
// missing or empty path, or one the ANSI code page conversion refuses).
HMODULE LoadLibraryW(LPCWSTR path);
// Null on failure, with last error ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

namespace platform::module {
// The dynamic loader's text for this thread's last failed LoadLibraryW, for the caller's log.
std::string lastLoadError();
}  // namespace platform::module
