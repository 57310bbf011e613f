// The token PIN dialog. The caller zeroes m_szPin before the first showing and sets m_nRetry
// before each: -1 first showing, 0 locked, above 0 the remaining tries.
#pragma once

#include "platform/winuser.h"

class CPwdDlg {
 public:
  char m_szPin[64] = {};
  int m_nRetry = -1;
  // The dialog template: 206 (the server's) or 105 (the plug-in's).
  int m_nTemplate = 206;

  ~CPwdDlg();
  // IDOK with the PIN in m_szPin, or IDCANCEL.
  INT_PTR DoModal(HWND parent = nullptr);
  // Wipes m_szPin; the caller runs it once the PIN was handed on.
  void wipePin();
};
