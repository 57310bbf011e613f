// Kernel object handles (process snapshots, user tokens, processes and their main threads):
// every such handle is released with CloseHandle.
#pragma once

#include "platform/win32.h"

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;

// FALSE with ERROR_INVALID_HANDLE for a handle that is not open (null, INVALID_HANDLE_VALUE,
// one already closed or never handed out), so a double close is reported, not a crash.
BOOL CloseHandle(HANDLE handle);
