// The file-open common dialog, through the process's dialog host.
#pragma once

#include "platform/winuser.h"

constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;

// Only the fields the callers fill or read.
struct OPENFILENAMEW {
  DWORD lStructSize;
  HWND hwndOwner;
  // Pairs of display text and pattern, each zero-terminated, the list ending with an empty text.
  LPCWSTR lpstrFilter;
  DWORD nFilterIndex;  // 1-based
  LPWSTR lpstrFile;    // in: initial path; out: the chosen path, zero-terminated
  DWORD nMaxFile;      // characters in lpstrFile, terminator included
  DWORD Flags;
};

// TRUE with the chosen path in lpstrFile; FALSE when cancelled or when the path does not fit.
BOOL GetOpenFileNameW(OPENFILENAMEW* request);
