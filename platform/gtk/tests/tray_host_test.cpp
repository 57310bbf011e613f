// The tray host over the desktop, with a real XEmbed tray (Debian's trayer): presses on the
// embedded icon reach the loop as the mouse messages the program's tray handler expects, its
// menu answers with the chosen item's id, and quit() from another thread ends the loop.
#include <atomic>
#include <mutex>
#include <vector>

#include "desktop_fixture.h"
#include "platform/shellapi.h"
// X11's macros after gtest's headers.
#include <gtk/gtkx.h>

namespace gtk_test {
namespace {

class TrayHostTest : public DesktopTest {
 protected:
  GtkWidget* waitForShown(bool (*is)(GtkWidget*)) {
    GtkWidget* found = nullptr;
    waitFor([&] {
      desktop_->invoke([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next)
          if (is(GTK_WIDGET(item->data))) found = GTK_WIDGET(item->data);
        g_list_free(windows);
      });
      return found != nullptr;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return found;
  }
  static bool isEmbeddedIcon(GtkWidget* window) { return GTK_IS_PLUG(window) && gtk_widget_get_mapped(window); }
  static bool isShownMenu(GtkWidget* window) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child);
  }
  GtkWidget* menuItem(GtkWidget* menuWindow, int index) {
    GtkWidget* item = nullptr;
    desktop_->invoke([&] {
      GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(menuWindow))));
      item = GTK_WIDGET(g_list_nth_data(children, index));
      g_list_free(children);
    });
    return item;
  }
};

TEST_F(TrayHostTest, IconPressesBecomeMouseMessagesTheMenuAnswersAndQuitEndsTheLoop) {
  ChildProcess tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                     "--width", "64", "--height", "32"});
  std::unique_ptr<platform::TrayHost> host = desktop_->trayHost("Velmo");
  host->addIcon(128, 128);
  std::mutex seenMutex;
  std::vector<UINT> seen;
  std::atomic<UINT> chosen = 0;
  const platform::MenuModel menu{{{32772, "exit", true, true}, {32774, "configure", false, false},
                                  {32775, "FireFoxRepair", true, false}}};
  std::thread driver([&] {
    GtkWidget* icon = waitForShown(isEmbeddedIcon);
    EXPECT_NE(icon, nullptr) << "the icon was not embedded in the tray";
    if (icon) {
      click(icon, 1);
      click(icon, 3);
      GtkWidget* shown = waitForShown(isShownMenu);
      EXPECT_NE(shown, nullptr);
      if (shown) {
        click(menuItem(shown, 1));  // greyed: the menu stays
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(chosen, 0u);
        click(menuItem(shown, 2));
        EXPECT_TRUE(waitFor([&] { return chosen != 0; }));
      }
    }
    host->quit();
  });
  host->run([&](UINT mouseMessage) {
    {
      std::lock_guard lock(seenMutex);
      seen.push_back(mouseMessage);
    }
    if (mouseMessage == WM_RBUTTONDOWN) chosen = host->showMenu(menu);
  });
  driver.join();
  host->removeIcon(128);
  EXPECT_EQ((std::vector<UINT>{WM_LBUTTONDOWN, WM_RBUTTONDOWN}), seen);
  EXPECT_EQ(chosen, 32775u);
}

// Quit before the loop runs (the worker failed at start): run() returns at once.
TEST_F(TrayHostTest, QuitBeforeRunEndsTheLoopAtOnce) {
  std::unique_ptr<platform::TrayHost> host = desktop_->trayHost("Velmo");
  std::thread([&] { host->quit(); }).join();
  host->run([](UINT) { ADD_FAILURE() << "no icon, no press"; });
}

}  // namespace
}  // namespace gtk_test
