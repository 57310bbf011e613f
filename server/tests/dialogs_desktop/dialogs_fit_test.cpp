// Every dialog of the server on a bare X server (no window manager), in each of its three
// languages: it takes the keyboard focus from the window that held it when it appears, and
// no text of a button, check box or column header is cut (each label gets at least the width
// its text needs in the desktop's font).
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop_fixture.h"
#include "dialogs/cert_sel_dlg.h"
#include "dialogs/dialog_language.h"
#include "dialogs/pwd_dlg.h"
#include "platform/dialog_host.h"
#include "platform_testing/dialogs.h"
#include "setup/config_dlg.h"
#include "setup/firefox_setup.h"
#include "setup/root_setup.h"

namespace {

struct Language {
  const char* name;
  LCID lcid;
};
const Language kLanguages[] = {{"English", 0x0409}, {"SimplifiedChinese", 0x0804}, {"TraditionalChinese", 0x0404}};

// A first window may take a while under the sanitizers while the fonts load.
bool waitLong(const std::function<bool()>& done) {
  for (int i = 0; i < 2; ++i)
    if (gtk_test::waitFor(done)) return true;
  return false;
}

int textWidth(GtkWidget* label) {
  const char* text = gtk_label_get_text(GTK_LABEL(label));
  PangoLayout* layout = gtk_widget_create_pango_layout(label, text);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  g_object_unref(layout);
  return width;
}

GtkWidget* findLabel(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto** out = static_cast<GtkWidget**>(data);
        if (!*out) *out = findLabel(child);
      },
      &found);
  return found;
}

// A column header's title must lie whole inside the list's visible area (the scroller).
void findCutHeader(GtkWidget* header, GtkWidget* scroller, std::vector<std::string>& cut) {
  GtkWidget* label = findLabel(header);
  if (!label || !scroller) return;
  int x = 0, y = 0;
  if (!gtk_widget_translate_coordinates(label, scroller, 0, 0, &x, &y)) return;
  const int right = x + textWidth(label);
  const int visible = gtk_widget_get_allocated_width(scroller);
  if (x < 0 || right > visible)
    cut.push_back(std::string("header \"") + gtk_label_get_text(GTK_LABEL(label)) + "\": runs from " +
                  std::to_string(x) + " to " + std::to_string(right) + " in a list " + std::to_string(visible) +
                  " pixels wide");
}

// Labels inside buttons and column headers that are narrower than their text.
void findCutLabels(GtkWidget* widget, bool insideButton, std::vector<std::string>& cut) {
  if (!gtk_widget_get_visible(widget)) return;
  if (GTK_IS_LABEL(widget) && insideButton) {
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    const int needed = textWidth(widget);
    if (allocation.width < needed)
      cut.push_back(std::string("\"") + gtk_label_get_text(GTK_LABEL(widget)) + "\": " +
                    std::to_string(allocation.width) + " of " + std::to_string(needed) + " pixels");
  }
  if (GTK_IS_TREE_VIEW(widget) && gtk_tree_view_get_headers_visible(GTK_TREE_VIEW(widget))) {
    const unsigned columns = gtk_tree_view_get_n_columns(GTK_TREE_VIEW(widget));
    for (unsigned i = 0; i < columns; ++i) {
      GtkWidget* header = gtk_tree_view_column_get_button(gtk_tree_view_get_column(GTK_TREE_VIEW(widget), static_cast<int>(i)));
      if (header) findCutHeader(header, gtk_widget_get_parent(widget), cut);
    }
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  struct Walk {
    bool insideButton;
    std::vector<std::string>* cut;
  } walk{insideButton || GTK_IS_BUTTON(widget), &cut};
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* w = static_cast<Walk*>(data);
        findCutLabels(child, w->insideButton, *w->cut);
      },
      &walk);
}

class DialogsFit : public gtk_test::DesktopTest, public ::testing::WithParamInterface<Language> {
 protected:
  void SetUp() override {
    gtk_test::DesktopTest::SetUp();
    resetDialogLanguages();
    configDlgResetLanguage();
    lcid_ = std::make_unique<platform_testing::SystemLcid>(GetParam().lcid);
    previousHost_ = platform::setDialogHost(desktop_->dialogHost());
  }
  void TearDown() override {
    platform::setDialogHost(std::move(previousHost_));
    lcid_.reset();
    gtk_test::DesktopTest::TearDown();
  }

