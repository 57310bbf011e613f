// The notification-area (tray) icon call, drawn by the process's tray host
// (platform/tray_host.h).
#pragma once

#include "platform/winuser.h"

using HICON = void*;

// The icon resource with this number, as LoadIcon would give it.
inline HICON iconResource(int number) { return reinterpret_cast<HICON>(static_cast<uintptr_t>(number)); }

constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_RBUTTONDOWN = 0x0204;

constexpr DWORD NIM_ADD = 0;
constexpr DWORD NIM_DELETE = 2;
constexpr UINT NIF_MESSAGE = 0x1;
constexpr UINT NIF_ICON = 0x2;
constexpr UINT NIF_TIP = 0x4;

// Only the fields the tray icon uses.
struct NOTIFYICONDATAW {
  DWORD cbSize = 0;
  HWND hWnd = nullptr;
  UINT uID = 0;
  UINT uFlags = 0;
  UINT uCallbackMessage = 0;
  HICON hIcon = nullptr;
  WCHAR szTip[64] = {};
};

// NIM_ADD shows the icon of hIcon under uID, NIM_DELETE removes the icon uID. FALSE with
// ERROR_INVALID_PARAMETER for another message, a null record or a wrong cbSize.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);
