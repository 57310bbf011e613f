/*
 * Runs the program's frame. InitInstance claims the one-instance name and builds the hidden main
 * window. That window's OnInitDialog picks HTTPS or plain HTTP from the credential check, adds the
 * matching tray icon and starts the listener thread. Run then serves tray events until Exit, or
 * the listener's own end, calls the tray host's quit. ExitInstance then joins the listener and
 * returns its status. The user-interface and listener threads share the stop flag and
 * g_listenerDone. The listener, not Exit, releases the signing state.
 */
#include "app/server_app.h"

#include <atomic>
#include <chrono>

#include "app/server_cleanup.h"
#include "app/server_threads.h"
#include "platform/dialog_host.h"
#include "platform/synch.h"
#include "ptq_acx/ptq_acx_log.h"
#include "setup/config_dlg.h"
#include "setup/firefox_setup.h"
#include "setup/root_setup.h"

namespace {

// Rows follow TrayMenuLanguage's indices 0, 1 and 2; columns follow kTrayMenuIds' order, so a row
// and an id pair by position.
const char* const g_trayMenuText[3][3] = {
    {"退出", "配置", "FireFox修复"},
    {"退出", "配置", "FireFox修復"},
    {"exit", "configure", "FireFoxRepair"},
};

constexpr UINT kTrayMenuIds[3] = {ID_TRAY_EXIT, ID_TRAY_CONFIGURE, ID_TRAY_FIREFOX_REPAIR};

// Set once the listener has returned and its thread released the signing state.
std::atomic<bool> g_listenerDone{false};

}  // namespace

int TrayMenuLanguage(LCID lcid) {
  // The low ten bits of an LCID are the primary language and the next six the sublanguage. Traced:
  // 0x0404 gives primary 4 and sub 1, so 1. 0x0804 gives sub 2, so 0. 0x0409 gives primary 9, so
  // 2.
  const unsigned primary = lcid & 0x3FF;
  const unsigned sub = (lcid >> 10) & 0x3F;
  if (primary != 4) return 2;
  return sub == 1 || sub == 3 ? 1 : 0;
}

platform::MenuModel BuildTrayMenu(int language, bool credentialValid, int firefoxState) {
  platform::MenuModel menu;
  // Every item starts enabled, and only the first (Exit) is marked default; the branches below
  // only grey items.
  for (int i = 0; i < 3; ++i) menu.items.push_back({kTrayMenuIds[i], g_trayMenuText[language][i], true, i == 0});
  if (!credentialValid) {
    menu.items[1].enabled = false;
    menu.items[2].enabled = false;
  } else {
    // With a valid credential, Configure stays enabled.
    menu.items[2].enabled = firefoxState == FIREFOX_PREF_MISSING;
  }
  return menu;
}

int runListenerThread(bool tls) { return tls ? HttpsServerThread() : HttpServerThread(); }

Cptq_acx_svr_v3Dlg::Cptq_acx_svr_v3Dlg(ListenerBody listener) : listenerBody_(std::move(listener)) {}

Cptq_acx_svr_v3Dlg::~Cptq_acx_svr_v3Dlg() {
  stopListener();
  RemoveTrayIcon();
}

int Cptq_acx_svr_v3Dlg::EndListener() {
  stopListener();
  return listenerExitCode_;
}

BOOL Cptq_acx_svr_v3Dlg::OnInitDialog() {
  // The credential check runs once per start. https_ must be set before AddTrayIcon, whose icon id
  // follows it.
  const std::string whyNotHttps = WhyNotHttps();
  https_ = whyNotHttps.empty();
  if (!https_) reportPlainHttp(whyNotHttps);
  AddTrayIcon();
  // Reset before the thread starts, so stopListener waits for this run's listener rather than
  // seeing an earlier run's done flag.
  g_listenerDone.store(false);
  // Rearmed so that this thread's ServerCleanup releases the signing state again at its end.
  ServerCleanupArm();
  listenerExitCode_ = 0;
  listenerThread_ = std::thread([this] {
    // Written before the done flag is set; EndListener reads it only after join.
    listenerExitCode_ = listenerBody_(https_);
    g_listenerDone.store(true);
    // A listener thread that ends by itself (its start-up failed) ends the program.
    platform::trayHost().quit();
  });
  return TRUE;
}

void Cptq_acx_svr_v3Dlg::AddTrayIcon() {
  m_nid.cbSize = sizeof m_nid;
  m_nid.hWnd = this;
  m_nid.uID = https_ ? IDI_HTTPS : IDI_HTTP;
  m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  m_nid.uCallbackMessage = WM_TRAYNOTIFY;
  m_nid.hIcon = iconResource(https_ ? IDI_HTTPS : IDI_HTTP);
  m_nid.szTip[0] = 0;
  // Records success so that RemoveTrayIcon deletes only an icon that was added. Exit and the
  // destructor both call it, and the second call then does nothing.
  iconShown_ = Shell_NotifyIconW(NIM_ADD, &m_nid) != FALSE;
}

