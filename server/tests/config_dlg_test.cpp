// The configuration dialog as a model: control states per check result, the check boxes
// that arm the repairs, and the repairs with their messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/dialog_host.h"
#include "support/recording_dialog_host.h"
#include "setup/config_dlg.h"
#include "setup/firefox_setup.h"
#include "setup/root_setup.h"
#include "support/test_support.h"

namespace {

using platform::Control;
using platform::DialogView;

// Returns a reference so callers can read fields directly; a missing id records a failure and
// yields a shared default-constructed Control instead of dereferencing null, so the test goes on.
const Control& find(const DialogView& view, int id) {
  const Control* c = view.find(id);
  EXPECT_NE(nullptr, c) << id;
  static const Control none;
  return c ? *c : none;
}

// Sets both check results before init(), since init() derives every control from them; the
// returned view is a value that outlives the dialog.
DialogView initialView(int rootState, int browserState) {
  CConfigDlg dialog;
  dialog.m_nRootState = rootState;
  dialog.m_nBrowserState = browserState;
  dialog.init();
  return dialog.view();
}

// Before any check box is set, both repair buttons read RESTORE and stay disabled, whatever the
// check results.
TEST(ConfigDlg, ControlStatesFollowTheChecks) {
  const DialogView start = initialView(0, 0);
  EXPECT_EQ("CONFIGURATION", start.caption);
  EXPECT_EQ("OK", find(start, IDOK).text);
  EXPECT_EQ("CANCEL", find(start, IDCANCEL).text);
  for (const int button : {IDC_ROOT_REPAIR, IDC_BROWSER_REPAIR}) {
    EXPECT_EQ("RESTORE", find(start, button).text);
    EXPECT_FALSE(find(start, button).enabled);
  }
  // Root state 0 disables its check box, 1 enables it, 2 disables it and shows the permission
  // notice.
  struct RootRow {
    int state;
    const char* text;
    bool enabled, notice;
  } roots[] = {
      {0, "CertificateChain is intact,no repair", false, false},
      {1, "RepairCertificateChain", true, false},
      {2, "RepairCertificateChain", false, true},
  };
  for (const RootRow& row : roots) {
    const DialogView view = initialView(row.state, 0);
    EXPECT_EQ(row.text, find(view, IDC_ROOT_CHECK).text) << row.state;
    EXPECT_EQ(row.enabled, find(view, IDC_ROOT_CHECK).enabled) << row.state;
    EXPECT_EQ(row.notice, find(view, IDC_ROOT_NOTICE).visible) << row.state;
    if (row.notice) EXPECT_EQ("Permission Denied!!!", find(view, IDC_ROOT_NOTICE).text);
  }
  // Browser state -4001 is the only one that enables its check box; -4002 shows the notice, and
  // -4003 neither enables nor shows it.
  struct BrowserRow {
    int state;
    const char* text;
    bool enabled, notice;
  } browsers[] = {
      {0, "SystemConfigure is good,no optimization", false, false},
      {-4001, "Optimizing System Environment", true, false},
      {-4002, "Optimizing System Environment", false, true},
      {-4003, "Firefox file not found", false, false},
  };
  for (const BrowserRow& row : browsers) {
    const DialogView view = initialView(0, row.state);
    EXPECT_EQ(row.text, find(view, IDC_BROWSER_CHECK).text) << row.state;
    EXPECT_EQ(row.enabled, find(view, IDC_BROWSER_CHECK).enabled) << row.state;
    EXPECT_EQ(row.notice, find(view, IDC_BROWSER_NOTICE).visible) << row.state;
  }
}

// State 1 and -4001 are used because they are the ones that enable their check boxes.
TEST(ConfigDlg, CheckBoxesArmTheirRepairButtons) {
  CConfigDlg dialog;
  dialog.m_nRootState = 1;
  dialog.m_nBrowserState = -4001;
  dialog.init();
  dialog.press(IDC_ROOT_CHECK);
  EXPECT_TRUE(dialog.m_bRepairRoot);
  EXPECT_TRUE(find(dialog.view(), IDC_ROOT_REPAIR).enabled);
  EXPECT_FALSE(find(dialog.view(), IDC_BROWSER_REPAIR).enabled);
  // A second press toggles the box back and disarms its repair button.
  dialog.press(IDC_ROOT_CHECK);
  EXPECT_FALSE(dialog.m_bRepairRoot);
  EXPECT_FALSE(find(dialog.view(), IDC_ROOT_REPAIR).enabled);
  // selectRow with 1 sets the box rather than toggling it, so the second call leaves it set.
  dialog.selectRow(IDC_BROWSER_CHECK, 1);
  dialog.selectRow(IDC_BROWSER_CHECK, 1);
  EXPECT_TRUE(dialog.m_bRepairBrowser) << "setting a set check box changes nothing";
  EXPECT_TRUE(find(dialog.view(), IDC_BROWSER_REPAIR).enabled);
  // A disabled repair button does nothing.
  dialog.press(IDC_ROOT_REPAIR);
  // result() stays zero while the dialog has not been ended.
  EXPECT_FALSE(dialog.result());
  dialog.press(IDOK);
  EXPECT_EQ(IDOK, dialog.result());
}

// Each case is checked with both results: a failure through the recorded message box and a success
// through the control texts.
TEST(ConfigDlg, RootRepairInstallsOrReportsTheEnvelopeError) {
  testing_support::PlatformRoot root;
  // The raw pointer stays usable because setDialogHost owns the host until the previous one is put
  // back.
  auto* host = new RecordingDialogHost;
  auto previous = platform::setDialogHost(std::unique_ptr<platform::DialogHost>(host));
  {
    // Scoped so this first dialog is gone before the installation runs.
    CConfigDlg dialog;
    dialog.m_nRootState = ROOT_MISSING;
    dialog.init();
    dialog.press(IDC_ROOT_CHECK);
    dialog.press(IDC_ROOT_REPAIR);
    ASSERT_EQ(1u, host->messageBoxes.size()) << "no installation: no envelope";
    EXPECT_EQ("Certificate Format Error", host->messageBoxes[0].text);
    EXPECT_EQ("WARNING", host->messageBoxes[0].caption);
  }
  // Installation alone leaves the root missing, so the repair below has real work to do.
  testing_support::runOk(std::string(VELMO_SERVER_INSTALL));
  CConfigDlg dialog;
  dialog.m_nRootState = RootCertCheck();
  ASSERT_EQ(ROOT_MISSING, dialog.m_nRootState);
  dialog.init();
  dialog.press(IDC_ROOT_CHECK);
  dialog.press(IDC_ROOT_REPAIR);
  // The count is still the one message from the failed repair above.
  EXPECT_EQ(1u, host->messageBoxes.size()) << "no message on success";
  EXPECT_EQ("CertificateChain Repaired successfully", find(dialog.view(), IDC_ROOT_CHECK).text);
  EXPECT_FALSE(find(dialog.view(), IDC_ROOT_CHECK).enabled);
  EXPECT_FALSE(find(dialog.view(), IDC_ROOT_REPAIR).enabled);
  EXPECT_EQ(ROOT_PRESENT, RootCertCheck());
  platform::setDialogHost(std::move(previous));
}

// AppData points at a temporary folder so the check and repair touch only the profiles made here.
TEST(ConfigDlg, BrowserRepairAppendsOrShowsForbidden) {
  testing_support::TempDir dir;
  setenv("AppData", dir.path().c_str(), 1);
  const auto profiles = dir.path() / "Mozilla" / "Firefox" / "Profiles";
  std::filesystem::create_directories(profiles / "a");
  testing_support::writeFile(profiles / "a" / "prefs.js", "// prefs\n");
  auto* host = new RecordingDialogHost;
  auto previous = platform::setDialogHost(std::unique_ptr<platform::DialogHost>(host));

  CConfigDlg dialog;
  // One profile whose prefs.js lacks the setting is enough for the check to report it missing.
  dialog.m_nBrowserState = VyrFileConfigCheck();
  ASSERT_EQ(FIREFOX_PREF_MISSING, dialog.m_nBrowserState);
  dialog.init();
  dialog.press(IDC_BROWSER_CHECK);
  dialog.press(IDC_BROWSER_REPAIR);
  EXPECT_TRUE(host->messageBoxes.empty());
  EXPECT_EQ("Optimizing Success", find(dialog.view(), IDC_BROWSER_CHECK).text);
  EXPECT_EQ(FIREFOX_OK, VyrFileConfigCheck());

  // A prefs.js that cannot be appended to (a folder refuses it even to root).
  std::filesystem::create_directories(profiles / "b" / "prefs.js");
  // With profile b's prefs.js a folder, the repair fails even though profile a is already good.
  CConfigDlg denied;
  denied.m_nBrowserState = FIREFOX_PREF_MISSING;
  denied.init();
  denied.press(IDC_BROWSER_CHECK);
  denied.press(IDC_BROWSER_REPAIR);
  ASSERT_EQ(1u, host->messageBoxes.size());
  EXPECT_EQ("FORBIDDEN", host->messageBoxes[0].text);
  EXPECT_EQ("WARNING", host->messageBoxes[0].caption);
  EXPECT_TRUE(find(denied.view(), IDC_BROWSER_NOTICE).visible);
  // The check box stays enabled because a failed repair leaves the browser state as it was.
  EXPECT_TRUE(find(denied.view(), IDC_BROWSER_CHECK).enabled) << "a failed repair changes no state";
  platform::setDialogHost(std::move(previous));
}

// Taiwan and Hong Kong give 1 and PRC gives 0 whatever came before; Singapore and Macao return the
// previous value; English gives 2.
TEST(ConfigDlg, LanguageRuleKeepsThePreviousChoiceForOtherChineseSublanguages) {
  struct Row {
    LCID lcid;
    int previous, language;
    const char* why;
  } rows[] = {
      {0x0404, 0, 1, "Taiwan"},       {0x0C04, 0, 1, "Hong Kong"},  {0x0804, 1, 0, "PRC"},
      {0x1004, 1, 1, "Singapore keeps"}, {0x1404, 0, 0, "Macao keeps"}, {0x0409, 1, 2, "English"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.language, ConfigDlgLanguage(row.lcid, row.previous)) << row.why;
}

}  // namespace
