// The process's tray host and the tray icon call that goes through it.
#include "platform/tray_host.h"

#include <cstdlib>
#include <mutex>

#include "platform/shellapi.h"
#include "tray_quit.h"
#include "tray_scripted.h"

namespace platform {

namespace {

// Where there is no notification area: nothing is shown and the loop only waits.
class QuietTrayHost final : public TrayHost {
 public:
  // Icons are dropped, and menus return 0, the same value the scripted host returns for a
  // dismissed menu.
  void addIcon(UINT, int) override {}
  void removeIcon(UINT) override {}
  UINT showMenu(const MenuModel&) override { return 0; }
  // onIconEvent is never called; run returns only after quit is called, which may come from any
  // thread.
  void run(const std::function<void(UINT)>&) override { quit_.wait(); }
  void quit() override { quit_.request(); }

 private:
  QuitSignal quit_;
};

std::mutex g_hostMutex;
std::unique_ptr<TrayHost> g_host;

// A nonempty tray-script environment variable selects the scripted host; when it is unset or
// empty, the quiet host is used.
std::unique_ptr<TrayHost> hostFromEnvironment() {
  const char* script = std::getenv("VELMO_TRAY_SCRIPT");
  if (script != nullptr && script[0] != '\0') return makeScriptedTrayHost(script);
  return std::make_unique<QuietTrayHost>();
}

}  // namespace

// The host is made on the first call, under the mutex, so concurrent first calls create only one.
TrayHost& trayHost() {
  std::lock_guard lock(g_hostMutex);
  if (!g_host) g_host = hostFromEnvironment();
  return *g_host;
}

// Installs host and returns the previous one, which is null if trayHost was never called; passing
// null makes the next trayHost call build a host from the environment again.
std::unique_ptr<TrayHost> setTrayHost(std::unique_ptr<TrayHost> host) {
  std::lock_guard lock(g_hostMutex);
  std::swap(g_host, host);
  return host;
}

}  // namespace platform

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
  // Only add and delete are handled, and cbSize must match this structure's size exactly.
  if (data == nullptr || data->cbSize != sizeof(NOTIFYICONDATAW) || (message != NIM_ADD && message != NIM_DELETE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The icon handle's pointer value is passed on as an int, which is the number the scripted host
  // traces.
  if (message == NIM_ADD)
    platform::trayHost().addIcon(data->uID, static_cast<int>(reinterpret_cast<uintptr_t>(data->hIcon)));
  else
    platform::trayHost().removeIcon(data->uID);
  return TRUE;
}
