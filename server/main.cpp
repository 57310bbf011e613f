// velmo_local_sign_server_hxpr: the local signing server. One instance per user; a tray icon
// with its menu (Exit, Configure, Firefox repair); the listener on 127.0.0.1:8023 or 8024 in
// a listener thread. SIGINT and SIGTERM end it as Exit does.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "app/host_choice.h"
#include "app/server_app.h"
#include "app/server_cleanup.h"
#include "dialogs/dialog_language.h"
#include "transport/listener.h"
#include "methods/log_text.h"
#include "platform/data_folder.h"
#include "platform/dialog_host.h"
#include "platform/gtk_host.h"
#include "platform/tray_host.h"
#include "ptq_acx/ptq_acx_gather.h"
#include "ptq_acx/ptq_acx_log.h"

namespace {

// SIGINT and SIGTERM are taken by one thread of their own (blocked everywhere else), so
// that a stop may do what a signal handler may not: cancel an open dialog and end the
// user-interface loop, as the tray's Exit does. SIGUSR1 only ends that thread.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { waitForStop(); });
  }
  ~StopSignals() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void waitForStop() {
    int signal = 0;
    while (sigwait(&set_, &signal) == 0) {
      if (signal == SIGUSR1) return;
      g_stopServer.store(1);
      platform::dialogHost().cancelOpenDialog();
      platform::trayHost().quit();
    }
  }

  sigset_t set_;
  std::thread thread_;
};

// The hosts of the dialogs and the tray, chosen once before the main window adds its icon.
// The desktop made (if any) is the user-interface thread's and must outlive the app; what
// was chosen is told once the instance runs (a second start ends silently).
struct Hosts {
  std::unique_ptr<platform::GtkDesktop> desktop;
  const char* told = nullptr;
};

Hosts installHosts() {
  Hosts hosts;
  if (ScriptedHostsAsked()) return hosts;
  if (platform::displayAvailable()) {
    try {
      hosts.desktop = std::make_unique<platform::GtkDesktop>();
      platform::setDialogHost(hosts.desktop->dialogHost());
      platform::setTrayHost(hosts.desktop->trayHost(kProgramName));
      hosts.told = "dialogs and tray icon on the display";
      return hosts;
    } catch (const std::exception&) {
      // As if there were no display.
    }
  }
  if (std::unique_ptr<platform::DialogHost> console = platform::makeConsoleHost()) {
    platform::setDialogHost(MakeTerminalHost(std::move(console)));
    hosts.told = "no display: dialogs are asked on this terminal while the server is in its foreground; no tray icon";
    return hosts;
  }
  platform::setDialogHost(MakeLoggingCancelHost());
  hosts.told = "no display and no terminal: every dialog ends as cancelled (the signing log says which); no tray icon";
  return hosts;
}

// The signing log is opened only where its folder exists; a folder that is not there would
// leave the user wondering why no log appears.
void reportMissingSignLogFolder() {
  char value[256] = {};
  if (ptq_acx_getSignLogPath(value, sizeof value - 1) <= 0) return;
  const std::string_view path(value);
  const size_t last = path.find_last_of('/');
  if (last == std::string_view::npos) return;
  const std::string folder(path.substr(0, last + 1));
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return;
  std::fprintf(stderr, "%s: the signing log folder %s does not exist: no signing log is written (make it, then restart the server)\n",
               kProgramName, server_escapeForLog(folder).c_str());
}

// The dialogs' language at start: each dialog begins in Simplified Chinese and keeps it for a
// Chinese locale of a region it does not name.
const char* dialogLanguageName() {
  switch (dialogLanguageFor(GetSystemDefaultLCID(), kSimplifiedChinese)) {
    case kSimplifiedChinese: return "Simplified Chinese";
    case kTraditionalChinese: return "Traditional Chinese";
    default: return "English";
  }
}

// A registered token module that does not load only leaves its certificates out of every
// chooser; naming it once here tells the user why.
void reportModulesThatDoNotLoad() {
  constexpr int kView32 = 1;  // the view the signing core reads the provider lists in
  const struct {
    const char* kind;
    int (*paths)(ptq_acx_providerTable, int);
  } kLists[] = {{"PKCS#11", ptq_acx_getPkcs11ProvidersByWow}, {"SKF", ptq_acx_getSkfProvidersByWow}};
  for (const auto& list : kLists) {
    ptq_acx_providerTable paths = {};
    const int count = list.paths(paths, kView32);
    for (int i = 0; i < count; ++i) {
      void* module = dlopen(paths[i], RTLD_NOW | RTLD_LOCAL);
      if (module != nullptr) {
        dlclose(module);
        continue;
      }
      const char* why = dlerror();
      std::fprintf(stderr, "%s: the registered %s module %s does not load: its certificates are not offered (%s)\n",
                   kProgramName, list.kind, server_escapeForLog(paths[i]).c_str(),
                   server_escapeForLog(why != nullptr ? why : "").c_str());
    }
  }
}

