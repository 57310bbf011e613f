// The configuration dialog: shows whether the installation's roots are in the root store
// and whether Firefox trusts that store, and offers the repairs.
#pragma once

#include <optional>

#include "platform/dialog_host.h"
#include "setup/firefox_setup.h"

// The dialog's language: 0 Simplified Chinese, 1 Traditional Chinese, 2 English. Set by
// each construction from GetSystemDefaultLCID; Chinese sublanguages other than 1, 2 and 3
// keep the previous value (0 at start).
extern int g_configDlgLang;
// Back to the start value (tests).
void configDlgResetLanguage();
// The language for an LCID: Chinese with sublanguage 1 or 3 gives 1, with 2 gives 0, with
// another keeps previous; any other language gives 2.
int ConfigDlgLanguage(LCID lcid, int previous);

enum ConfigDlgControl : int {
  IDC_ROOT_REPAIR = 1002,
  IDC_BROWSER_REPAIR = 1004,
  IDC_ROOT_CHECK = 1005,
  IDC_BROWSER_CHECK = 1006,
  IDC_ROOT_NOTICE = 1007,
  IDC_BROWSER_NOTICE = 1008,
};

class CConfigDlg final : public platform::DialogModel {
 public:
  CConfigDlg();

  int m_nRootState = 0;         // RootCertCheck
  int m_nBrowserState = FIREFOX_NOT_FOUND;  // VyrFileConfigCheck
  BOOL m_bRepairRoot = FALSE;
  BOOL m_bRepairBrowser = FALSE;

  void init() override;
  const platform::DialogView& view() const override { return view_; }
  // OK, Cancel, the two repair buttons; a click on a check box toggles it.
  void press(int id) override;
  void editText(int, const std::string&) override {}
  // A check box set to row != 0 (a change toggles it as a click does).
  void selectRow(int id, int row) override;
  void close() override { result_ = IDCANCEL; }
  std::optional<INT_PTR> result() const override { return result_; }

 private:
  void doDataExchange();
  void showRootState();
  void showBrowserState();
  void toggle(int checkBoxId);
  void repairRoot();
  void repairBrowser();
  platform::Control& control(int id) { return *view_.find(id); }

  platform::DialogView view_;
  std::optional<INT_PTR> result_;
};
