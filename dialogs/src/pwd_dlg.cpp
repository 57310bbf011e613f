#include "dialogs/pwd_dlg.h"

#include <openssl/crypto.h>

#include <cstring>

#include "pwd_model.h"

static_assert(sizeof(CPwdDlg{}.m_szPin) == dialogs::PwdModel::kPinSize);

CPwdDlg::~CPwdDlg() { wipePin(); }

INT_PTR CPwdDlg::DoModal(HWND) {
  const dialogs::PinTemplate* layout = dialogs::pinTemplate(m_nTemplate);
  if (layout == nullptr) return IDCANCEL;
  dialogs::PwdModel model(*layout, m_nRetry);
  const INT_PTR result = platform::dialogHost().runModal(model);
  // A cancelled showing leaves the PIN read last in place.
  if (result == IDOK && model.result() == IDOK) std::memcpy(m_szPin, model.pin(), sizeof m_szPin);
  return result;
}

void CPwdDlg::wipePin() { OPENSSL_cleanse(m_szPin, sizeof m_szPin); }