// What another account could have put into the data folder is never used: the server
// refuses to start, naming each path and how to mend it. A hive that does not read whole is
// named too, and the server starts without it (it serves what it can, and says so).
bool refusesTheDataFolder(std::vector<platform::FileProblem>& damaged) {
  bool refused = false;
  for (auto& problem : platform::checkDataFolder()) {
    if (problem.kind == platform::FileProblem::Kind::Damaged) {
      damaged.push_back(std::move(problem));
      continue;
    }
    std::fprintf(stderr, "%s: %s\n", kProgramName, platform::describeEscaped(problem).c_str());
    refused = true;
  }
  if (refused) std::fprintf(stderr, "%s: not started: nothing of the data folder is used until it is mended\n", kProgramName);
  return refused;
}

void reportDamagedHives(const std::vector<platform::FileProblem>& damaged) {
  for (const auto& problem : damaged) {
    const std::string text = platform::describeEscaped(problem);
    std::fprintf(stderr, "%s: a registry hive is not used: %s\n", kProgramName, text.c_str());
    ptq_acx_logError("a registry hive is not used:%s,", text.c_str());
  }
}

void printHelp() {
  std::puts(
      "usage: velmo_local_sign_server_hxpr\n"
      "\n"
      "The local signing server. Serves signing requests from pages and local programs on\n"
      "127.0.0.1:8023 (8024 when 8023 is taken): over HTTPS with the installation's TLS\n"
      "credential while its certificate is valid, else over plain HTTP. A second start by the\n"
      "same user ends at once. Ctrl-C (SIGINT) or SIGTERM stops it as the tray's Exit does.\n"
      "\n"
      "Exit status: 0 after Exit, SIGINT or SIGTERM, and for a second start; 1 when it could\n"
      "not start (a data folder it refuses, both ports taken, a TLS credential that OpenSSL\n"
      "refuses: the reason is on standard error); 2 for an unknown argument.\n"
      "\n"
      "Reads:\n"
      "  VELMO_PLATFORM_ROOT   the platform data folder (registry, certificate stores, key\n"
      "                        containers, the single-instance lock); default\n"
      "                        ~/.local/share/velmo-platform\n"
      "  registry HKLM\\SOFTWARE\\VELMO_II\\LocalSignServer   installation data written by\n"
      "                        velmo_server_install (TLS credential, allowed page origins,\n"
      "                        root certificates); MaxRequestBytes there (decimal) caps a\n"
      "                        request's size, 64 MiB without it\n"
      "  registry HKCU\\SOFTWARE\\VELMO_II\\Log SignLogPath    where the signing log goes\n"
      "  registry HKLM\\SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\<name> P11ImagePath\n"
      "  registry HKLM\\SOFTWARE\\VELMO_II\\Cryptography\\SKF\\Provider\\<name> SKFImagePath\n"
      "                        the token modules searched when a page signs (32-bit view,\n"
      "                        velmo_reg without --64); one that does not load is named at start\n"
      "  SOFTHSM2_CONF, VELMO_SOFT_SKF_CONFIG   read by the token modules themselves (SoftHSM2's\n"
      "                        token folder, the software SKF token's content): give them\n"
      "                        to the server as to the module's own tools\n"
      "  LC_ALL, LC_MESSAGES, LANG   the first one set chooses the dialogs' language: a\n"
      "                        Chinese locale (zh_CN, zh_TW, zh_HK...) Chinese, else English\n"
      "  AppData               Firefox profiles under $AppData/Mozilla/Firefox/Profiles;\n"
      "                        without it ~/.mozilla/firefox\n"
      "  DISPLAY, WAYLAND_DISPLAY   with a display the dialogs and the tray icon are drawn\n"
      "                        there; without one the dialogs are asked on the terminal the\n"
      "                        server runs in while it is in that terminal's foreground, and\n"
      "                        otherwise every dialog is cancelled\n"
      "  VELMO_DIALOG_SCRIPT, VELMO_DIALOG_TRACE   scripted dialogs and their trace (tests)\n"
      "  VELMO_TRAY_SCRIPT     scripted tray clicks and menu choices (tests); the trace goes\n"
      "                        to VELMO_DIALOG_TRACE");
}

}  // namespace

// In the sanitizer build: the font library behind the desktop keeps its caches for the life
// of the process; LeakSanitizer is told so by the program itself, wherever it is started.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    if (help) printHelp();
    else std::fprintf(stderr, "velmo_local_sign_server_hxpr: unknown argument %s (see --help)\n", argv[1]);
    return help ? 0 : 2;
  }
  std::vector<platform::FileProblem> damaged;
  if (refusesTheDataFolder(damaged)) return 1;
  // Before any other thread starts, so that all of them inherit the blocked signals.
  StopSignals stopSignals;
  const Hosts hosts = installHosts();
  int status = 0;
  {
    Cptq_acx_svr_v3App app;
    if (app.InitInstance()) {
      if (hosts.told) std::fprintf(stderr, "%s: %s; dialogs in %s\n", kProgramName, hosts.told, dialogLanguageName());
      reportDamagedHives(damaged);
      reportMissingSignLogFolder();
      reportModulesThatDoNotLoad();
      app.Run();
    }
    status = app.ExitInstance();
  }
  // The listener thread released the signing state already; this covers a start that made none.
  ServerCleanup();
  return status;
}
