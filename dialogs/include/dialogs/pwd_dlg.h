// The token PIN dialog. The caller zeroes m_szPin before the first showing and sets m_nRetry
// before each: -1 first showing, 0 locked, above 0 the remaining tries.
#pragma once

#include "platform/winuser.h"

class CPwdDlg {
 public:
  char m_szPin[64] = {};
  int m_nRetry = -1;

  ~CPwdDlg();
  // IDOK with the PIN in m_szPin, or IDCANCEL.
  INT_PTR DoModal(HWND parent = nullptr);
  // Wipes m_szPin; the caller runs it once the PIN was handed on.
  void wipePin();
};
