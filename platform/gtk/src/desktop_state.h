// The state shared by a GtkDesktop, its dialog hosts and the calls in flight.
#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk_host.h"

namespace platform {

// One dialog asked for: opened on the user-interface thread, waited for by the asker.
struct DialogCall {
  enum class State { Pending, Running, Done };
  State state = State::Pending;  // under GtkDesktopState::mutex
  INT_PTR code = IDCANCEL;
  std::optional<std::string> path;
  // On the user-interface thread: opens the dialog, which later finishes the call.
  std::function<void(const std::shared_ptr<DialogCall>&)> open;
};

// A dialog shown on the user-interface thread.
class DialogSession {
 public:
  virtual ~DialogSession() = default;
  // Ends the dialog as cancelled, at once or as soon as the running handler returns.
  virtual void cancel() = 0;
};

struct GtkTray;

struct GtkDesktopState : std::enable_shared_from_this<GtkDesktopState> {
  std::thread::id uiThread;
  GMainLoop* loop = nullptr;

  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;                             // under mutex
  std::vector<std::shared_ptr<DialogCall>> pending;  // under mutex: asked, not yet opened

  std::vector<DialogSession*> sessions;  // user-interface thread only
  GtkTray* tray = nullptr;               // user-interface thread only

  bool onUiThread() const { return std::this_thread::get_id() == uiThread; }
  // Opens the call's dialog and waits for its end; IDCANCEL once the desktop has stopped.
  void perform(const std::shared_ptr<DialogCall>& call);
  void finish(DialogCall& call, INT_PTR code, std::optional<std::string> path = std::nullopt);
  // Runs fn on the user-interface thread without waiting.
  void post(std::function<void()> fn);
  void invoke(const std::function<void()>& fn);
  // The pending calls end as cancelled (under mutex), the open sessions too (UI thread).
  void cancelPendingLocked();
  void cancelSessions();
  void cancelAll();
  void forget(DialogSession* session);
  // The main loop (user-interface thread) until stopLoop(); at once when stopped already.
  void runLoop();
  // From any thread: open and later dialogs end as cancelled and runLoop() returns.
  void stopLoop();

 private:
  void waitOffUiThread(const std::shared_ptr<DialogCall>& call);
  void openOnUiThread(const std::shared_ptr<DialogCall>& call);
};

// The dialogs (user-interface thread).
void openModelWindow(GtkDesktopState& desktop, DialogModel& model,
                     const std::shared_ptr<DialogCall>& call);
void openMessageBox(GtkDesktopState& desktop, const MessageBoxRequest& request,
                    const std::shared_ptr<DialogCall>& call);
void openFileChooser(GtkDesktopState& desktop, const FileOpenRequest& request,
                     const std::shared_ptr<DialogCall>& call);

// Gives the window the keyboard focus once it is on the screen. A window manager does that
// for a presented window; without one (a bare X server, a kiosk) the focus request made
// before the window is mapped is refused, so it is made again when the map arrives.
void takeFocusWhenShown(GtkWidget* window);

// The tray (user-interface thread).
void setTrayIcon(GtkDesktopState& desktop, int iconId, const std::string& tip,
                 std::function<void()> onRightClick, std::function<void()> onActivate);
void dropTrayIcon(GtkDesktopState& desktop);
int popUpTrayMenu(const std::vector<TrayMenuItem>& items);

// Owners of GObject references.
struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <class T>
using GOwned = std::unique_ptr<T, GObjectUnref>;

}  // namespace platform
