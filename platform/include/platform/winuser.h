// Window-system calls that the dialogs, the tray and the message boxes rely on. Every dialog
// is drawn by the process's dialog host (platform/dialog_host.h); these are thin entries to it.
#pragma once

#include "platform/win32.h"

using HWND = void*;
using INT_PTR = intptr_t;
using LCID = DWORD;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;

// The LCID of the process locale (zh_TW 0x0404, zh_CN 0x0804, zh_HK 0x0C04, zh_SG 0x1004,
// zh_MO 0x1404, anything else 0x0409), unless a test or the host injected another.
LCID GetSystemDefaultLCID();

// The calling thread's active window: none on the server's threads.
HWND GetActiveWindow();

// Message boxes through the dialog host; the button pressed (IDOK).
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
