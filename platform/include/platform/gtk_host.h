// The desktop host over GTK 3: dialogs drawn from their models' views, message boxes, the
// file-open dialog and the tray icon. GTK runs on one thread only, the user-interface thread
// that creates the GtkDesktop; the other threads ask it for a dialog and wait for its end.
// Link the platform_gtk library; this header itself needs no GTK.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dialog_host.h"
#include "platform/tray_host.h"

namespace platform {

// A display is named (DISPLAY or WAYLAND_DISPLAY) and GTK can open it. Call it on the thread
// that is to become the user-interface thread.
bool displayAvailable();

struct TrayMenuItem {
  int id = 0;  // 0: a separator
  std::string text;
  bool enabled = true;
  bool isDefault = false;  // drawn bold
};

struct GtkDesktopState;

class GtkDesktop {
 public:
  // Opens the display (gtk_init) on the calling thread, which becomes the user-interface
  // thread; throws std::runtime_error when no display can be opened.
  GtkDesktop();
  // Cancels what is still open and removes the tray icon; on the user-interface thread.
  ~GtkDesktop();
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  // Runs the main loop until quit(); at once when quit() came first.
  void run();
  // From any thread: open dialogs end as cancelled, dialogs asked for later end as cancelled
  // without showing, and run() returns.
  void quit();

  // A dialog host drawing on this desktop, usable from any thread. Off the user-interface
  // thread a call waits for the dialog's end; on it the call runs a nested loop. It stays
  // safe to call after the desktop is gone (every dialog then ends as cancelled).
  std::unique_ptr<DialogHost> dialogHost();

  // A tray host on this desktop: its run() is this desktop's main loop and reports presses on
  // the icon (tip: the icon's tooltip and title); its quit() is quit(). Safe to call after
  // the desktop is gone, like the dialog host.
  std::unique_ptr<TrayHost> trayHost(const std::string& tip);

  // Runs fn on the user-interface thread and waits for it (directly when already there).
  // Off that thread it waits for run(); after quit() it does nothing.
  void invoke(const std::function<void()>& fn);

  // Writes a PNG of the shown window whose title is caption; false when there is none.
  // From any thread.
  bool writeWindowPng(const std::string& caption, const std::string& pngPath);

  // The tray icon: 128 (HTTPS) or 130 (HTTP). The callbacks run on the user-interface
  // thread. From any thread (through invoke); adding again replaces image, tip and callbacks.
  void addTrayIcon(int iconId, const std::string& tip, std::function<void()> onRightClick,
                   std::function<void()> onActivate = {});
  void removeTrayIcon();
  // Pops up a menu at the pointer and returns the chosen id, or 0 when dismissed. On the
  // user-interface thread (from onRightClick); elsewhere it is marshalled there.
  int showTrayMenu(const std::vector<TrayMenuItem>& items);

 private:
  std::shared_ptr<GtkDesktopState> state_;
};

}  // namespace platform
