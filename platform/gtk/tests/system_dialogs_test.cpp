// Message boxes, the file-open dialog and the tray menu on the desktop.
#include <filesystem>
#include <fstream>
#include <optional>

#include "desktop_fixture.h"
// After GoogleTest: X11's headers define None.
#include <gtk/gtkx.h>

namespace gtk_test {
namespace {

// Fixture helpers that read GTK state through desktop_->invoke. Each one sets a local inside the
// lambda and returns it after invoke returns, so it relies on invoke having run the lambda by
// then.
class SystemDialogsTest : public DesktopTest {
 protected:
  // Looks up the dialog's button for a response id. gtk_dialog_get_widget_for_response gives null
  // when the dialog has no widget for that id.
  GtkWidget* responseButton(GtkWidget* dialog, int response) {
    GtkWidget* button = nullptr;
    desktop_->invoke([&] {
      button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    });
    return button;
  }
  // The window that holds a shown menu.
  GtkWidget* waitForMenu() {
    // A shown GtkMenu sits inside its own popup toplevel, so the search looks at each toplevel's
    // child. When several are mapped, the last one in the list wins.
    GtkWidget* menu = nullptr;
    waitFor([&] {
      desktop_->invoke([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
          GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
          if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) menu = child;
        }
        g_list_free(windows);
      });
      return menu != nullptr;
    });
    // The result of waitFor is ignored, so menu is null after a timeout and callers assert on it.
    // The short pause happens only after the menu has mapped and before anyone clicks it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return menu;
  }
  // The index counts every child of the menu, separators included. In the tray test, index 2 is
  // "Disabled" because the empty item sits at index 1. g_list_nth_data yields null past the end.
  GtkWidget* menuItem(GtkWidget* menu, int index) {
    GtkWidget* item = nullptr;
    desktop_->invoke([&] {
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
      item = GTK_WIDGET(g_list_nth_data(children, index));
      g_list_free(children);
    });
    return item;
  }
};

// The second field of the request is the window title, which the driver waits for. The box must
// carry GTK_MESSAGE_ERROR for MB_ICONERROR, and clicking the IDOK button must come back as the
// result.
TEST_F(SystemDialogsTest, AMessageBoxShowsItsIconAndReturnsTheButtonPressed) {
  // The polls read 0 as "messageBox has not returned yet".
  std::atomic<int> result = 0;
  runScenario(
      [&] { result = host_->messageBox({"Password cannot be empty", "error", MB_ICONERROR}); },
      [&] {
        GtkWidget* box = waitForWindow("error");
        ASSERT_NE(box, nullptr);
        // The start value differs from GTK_MESSAGE_ERROR, so a read that sets nothing fails the
        // check.
        GtkMessageType type = GTK_MESSAGE_OTHER;
        desktop_->invoke([&] { g_object_get(box, "message-type", &type, nullptr); });
        EXPECT_EQ(type, GTK_MESSAGE_ERROR);
        click(responseButton(box, IDOK));
        EXPECT_TRUE(waitFor([&] { return result != 0; }));
      });
  EXPECT_EQ(result, IDOK);
}

// What the close box answers depends on the buttons, as on Windows.
struct CloseCase {
  // The style flags handed to messageBox.
  UINT type;
  int expected;
  // Printed with the failure message so a failing case says which rule it checks.
  const char* why;
};

class MessageBoxCloseTest : public SystemDialogsTest, public ::testing::WithParamInterface<CloseCase> {};

// gtk_window_close acts like the window manager's close box, not like pressing a button. The
// answer then depends only on the case's flags.
TEST_P(MessageBoxCloseTest, TheCloseBoxAnswers) {
  std::atomic<int> result = 0;
  runScenario([&] { result = host_->messageBox({"text", "closing", GetParam().type}); },
              [&] {
                GtkWidget* box = waitForWindow("closing");
                ASSERT_NE(box, nullptr);
                desktop_->invoke([&] { gtk_window_close(GTK_WINDOW(box)); });
                EXPECT_TRUE(waitFor([&] { return result != 0; }));
              });
  EXPECT_EQ(result, GetParam().expected) << GetParam().why;
}

