// Placeholder until the dialog hosts exist: every dialog ends as cancelled.
#include "platform/commdlg.h"
#include "platform/winuser.h"

LCID GetSystemDefaultLCID() { return 0x0409; }
HWND GetActiveWindow() { return nullptr; }
int MessageBoxW(HWND, LPCWSTR, LPCWSTR, UINT) { return IDOK; }
int MessageBoxA(HWND, LPCSTR, LPCSTR, UINT) { return IDOK; }
BOOL GetOpenFileNameW(OPENFILENAMEW*) { return FALSE; }
