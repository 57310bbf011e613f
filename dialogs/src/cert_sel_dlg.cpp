#include "dialogs/cert_sel_dlg.h"

#include "cert_sel_model.h"

INT_PTR CCertifySelDlg::DoModal(HWND) {
  const dialogs::ChooserTemplate* layout = dialogs::chooserTemplate(m_nTemplate);
  if (layout == nullptr) return IDCANCEL;
  dialogs::CertSelModel model(*layout, m_pRows, m_nSelected);
  const INT_PTR result = platform::dialogHost().runModal(model);
  m_nSelected = model.selected();
  return result;
}
