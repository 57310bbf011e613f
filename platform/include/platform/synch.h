// Named mutexes, as far as a single-instance check needs them. A name is a per-user lock
// file in the platform data folder held with flock: it exists while a process holds the
// lock, and the lock ends with that process, however it ends.
#pragma once

#include "platform/win32.h"

// Creates or opens the named mutex. The handle is valid either way; GetLastError then gives
// ERROR_ALREADY_EXISTS when another handle (of this or another process) already holds the
// name, else ERROR_SUCCESS. Null (with the error) when the lock file cannot be made.
// Security attributes are not supported and must be null; a null name gives
// ERROR_INVALID_PARAMETER. The handle stays valid until the process ends.
HANDLE CreateMutexW(void* securityAttributes, BOOL initialOwner, LPCWSTR name);
// Gives up ownership; the name stays while the handle is open. FALSE with
// ERROR_INVALID_HANDLE for a handle that CreateMutexW did not return.
BOOL ReleaseMutex(HANDLE mutex);
