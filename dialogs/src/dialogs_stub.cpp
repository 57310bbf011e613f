// Placeholder: every dialog ends as cancelled.
#include <openssl/crypto.h>

#include "dialogs/cert_sel_dlg.h"
#include "dialogs/pwd_dlg.h"

INT_PTR CCertifySelDlg::DoModal(HWND) { return IDCANCEL; }

CPwdDlg::~CPwdDlg() { wipePin(); }
INT_PTR CPwdDlg::DoModal(HWND) { return IDCANCEL; }
void CPwdDlg::wipePin() { OPENSSL_cleanse(m_szPin, sizeof m_szPin); }
