// The program's frame: one instance per user, the signing log, a hidden main window that
// owns the tray icon and its menu, and the listener thread.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/shellapi.h"
#include "platform/tray_host.h"

inline constexpr const char* kProgramName = "velmo_local_sign_server_hxpr";
inline constexpr UINT WM_TRAYNOTIFY = WM_USER + 1;

enum TrayCommand : UINT { ID_TRAY_EXIT = 32772, ID_TRAY_CONFIGURE = 32774, ID_TRAY_FIREFOX_REPAIR = 32775 };
enum TrayIcon : int { IDI_HTTPS = 128, IDI_HTTP = 130 };

// The tray menu's language from an LCID: 1 Traditional Chinese for Chinese with sublanguage
// 1 or 3, 0 Simplified Chinese for any other Chinese, 2 English otherwise.
int TrayMenuLanguage(LCID lcid);
// Exit (default, always enabled), Configure, Firefox repair in that language. Without a
// valid credential Configure and Firefox repair are greyed; with one, Firefox repair is
// greyed unless a profile lacks the setting (firefoxState -4001).
platform::MenuModel BuildTrayMenu(int language, bool credentialValid, int firefoxState);

// What the listener thread runs; it returns the program's exit status when the listener has
// stopped (0) or failed to start (non-zero).
using ListenerBody = std::function<int(bool tls)>;
// The listener's thread functions (HttpsServerThread or HttpServerThread).
int runListenerThread(bool tls);

class Cptq_acx_svr_v3Dlg {
 public:
  explicit Cptq_acx_svr_v3Dlg(ListenerBody listener = runListenerThread);
  // Stops the listener thread if it still runs and waits for it; removes the icon.
  ~Cptq_acx_svr_v3Dlg();
  Cptq_acx_svr_v3Dlg(const Cptq_acx_svr_v3Dlg&) = delete;
  Cptq_acx_svr_v3Dlg& operator=(const Cptq_acx_svr_v3Dlg&) = delete;

  // Adds the tray icon and starts the listener thread in the form the credential allows.
  BOOL OnInitDialog();
  void OnTrayNotify(UINT mouseMessage);
  void OnCommand(UINT id);
  void OnExit();
  void OnConfigure();
  void OnFirefoxRepair();
  // Stops the listener thread if it still runs, waits for it and gives the exit status it
  // returned (0 when none ran).
  int EndListener();

 private:
  void AddTrayIcon();
  void RemoveTrayIcon();
  void stopListener();

  ListenerBody listenerBody_;
  NOTIFYICONDATAW m_nid{};
  bool iconShown_ = false;
  bool https_ = false;
  std::thread listenerThread_;
  int listenerExitCode_ = 0;  // written by the listener thread before it ends
};

class Cptq_acx_svr_v3App {
 public:
  explicit Cptq_acx_svr_v3App(ListenerBody listener = runListenerThread) : listenerBody_(std::move(listener)) {}
  // FALSE when another instance runs (the program then ends silently) or the main window
  // could not be made.
  BOOL InitInstance();
  // The user-interface loop: tray events until Exit or the listener thread's end.
  void Run();
  // Ends the main window and its listener; the program's exit status: non-zero when the
  // listener could not start, else 0.
  int ExitInstance();

  Cptq_acx_svr_v3Dlg* mainWindow() { return m_pMainWnd.get(); }

 private:
  ListenerBody listenerBody_;
  std::unique_ptr<Cptq_acx_svr_v3Dlg> m_pMainWnd;
};
