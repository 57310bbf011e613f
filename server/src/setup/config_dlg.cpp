#include "setup/config_dlg.h"

#include "setup/firefox_setup.h"
#include "setup/root_setup.h"

int g_configDlgLang = 0;

namespace {

using platform::Control;
using platform::ControlKind;

enum { kLangSimplified = 0, kLangTraditional = 1, kLangEnglish = 2 };

const char* const g_configDlgText[3][4] = {
    {"信息配置", "确定", "取消", "修复"},
    {"信息配置", "確定", "取消", "修復"},
    {"CONFIGURATION", "OK", "CANCEL", "RESTORE"},
};
const char* const g_rootChainText[3][3] = {
    {"修复证书链环境", "证书链完整，无需修复", "证书链修复成功"},
    {"修復證書鏈環境", "證書鏈完整，無需修復", "證書鏈修復成功"},
    {"RepairCertificateChain", "CertificateChain is intact,no repair", "CertificateChain Repaired successfully"},
};
const char* const g_browserCfgText[3][4] = {
    {"优化系统环境", "系统环境良好，无需优化", "系统环境修复成功", "没有找到firefox文件"},
    {"優化系統環境", "系統環境良好，無需優化", "系統環境修復成功", "沒有找到firefox文件"},
    {"Optimizing System Environment", "SystemConfigure is good,no optimization", "Optimizing Success",
     "Firefox file not found"},
};
const char* const g_permissionText[3] = {"当前登录用户权限不足!!!", "當前登錄用戶權限不足!!!", "Permission Denied!!!"};

enum { kOffer = 0, kIntact = 1, kRepaired = 2, kNotFound = 3 };


using platform::makeControl;

void warn(const char* text) { MessageBoxA(nullptr, text, "WARNING", MB_OK); }

}  // namespace

void configDlgResetLanguage() { g_configDlgLang = 0; }

int ConfigDlgLanguage(LCID lcid, int previous) {
  const unsigned primary = lcid & 0x3FF;
  const unsigned sub = (lcid >> 10) & 0x3F;
  if (primary != 4) return kLangEnglish;
  if (sub == 1 || sub == 3) return kLangTraditional;
  if (sub == 2) return kLangSimplified;
  return previous;
}

CConfigDlg::CConfigDlg() {
  g_configDlgLang = ConfigDlgLanguage(GetSystemDefaultLCID(), g_configDlgLang);
  view_.name = "CConfigDlg";
  view_.width = 301;
  view_.height = 157;
  view_.controls = {
      makeControl(IDOK, ControlKind::Button, 23, 136, 50, 14),
      makeControl(IDCANCEL, ControlKind::Button, 245, 136, 50, 14),
      makeControl(IDC_ROOT_CHECK, ControlKind::CheckBox, 45, 31, 138, 15),
      makeControl(IDC_ROOT_REPAIR, ControlKind::Button, 198, 30, 50, 16),
      makeControl(IDC_ROOT_NOTICE, ControlKind::Label, 57, 48, 115, 13),
      makeControl(IDC_BROWSER_CHECK, ControlKind::CheckBox, 45, 81, 139, 15),
      makeControl(IDC_BROWSER_REPAIR, ControlKind::Button, 198, 81, 50, 16),
      makeControl(IDC_BROWSER_NOTICE, ControlKind::Label, 59, 100, 114, 11),
  };
  control(IDOK).isDefault = true;
  view_.focus = IDOK;
}

void CConfigDlg::init() { doDataExchange(); }

void CConfigDlg::doDataExchange() {
  const int lang = g_configDlgLang;
  view_.caption = g_configDlgText[lang][0];
  control(IDOK).text = g_configDlgText[lang][1];
  control(IDCANCEL).text = g_configDlgText[lang][2];
  for (const int id : {IDC_ROOT_REPAIR, IDC_BROWSER_REPAIR}) {
    control(id).text = g_configDlgText[lang][3];
    control(id).enabled = false;
  }
  showRootState();
  showBrowserState();
}