  // Another program's window holds the keyboard focus, as the browser's or the terminal's
  // does when a page asks for a signature.
  void focusAnotherWindow() {
    desktop_->invoke([&] {
      if (other_) return;
      other_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(other_), "Another program");
      gtk_window_move(GTK_WINDOW(other_), 0, 0);
      gtk_window_set_default_size(GTK_WINDOW(other_), 200, 100);
      gtk_widget_show_all(other_);
    });
    ASSERT_TRUE(waitLong([&] {
      bool active = false;
      desktop_->invoke([&] {
        // Mapped now: without a window manager GDK sets the X input focus itself.
        if (gtk_widget_get_mapped(other_)) gtk_window_present_with_time(GTK_WINDOW(other_), GDK_CURRENT_TIME);
        active = gtk_window_is_active(GTK_WINDOW(other_));
      });
      return active;
    }));
  }

  // The dialog window shown now (not the other program's), or null.
  GtkWidget* shownDialog() {
    GtkWidget* shown = nullptr;
    waitLong([&] {
      desktop_->invoke([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item; item = item->next) {
          GtkWidget* window = GTK_WIDGET(item->data);
          if (window != other_ && gtk_widget_get_mapped(window) &&
              gtk_window_get_window_type(GTK_WINDOW(window)) == GTK_WINDOW_TOPLEVEL)
            shown = window;
        }
        g_list_free(windows);
      });
      return shown != nullptr;
    });
    return shown;
  }

  // Shows each dialog in turn, each while another program's window holds the focus, and
  // checks the focus and the texts of its window; then cancels it.
  void checkDialogs(const std::vector<std::pair<std::string, std::function<void()>>>& dialogs) {
    std::atomic<size_t> allowed = 0;
    std::atomic<bool> driverDone = false;
    runScenario(
        [&] {
          for (size_t i = 0; i < dialogs.size(); ++i) {
            // However long the driver takes to set the scene, until it gives up.
            while (allowed.load() <= i && !driverDone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (allowed.load() <= i) return;
            dialogs[i].second();
          }
        },
        [&] {
          struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = true; }
          } done{driverDone};
          for (size_t i = 0; i < dialogs.size(); ++i) {
            SCOPED_TRACE(dialogs[i].first + " in " + GetParam().name);
            focusAnotherWindow();
            allowed = i + 1;
            GtkWidget* dialog = shownDialog();
            ASSERT_NE(dialog, nullptr) << "no dialog appeared";
            EXPECT_TRUE(waitLong([&] {
              bool active = false;
              desktop_->invoke([&] { active = gtk_window_is_active(GTK_WINDOW(dialog)); });
              return active;
            })) << "the dialog does not take the keyboard focus";
            std::vector<std::string> cut;
            desktop_->invoke([&] { findCutLabels(dialog, false, cut); });
            for (const std::string& text : cut) ADD_FAILURE() << "cut text " << text;
            host_->cancelOpenDialog();
            ASSERT_TRUE(waitLong([&] { return shownDialogNow() == nullptr; }));
          }
        });
  }

  GtkWidget* shownDialogNow() {
    GtkWidget* shown = nullptr;
    desktop_->invoke([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* item = windows; item; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        if (window != other_ && gtk_widget_get_mapped(window)) shown = window;
      }
      g_list_free(windows);
    });
    return shown;
  }

  std::unique_ptr<platform_testing::SystemLcid> lcid_;
  std::unique_ptr<platform::DialogHost> previousHost_;
  GtkWidget* other_ = nullptr;
};

TEST_P(DialogsFit, CertificateChooser) {
  const std::vector<std::u16string> rows = {u"0:RSA:Alice Example:Example Issuing CA", u"1:SM2:Bob:Other CA"};
  checkDialogs({{"the chooser", [&] {
                   CCertifySelDlg chooser;
                   chooser.m_pRows = &rows;
                   chooser.DoModal();
                 }}});
}

// The PIN dialog's texts differ with the tries left: first showing, tries left, locked.
TEST_P(DialogsFit, PinDialog) {
  std::vector<std::pair<std::string, std::function<void()>>> dialogs;
  for (const int retry : {-1, 3, 0}) {
    dialogs.emplace_back("the PIN dialog, retry " + std::to_string(retry), [retry] {
      CPwdDlg pin;
      pin.m_nRetry = retry;
      pin.DoModal();
    });
  }
  checkDialogs(dialogs);
}

TEST_P(DialogsFit, ConfigurationDialog) {
  struct State {
    const char* why;
    int root, browser;
  };
  const State states[] = {{"both repairs offered", ROOT_MISSING, FIREFOX_PREF_MISSING},
                          {"nothing to repair", ROOT_PRESENT, FIREFOX_NOT_FOUND},
                          {"both denied", ROOT_ACCESS_DENIED, FIREFOX_ACCESS_DENIED}};
  std::vector<std::pair<std::string, std::function<void()>>> dialogs;
  for (const State& state : states) {
    dialogs.emplace_back(std::string("the configuration dialog, ") + state.why, [state] {
      CConfigDlg dialog;
      dialog.m_nRootState = state.root;
      dialog.m_nBrowserState = state.browser;
      platform::dialogHost().runModal(dialog);
    });
  }
  checkDialogs(dialogs);
}

TEST_P(DialogsFit, MessageBoxAndFileOpenDialog) {
  checkDialogs({{"a message box", [] { MessageBoxW(nullptr, u"The signing log cannot be written.", u"ERROR", MB_ICONERROR); }},
                {"the file-open dialog", [] {
                   platform::FileOpenRequest request;
                   request.filters = {{"All(*.*)", "*.*"}, {"Text(*.txt)", "*.TXT"}};
                   (void)platform::dialogHost().openFile(request);
                 }}});
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogsFit, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.name); });

}  // namespace