// Each Values entry runs TheCloseBoxAnswers once with its own flags and expected answer.
INSTANTIATE_TEST_SUITE_P(
    Buttons, MessageBoxCloseTest,
    ::testing::Values(CloseCase{MB_OK, IDOK, "a lone OK box closes as OK"},
                      CloseCase{MB_OK | 1, IDCANCEL, "with a Cancel button the close box is Cancel"}));

// messageBox is called on the test's own thread and blocks it until answered. The answer has to
// come from the driver thread, so the test passes only if the box is shown and works while the
// call is still waiting.
TEST_F(SystemDialogsTest, AMessageBoxOnTheUserInterfaceThreadRunsANestedLoop) {
  std::thread driver([&] {
    GtkWidget* box = waitForWindow("nested");
    ASSERT_NE(box, nullptr);
    click(responseButton(box, IDOK));
  });
  EXPECT_EQ(host_->messageBox({"text", "nested", MB_OK | MB_ICONWARNING}), IDOK);
  // Joined only after messageBox has returned, so the driver's click has already happened.
  driver.join();
}

class FileChooserTest : public SystemDialogsTest {
 protected:
  void SetUp() override {
    SystemDialogsTest::SetUp();
    // The process id in the folder name keeps parallel test processes from sharing one folder.
    folder_ = std::filesystem::temp_directory_path() / ("chooser-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    // Each file holds one byte. The temporary ofstream closes at the end of the statement, so the
    // file is on disk before the dialog opens.
    for (const char* name : {"upper.TXT", "lower.txt", "other.doc"}) std::ofstream(folder_ / name) << "x";
  }
  // The folder is removed before the base TearDown runs, which is the reverse of SetUp.
  void TearDown() override {
    std::filesystem::remove_all(folder_);
    SystemDialogsTest::TearDown();
  }
  std::filesystem::path folder_;
};

// Only the display name is filled in and flagged in contains, so the filter is tested by name
// alone. The file does not need to exist, as with run.LOG below.
bool filterAccepts(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

// Patterns are separated by ";". filterIndex 2 selects the second entry, "Text files". "*.TXT"
// must also accept lower.txt and "*.log" must accept run.LOG, while other.doc stays out.
TEST_F(FileChooserTest, PatternsMatchWithoutRegardToCaseAndThePickedPathIsReturned) {
  platform::FileOpenRequest request;
  request.filters = {{"All files", "*.*"}, {"Text files", "*.TXT;*.log"}};
  request.filterIndex = 2;
  std::optional<std::string> chosen;
  std::atomic<bool> done = false;
  runScenario(
      [&] {
        chosen = host_->openFile(request);
        done = true;
      },
      [&] {
        GtkWidget* dialog = nullptr;
        // The dialog is found as a mapped GtkFileChooserDialog among the toplevels.
        waitFor([&] {
          desktop_->invoke([&] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item; item = item->next)
              if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)))
                dialog = GTK_WIDGET(item->data);
            g_list_free(windows);
          });
          return dialog != nullptr;
        });
        ASSERT_NE(dialog, nullptr);
        desktop_->invoke([&] {
          GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
          ASSERT_NE(filter, nullptr);
          EXPECT_STREQ(gtk_file_filter_get_name(filter), "Text files");
          EXPECT_TRUE(filterAccepts(filter, "upper.TXT"));
          EXPECT_TRUE(filterAccepts(filter, "lower.txt"));
          EXPECT_TRUE(filterAccepts(filter, "run.LOG"));
          EXPECT_FALSE(filterAccepts(filter, "other.doc"));
          // The selection is made in code instead of by clicking in the file list.
          gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), (folder_ / "upper.TXT").c_str());
        });
        // Polls until the chooser reports the selection instead of assuming set_filename took
        // effect at once.
        EXPECT_TRUE(waitFor([&] {
          bool picked = false;
          desktop_->invoke([&] {
            gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            // name is null while nothing is selected. The comparison is path equality against the
            // full path.
            picked = name && folder_ / "upper.TXT" == name;
            g_free(name);
          });
          return picked;
        }));
        click(responseButton(dialog, GTK_RESPONSE_ACCEPT));
        EXPECT_TRUE(waitFor([&] { return done.load(); }));
      });
  // The returned string is the full path of the picked file, not only its name.
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, (folder_ / "upper.TXT").string());
}

