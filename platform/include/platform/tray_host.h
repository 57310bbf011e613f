// The tray icon and its menu as models behind a host, like the dialogs (dialog_host.h): the
// program says which icon to show and which menu to open; the host draws them and reports
// the user's clicks and the chosen command.
//
// The scripted host (tests) is chosen when VELMO_TRAY_SCRIPT names a script. It appends one
// JSON line per event to the trace file VELMO_DIALOG_TRACE (shared with the dialogs):
//   {"tray":"add","icon":128}                  an icon was added (icon resource number)
//   {"tray":"remove","icon":128}               it was removed
//   {"trayMenu":[{"id":32772,"text":"exit","enabled":true,"default":true},...]}
//   {"trayChoose":32774}                       the command the script chose (0: dismissed)
//   {"trayIgnored":32775}                      the script chose a greyed or unknown item
// The script is a text file, one action per line, run once the program's loop starts:
//   rclick         a right button press on the icon
//   lclick         a left button press on the icon
//   choose <id>    in the menu that a click opened: the item with that command id
//   dismiss        in that menu: close it without a choice
//   wait <ms>      pause (ended early when the loop is asked to quit)
//   until <path>   pause until that file exists (a test's go-ahead)
// Blank lines and lines starting with "#" are skipped. A menu that opens with no choose or
// dismiss line next is dismissed. After the last line the host waits until quit().
// Without a script the host shows nothing and its loop waits until quit().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform {

struct MenuItem {
  UINT id = 0;
  std::string text;  // UTF-8
  bool enabled = true;
  bool isDefault = false;  // drawn in bold
};

struct MenuModel {
  std::vector<MenuItem> items;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual void addIcon(UINT id, int iconResource) = 0;
  virtual void removeIcon(UINT id) = 0;
  // Shows the menu at the cursor; the chosen enabled item's id, 0 when dismissed.
  virtual UINT showMenu(const MenuModel& menu) = 0;
  // The user-interface thread's loop: reports each mouse press on an icon (WM_LBUTTONDOWN,
  // WM_RBUTTONDOWN) until quit() is called.
  virtual void run(const std::function<void(UINT mouseMessage)>& onIconEvent) = 0;
  // From any thread: run() returns (at once when it has not started yet).
  virtual void quit() = 0;
};

// The process's tray host, chosen from the environment on first use.
TrayHost& trayHost();
// Replaces the host (tests); returns the previous one.
std::unique_ptr<TrayHost> setTrayHost(std::unique_ptr<TrayHost> host);

}  // namespace platform
