// Process snapshots over /proc. A process's image name (szExeFile) is the base name of its
// executable (the target of /proc/PID/exe, " (deleted)" dropped once the file was replaced),
// never comm (cut to 15 characters) nor the command line (which the process itself may
// rewrite). Processes whose executable cannot be read (kernel threads, zombies, other users'
// processes for a caller that is not root) are left out.
#pragma once

#include "platform/handle.h"

constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
constexpr DWORD MAX_PATH = 260;

struct PROCESSENTRY32 {
  DWORD dwSize;  // set by the caller to sizeof(PROCESSENTRY32)
  DWORD cntUsage;
  DWORD th32ProcessID;
  DWORD th32ParentProcessID;
  DWORD cntThreads;
  char szExeFile[MAX_PATH];
};

// Only TH32CS_SNAPPROCESS with process id 0 (ERROR_CALL_NOT_IMPLEMENTED otherwise, and
// INVALID_HANDLE_VALUE). The snapshot is taken at once and released with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// The first or next entry of the snapshot; FALSE with ERROR_NO_MORE_FILES at its end,
// ERROR_BAD_LENGTH when dwSize is not sizeof(PROCESSENTRY32), ERROR_INVALID_HANDLE for a
// handle that is not a snapshot.
BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry);
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry);

constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