TEST_F(FileChooserTest, CancelReturnsNothing) {
  // Starting with a value proves that the empty result came from openFile.
  std::optional<std::string> chosen = "untouched";
  std::atomic<bool> done = false;
  runScenario(
      [&] {
        chosen = host_->openFile({{{"Text files", "*.txt"}}, 1, 0});
        done = true;
      },
      [&] {
        EXPECT_TRUE(waitFor([&] {
          bool shown = false;
          desktop_->invoke([&] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item; item = item->next)
              shown = shown || (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
                                gtk_widget_get_mapped(GTK_WIDGET(item->data)));
            g_list_free(windows);
          });
          return shown;
        }));
        // The dialog is ended through the host's cancel call, not through a button. openFile must
        // then return an empty optional.
        host_->cancelOpenDialog();
        EXPECT_TRUE(waitFor([&] { return done.load(); }));
      });
  EXPECT_FALSE(chosen.has_value());
}

TEST_F(SystemDialogsTest, TheTrayMenuReturnsTheChosenItemAndSkipsDisabledOnes) {
  // -1 differs from every id in the menu, 0 included, so it marks "no answer yet".
  std::atomic<int> chosen = -1;
  runScenario(
      [&] {
        desktop_->addTrayIcon(128, "Velmo", [] {});
        // A second add with a new image and tip is expected to update the same icon.
        desktop_->addTrayIcon(130, "Velmo (HTTP)", [] {});  // replaces the image and tip
        chosen = desktop_->showTrayMenu({{10, "Configure", true, true},
                                         {0, "", true, false},
                                         {11, "Disabled", false, false},
                                         {12, "Exit", true, false}});
        desktop_->removeTrayIcon();
      },
      [&] {
        GtkWidget* menu = waitForMenu();
        ASSERT_NE(menu, nullptr);
        // Index 2 is "Disabled". Nothing may be chosen by it, and the 200 ms wait gives a wrong
        // answer time to show up.
        click(menuItem(menu, 2));  // disabled: the menu stays
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(chosen, -1);
        // Index 3 is "Exit", so showTrayMenu must return its id, 12.
        click(menuItem(menu, 3));
        EXPECT_TRUE(waitFor([&] { return chosen != -1; }));
      });
  EXPECT_EQ(chosen, 12);
}

// With a real XEmbed tray (Debian's trayer): the icon is embedded, a right click reaches the
// owner's callback on the user-interface thread, and the menu it pops up answers.
TEST_F(SystemDialogsTest, ARightClickOnTheEmbeddedIconOpensTheOwnersMenu) {
  // trayer provides the XEmbed system tray the icon docks into. ChildProcess runs it for the
  // length of the test.
  ChildProcess tray({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                     "--width", "64", "--height", "32"});
  std::atomic<int> chosen = -1;
  std::atomic<bool> onUiThread = false;
  // This is the thread running the test body. The callback compares its own thread against it.
  const std::thread::id uiThread = std::this_thread::get_id();
  runScenario(
      [&] {
        desktop_->addTrayIcon(128, "Velmo", [&] {
          onUiThread = std::this_thread::get_id() == uiThread;
          chosen = desktop_->showTrayMenu({{10, "Configure", true, true}, {12, "Exit", true, false}});
        });
      },
      [&] {
        // A mapped GtkPlug is taken as the sign that the icon has been embedded.
        GtkWidget* plug = nullptr;
        EXPECT_TRUE(waitFor([&] {
          desktop_->invoke([&] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* item = windows; item; item = item->next)
              if (GTK_IS_PLUG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)))
                plug = GTK_WIDGET(item->data);
            g_list_free(windows);
          });
          return plug != nullptr;
        })) << "the icon was not embedded in the tray";
        // Without an embedded icon there is nothing to click, and the failure has already been
        // recorded.
        if (!plug) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Button 3 is the right button.
        click(plug, 3);
        GtkWidget* menu = waitForMenu();
        ASSERT_NE(menu, nullptr);
        // Index 1 is "Exit".
        click(menuItem(menu, 1));
        EXPECT_TRUE(waitFor([&] { return chosen != -1; }));
        desktop_->removeTrayIcon();
      });
  EXPECT_EQ(chosen, 12);
  EXPECT_TRUE(onUiThread);
}

}  // namespace
}  // namespace gtk_test