void Cptq_acx_svr_v3Dlg::RemoveTrayIcon() {
  if (!iconShown_) return;
  Shell_NotifyIconW(NIM_DELETE, &m_nid);
  iconShown_ = false;
}

void Cptq_acx_svr_v3Dlg::OnTrayNotify(UINT mouseMessage) {
  if (mouseMessage != WM_RBUTTONDOWN) return;
  const bool valid = IsServerCertValid() == 1;
  // The Firefox check runs only with a valid credential; without one, BuildTrayMenu greys repair
  // anyway.
  const int firefox = valid ? VyrFileConfigCheck() : FIREFOX_OK;
  const UINT chosen = platform::trayHost().showMenu(BuildTrayMenu(TrayMenuLanguage(GetSystemDefaultLCID()), valid, firefox));
  // 0 means the menu closed with no item chosen.
  if (chosen != 0) OnCommand(chosen);
}

void Cptq_acx_svr_v3Dlg::OnCommand(UINT id) {
  switch (id) {
    case ID_TRAY_EXIT: OnExit(); return;
    case ID_TRAY_CONFIGURE: OnConfigure(); return;
    case ID_TRAY_FIREFOX_REPAIR: OnFirefoxRepair(); return;
    default: return;
  }
}

// The listener thread owns the signing state: Exit stops it and lets it release that state once,
// after its last request, rather than releasing it under a request still running.
void Cptq_acx_svr_v3Dlg::OnExit() {
  g_stopServer.store(1);
  platform::dialogHost().cancelOpenDialog();
  RemoveTrayIcon();
  // There is no join here: ExitInstance waits for the listener once Run has returned.
  platform::trayHost().quit();
}

void Cptq_acx_svr_v3Dlg::OnConfigure() {
  CConfigDlg dialog;
  dialog.m_nRootState = RootCertCheck();
  dialog.m_nBrowserState = VyrFileConfigCheck();
  platform::dialogHost().runModal(dialog);
}

void Cptq_acx_svr_v3Dlg::OnFirefoxRepair() {
  if (FirefoxPrefsRepairAll() == FIREFOX_ACCESS_DENIED) MessageBoxA(nullptr, "FORBIDDEN", "WARNING", MB_OK);
  else MessageBoxA(nullptr, "Operate Successfully", "INFO", MB_OK);
}

void Cptq_acx_svr_v3Dlg::stopListener() {
  // If nothing was started, or it was already joined, this returns at once and leaves
  // listenerExitCode_ as it was (0 when none ran).
  if (!listenerThread_.joinable()) return;
  g_stopServer.store(1);
  // A dialog a method opens after Exit's cancel is cancelled too.
  while (!g_listenerDone.load()) {
    platform::dialogHost().cancelOpenDialog();
    // Polls every 50 ms until the listener thread sets g_listenerDone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  listenerThread_.join();
}

BOOL Cptq_acx_svr_v3App::InitInstance() {
  ptq_acx_setLog(nullptr, -1);
  ptq_acx_logInfo("InitInstance:%s,", kProgramName);
  // Widens each byte to one 16-bit unit, which holds for this ASCII name.
  std::u16string name(kProgramName, kProgramName + std::char_traits<char>::length(kProgramName));
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  // Read straight after CreateMutexW, before any other call can overwrite the last error.
  const bool alreadyRunning = GetLastError() == ERROR_ALREADY_EXISTS;
  if (alreadyRunning) ptq_acx_logInfo("ERROR_ALREADY_EXISTS,");
  // The handle stays open for the life of the process: the name marks this instance.
  if (mutex != nullptr) ReleaseMutex(mutex);
  if (alreadyRunning) return FALSE;
  m_pMainWnd = std::make_unique<Cptq_acx_svr_v3Dlg>(listenerBody_);
  // The window's FALSE result also ends the program.
  return m_pMainWnd->OnInitDialog();
}

void Cptq_acx_svr_v3App::Run() {
  platform::trayHost().run([this](UINT mouseMessage) {
    if (m_pMainWnd) m_pMainWnd->OnTrayNotify(mouseMessage);
  });
}

int Cptq_acx_svr_v3App::ExitInstance() {
  // EndListener joins first, so the status is the thread's final value. The reset then runs the
  // destructor, which has nothing left to join and removes the icon if it is still shown.
  const int status = m_pMainWnd ? m_pMainWnd->EndListener() : 0;
  m_pMainWnd.reset();
  return status;
}