void CConfigDlg::showRootState() {
  const int lang = g_configDlgLang;
  Control& check = control(IDC_ROOT_CHECK);
  Control& notice = control(IDC_ROOT_NOTICE);
  check.text = g_rootChainText[lang][m_nRootState == ROOT_PRESENT ? kIntact : kOffer];
  check.enabled = m_nRootState == ROOT_MISSING;
  notice.text = g_permissionText[lang];
  notice.visible = m_nRootState == ROOT_ACCESS_DENIED;
}

void CConfigDlg::showBrowserState() {
  const int lang = g_configDlgLang;
  Control& check = control(IDC_BROWSER_CHECK);
  Control& notice = control(IDC_BROWSER_NOTICE);
  switch (m_nBrowserState) {
    case FIREFOX_OK: check.text = g_browserCfgText[lang][kIntact]; break;
    case FIREFOX_NOT_FOUND: check.text = g_browserCfgText[lang][kNotFound]; break;
    default: check.text = g_browserCfgText[lang][kOffer]; break;
  }
  check.enabled = m_nBrowserState != FIREFOX_OK && m_nBrowserState != FIREFOX_ACCESS_DENIED &&
                  m_nBrowserState != FIREFOX_NOT_FOUND;
  notice.text = g_permissionText[lang];
  notice.visible = m_nBrowserState == FIREFOX_ACCESS_DENIED;
}

void CConfigDlg::toggle(int checkBoxId) {
  Control& check = control(checkBoxId);
  if (!check.enabled) return;
  BOOL& flag = checkBoxId == IDC_ROOT_CHECK ? m_bRepairRoot : m_bRepairBrowser;
  flag = !flag;
  check.checked = flag != FALSE;
  control(checkBoxId == IDC_ROOT_CHECK ? IDC_ROOT_REPAIR : IDC_BROWSER_REPAIR).enabled = flag != FALSE;
}

void CConfigDlg::repairRoot() {
  if (m_nRootState != ROOT_MISSING) return;
  const int lang = g_configDlgLang;
  switch (RootCertInstall()) {
    case ROOT_INSTALLED:
      control(IDC_ROOT_CHECK).text = g_rootChainText[lang][kRepaired];
      control(IDC_ROOT_CHECK).enabled = false;
      control(IDC_ROOT_REPAIR).enabled = false;
      control(IDC_ROOT_NOTICE).visible = false;
      return;
    case ROOT_STORE_DENIED:
      warn("FORBIDDEN");
      control(IDC_ROOT_NOTICE).text = g_permissionText[lang];
      control(IDC_ROOT_NOTICE).visible = true;
      return;
    default:
      warn("Certificate Format Error");
      return;
  }
}

void CConfigDlg::repairBrowser() {
  if (m_nBrowserState != FIREFOX_PREF_MISSING) return;
  const int lang = g_configDlgLang;
  if (FirefoxPrefsRepairAll() == FIREFOX_ACCESS_DENIED) {
    warn("FORBIDDEN");
    control(IDC_BROWSER_NOTICE).text = g_permissionText[lang];
    control(IDC_BROWSER_NOTICE).visible = true;
    return;
  }
  control(IDC_BROWSER_CHECK).text = g_browserCfgText[lang][kRepaired];
  control(IDC_BROWSER_CHECK).enabled = false;
  control(IDC_BROWSER_REPAIR).enabled = false;
  control(IDC_BROWSER_NOTICE).visible = false;
}

void CConfigDlg::press(int id) {
  const Control* pressed = view_.find(id);
  if (pressed == nullptr || !pressed->enabled || !pressed->visible) return;
  switch (id) {
    case IDOK:
    case IDCANCEL: result_ = id; return;
    case IDC_ROOT_CHECK:
    case IDC_BROWSER_CHECK: toggle(id); return;
    case IDC_ROOT_REPAIR: repairRoot(); return;
    case IDC_BROWSER_REPAIR: repairBrowser(); return;
    default: return;
  }
}

void CConfigDlg::selectRow(int id, int row) {
  const Control* check = view_.find(id);
  if (check == nullptr || check->kind != ControlKind::CheckBox) return;
  if (check->checked != (row != 0)) press(id);
}
