// Starting a program as a session's user, its environment block, and the program's own path.
//
// CreateProcessAsUserA forks; the child starts a session of its own (setsid), takes the
// token user's groups, group and user id when the caller is root, changes to the current
// directory given, points its standard input and outputs at /dev/null, closes every other
// descriptor, restores the default signal mask and dispositions and calls execve. The
// application name must be an absolute path: the stand-in never searches for a program
// (a missing or relative application name fails with ERROR_PATH_NOT_FOUND and starts
// nothing). The command line, split at blanks, becomes the argument vector; without one the
// application name is the only argument. The call returns after execve succeeded, or
// FALSE with the child's error (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...) when it
// failed. The started program is a child of the caller, which must reap it.
#pragma once

#include "platform/handle.h"

constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x400;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
constexpr DWORD STARTF_USESHOWWINDOW = 0x1;

struct SECURITY_ATTRIBUTES;

struct STARTUPINFOA {
  DWORD cb;  // sizeof(STARTUPINFOA)
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// The environment for a program started with the token: with inherit, this process's
// environment without the service manager's own variables (NOTIFY_SOCKET, INVOCATION_ID,
// ...) and without the identity of this process's user (HOME, USER, DISPLAY, ...); then
// HOME, USER, LOGNAME and SHELL of the token's user, and the session's DISPLAY,
// XAUTHORITY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR (see WTSQueryUserToken: the session
// leader's, else the source's display and /run/user/<uid> where it exists).
// The block is "NAME=VALUE" texts, each ending in a zero, closed by one more zero (narrow
// text; CREATE_UNICODE_ENVIRONMENT is accepted for it). Released with DestroyEnvironmentBlock.
BOOL CreateEnvironmentBlock(void** environment, HANDLE token, BOOL inherit);
BOOL DestroyEnvironmentBlock(void* environment);

// See above. Security attributes must be null, handles not inherited, creation flags at
// most CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS (ERROR_CALL_NOT_IMPLEMENTED
// otherwise); a null environment passes this process's own, a null current directory keeps
// this process's. ERROR_PRIVILEGE_NOT_HELD when the caller is not root and the token is
// another user's. Both returned handles are released with CloseHandle.
BOOL CreateProcessAsUserA(HANDLE token, LPCSTR applicationName, LPSTR commandLine,
                          SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, void* environment,
                          LPCSTR currentDirectory, STARTUPINFOA* startupInfo,
                          PROCESS_INFORMATION* processInformation);

// Only the program's own file (module null): the absolute path of this process's
// executable. The length without the zero; a buffer too small gets the path cut to size - 1
// characters with ERROR_INSUFFICIENT_BUFFER and the result size.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
