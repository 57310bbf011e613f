// The certificate chooser: lists candidate certificates and returns the index of the one
// chosen. The caller sets m_pRows and m_nSelected = -1, then shows it with DoModal.
#pragma once

#include <string>
#include <vector>

#include "platform/winuser.h"

class CCertifySelDlg {
 public:
  // One row per certificate: "index:algorithm:name:issuer".
  const std::vector<std::u16string>* m_pRows = nullptr;
  int m_nSelected = -1;
  // The dialog template: 205 (the server's) or 104 (the plug-in's).
  int m_nTemplate = 205;

  // IDOK with m_nSelected >= 0, or IDCANCEL.
  INT_PTR DoModal(HWND parent = nullptr);
};
