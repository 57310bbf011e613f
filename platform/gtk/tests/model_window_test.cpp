// The desktop host draws any model from its view and feeds the user's actions back to it.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "desktop_fixture.h"
#include "support/test_support.h"

namespace gtk_test {
namespace {

using platform::Control;
using platform::ControlKind;

enum : int { kPrompt = 10, kName = 11, kPin = 12, kList = 13, kTabs = 14, kAgree = 15,
             kIcon = 16, kApply = 17 };
constexpr const char* kCaption = "Probe dialog";

// A dialog with every kind of control and a few rules of its own: Apply is enabled once the
// name has three characters and, when pressed, reveals the tabs and retitles the prompt; OK
// ends with 100 + the selected row and stays open without one. It records every call.
class ProbeModel : public platform::DialogModel {
 public:
  void init() override {
    record("init");
    if (endAtInit) result_ = 7;
    view_.name = "ProbeDlg";
    view_.caption = kCaption;
    view_.width = 240;
    view_.height = 150;
    view_.controls = {
        make(IDOK, ControlKind::Button, "OK", 40, 128, 50, 14, true),
        make(IDCANCEL, ControlKind::Button, "Cancel", 150, 128, 50, 14),
        make(kPrompt, ControlKind::Label, prompt, 8, 6, 150, 10),
        make(kName, ControlKind::Edit, "", 8, 20, 100, 14),
        make(kPin, ControlKind::PasswordEdit, "", 120, 20, 80, 14),
        make(kList, ControlKind::List, "", 8, 40, 224, 60),
        make(kTabs, ControlKind::Tab, "", 8, 104, 120, 15),
        make(kAgree, ControlKind::CheckBox, "Agree", 140, 104, 60, 12),
        make(kIcon, ControlKind::Icon, "information", 210, 4, 20, 20),
        make(kApply, ControlKind::Button, "Apply", 208, 104, 30, 14),
    };
    Control& list = *view_.find(kList);
    list.columns = {"Name", "Issuer"};
    list.columnWidths = {150, 150};
    list.rows = {{"Alice", "Root CA"}, {"Bob", "Other CA"}};
    Control& tabs = *view_.find(kTabs);
    tabs.rows = {{"SM2"}, {"RSA"}};
    tabs.selected = 0;
    tabs.visible = false;
    view_.find(kApply)->enabled = false;
    view_.focus = kName;
  }
  const platform::DialogView& view() const override { return view_; }

  void press(int id) override {
    record("press " + std::to_string(id));
    if (id == IDCANCEL) result_ = IDCANCEL;
    if (id == IDOK && view_.find(kList)->selected >= 0) result_ = 100 + view_.find(kList)->selected;
    if (id == kApply) {
      if (onApply) onApply();
      view_.find(kPin)->text = "";
      view_.find(kTabs)->visible = true;
      view_.find(kPrompt)->text = "Applied";
    }
  }
  void editText(int id, const std::string& text) override {
    record("edit " + std::to_string(id) + " " + text);
    if (echo) view_.find(id)->text = text;
    if (id == kName) view_.find(kApply)->enabled = text.size() >= 3;
  }
  void selectRow(int id, int row) override {
    record("select " + std::to_string(id) + " " + std::to_string(row));
    if (!echo) return;
    Control& control = *view_.find(id);
    if (control.kind == ControlKind::CheckBox) control.checked = row != 0;
    else control.selected = row;
  }
  void close() override {
    record("close");
    if (!stubborn) result_ = IDCANCEL;
  }
  std::optional<INT_PTR> result() const override { return result_; }

  bool saw(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
  }
  std::string prompt = "Pick one:";
  bool endAtInit = false;  // the model ends during init()
  std::atomic<bool> echo = true;  // editText and selectRow store what they got in the view
  bool stubborn = false;  // close() leaves the dialog open
  std::function<void()> onApply;  // runs inside press(Apply), e.g. a message box

 private:
  static Control make(int id, ControlKind kind, const std::string& text, int x, int y, int w,
                      int h, bool isDefault = false) {
    Control c = platform::makeControl(id, kind, x, y, w, h);
    c.text = text;
    c.isDefault = isDefault;
    return c;
  }
  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }

  platform::DialogView view_;
  std::optional<INT_PTR> result_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class ModelWindowTest : public DesktopTest {
 protected:
  // Shows the model from a worker thread, as the server does, and drives its window.
  void probeScenario(ProbeModel& model, std::atomic<INT_PTR>& result, const std::function<void(GtkWidget*)>& driver) {
    runScenario([&] { result = host_->runModal(model); },
                [&] {
                  GtkWidget* window = waitForWindow(kCaption);
                  ASSERT_NE(window, nullptr);
                  driver(window);
                });
  }
};

TEST_F(ModelWindowTest, TypingReachesTheModelAndItsNewViewIsDrawn) {
  ProbeModel model;
  std::atomic<INT_PTR> result = 0;
  probeScenario(model, result, [&](GtkWidget* window) {
    GtkWidget* apply = control(window, kApply);
    ASSERT_NE(apply, nullptr);
    EXPECT_FALSE(sensitive(apply));
    EXPECT_FALSE(visible(control(window, kTabs)));
    typeText(control(window, kName), "abc");
    EXPECT_TRUE(waitFor([&] { return model.saw("edit 11 abc"); }));
    EXPECT_TRUE(sensitive(apply));
    click(apply);
    EXPECT_TRUE(waitFor([&] { return model.saw("press 17"); }));
    EXPECT_TRUE(waitFor([&] { return labelText(control(window, kPrompt)) == "Applied"; }));
    EXPECT_TRUE(visible(control(window, kTabs)));
    typeText(control(window, kPin), "secret");
    EXPECT_TRUE(waitFor([&] { return model.saw("edit 12 secret"); }));
    click(control(window, IDCANCEL));
    EXPECT_TRUE(waitFor([&] { return result != 0; }));
  });
  EXPECT_EQ(result, IDCANCEL);
}

// The view's texts, selections and check marks replace the user's only where the model
// changed them.
TEST_F(ModelWindowTest, TheUsersTypingAndChoicesStayUnlessTheModelChangesThem) {
  ProbeModel model;
  model.echo = false;
  std::atomic<INT_PTR> result = 0;
  probeScenario(model, result, [&](GtkWidget* window) {
    typeText(control(window, kName), "abc");
    EXPECT_TRUE(waitFor([&] { return model.saw("edit 11 abc"); }));
    EXPECT_EQ(labelText(control(window, kName)), "abc");
    typeText(control(window, kPin), "secret");
    EXPECT_TRUE(waitFor([&] { return model.saw("edit 12 secret"); }));
    EXPECT_EQ(labelText(control(window, kPin)), "secret");
    GtkWidget* list = control(window, kList);
    clickListRow(list, 1);
    EXPECT_TRUE(waitFor([&] { return model.saw("select 13 1"); }));
    GtkWidget* agree = control(window, kAgree);
    click(agree);
    EXPECT_TRUE(waitFor([&] { return model.saw("select 15 1"); }));
    int row = -1;
    bool checked = false;
    desktop_->invoke([&] {
      GtkTreeModel* rows = nullptr;
      GtkTreeIter iter;
      GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(list));
      if (gtk_tree_selection_get_selected(selection, &rows, &iter)) {
        GtkTreePath* path = gtk_tree_model_get_path(rows, &iter);
        row = gtk_tree_path_get_indices(path)[0];
        gtk_tree_path_free(path);
      }
      checked = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(agree));
    });
    EXPECT_EQ(row, 1);
    EXPECT_TRUE(checked);
    model.echo = true;  // from here the model keeps what is typed
    typeText(control(window, kPin), "secret2");
    EXPECT_TRUE(waitFor([&] { return model.saw("edit 12 secret2"); }));
    click(control(window, kApply));  // the model empties the PIN
    EXPECT_TRUE(waitFor([&] { return labelText(control(window, kPin)).empty(); }));
    host_->cancelOpenDialog();
    EXPECT_TRUE(waitFor([&] { return result != 0; }));
  });
}

TEST_F(ModelWindowTest, EnterInAnEditPressesTheDefaultButton) {
  ProbeModel model;
  std::atomic<INT_PTR> result = 0;
  probeScenario(model, result, [&](GtkWidget* window) {
    typeText(control(window, kName), "abc");  // the edit holds the focus
    pressKey(window, GDK_KEY_Return);
    EXPECT_TRUE(waitFor([&] { return model.saw("press 1"); }));
    host_->cancelOpenDialog();
    EXPECT_TRUE(waitFor([&] { return result != 0; }));
  });
}

TEST_F(ModelWindowTest, ADisabledButtonCannotBeClicked) {
  ProbeModel model;
  std::atomic<INT_PTR> result = 0;
  probeScenario(model, result, [&](GtkWidget* window) {
    click(control(window, kApply));
    // Cancel's click arrives after Apply's would have: the sequence is the proof.
    click(control(window, IDCANCEL));
    EXPECT_TRUE(waitFor([&] { return result != 0; }));
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(model.saw("press 2"));
  EXPECT_FALSE(model.saw("press 17"));
}

TEST_F(ModelWindowTest, AClickedRowIsSelectedInTheModelAndOkEndsWithItsResult) {
  ProbeModel model;
  std::atomic<INT_PTR> result = 0;
  probeScenario(model, result, [&](GtkWidget* window) {
    // The model's rule: OK without a selected row keeps the dialog open.
    click(control(window, IDOK));
    EXPECT_TRUE(waitFor([&] { return model.saw("press 1"); }));
    clickListRow(control(window, kList), 1);
    EXPECT_TRUE(waitFor([&] { return model.saw("select 13 1"); }));
    click(control(window, kAgree));
    EXPECT_TRUE(waitFor([&] { return model.saw("select 15 1"); }));
    click(control(window, IDOK));
    EXPECT_TRUE(waitFor([&] { return result != 0; }));
  });
  EXPECT_EQ(result, 101);
}

// Esc and the close box are the same request to the model: close.
class CloseTest : public ModelWindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseTest, AsksTheModelToClose) {
  bool escape = GetParam();
  ProbeModel model;
  std::atomic<INT_PTR> result = 0;
  probeScenario(model, result, [&](GtkWidget* window) {
    if (escape) pressKey(window, GDK_KEY_Escape);
    else desktop_->invoke([&] { gtk_window_close(GTK_WINDOW(window)); });
    EXPECT_TRUE(waitFor([&] { return result != 0; }));
  });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(model.saw("close"));
}

INSTANTIATE_TEST_SUITE_P(EscapeOrCloseBox, CloseTest, ::testing::Bool());

TEST_F(ModelWindowTest, OnTheUserInterfaceThreadTheDialogRunsANestedLoop) {
  ProbeModel model;
  std::thread driver([&] {
    GtkWidget* window = waitForWindow(kCaption);
    ASSERT_NE(window, nullptr);
    click(control(window, IDCANCEL));
  });
  EXPECT_EQ(host_->runModal(model), IDCANCEL);
  driver.join();
  EXPECT_TRUE(model.saw("press 2"));
}

TEST_F(ModelWindowTest, CancelFromAnotherThreadEndsTheDialogEvenWhenTheModelWillNotClose) {
  ProbeModel model;
  model.stubborn = true;
  std::atomic<INT_PTR> result = 0;
  runScenario([&] { result = host_->runModal(model); },
              [&] {
                ASSERT_NE(waitForWindow(kCaption), nullptr);
                std::thread third([&] { host_->cancelOpenDialog(); });
                third.join();
                EXPECT_TRUE(waitFor([&] { return result != 0; }));
              });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(model.saw("close"));
}

// A model may show a message box from inside press(), as the PIN dialog does for an empty PIN;
// a cancel arriving then ends both, the dialog only after the model's call has returned.
TEST_F(ModelWindowTest, CancelDuringAMessageBoxOfTheModelEndsBothInOrder) {
  auto model = std::make_unique<ProbeModel>();
  std::atomic<int> boxResult = 0;
  model->onApply = [&] {
    boxResult = host_->messageBox({"inner text", "inner", MB_OK});
    // Time enough for a caller woken too early to have destroyed the model.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  std::atomic<INT_PTR> result = 0;
  std::atomic<bool> closed = false;
  runScenario(
      [&] {
        INT_PTR code = host_->runModal(*model);
        closed = model->saw("close");
        model.reset();  // the caller owns the model again once runModal returns
        result = code;
      },
      [&] {
        GtkWidget* window = waitForWindow(kCaption);
        ASSERT_NE(window, nullptr);
        typeText(control(window, kName), "abc");
        EXPECT_TRUE(waitFor([&] { return sensitive(control(window, kApply)); }));
        click(control(window, kApply));
        ASSERT_NE(waitForWindow("inner"), nullptr);
        std::thread third([&] { host_->cancelOpenDialog(); });
        third.join();
        EXPECT_TRUE(waitFor([&] { return result != 0; }));
      });
  EXPECT_EQ(boxResult, IDCANCEL);
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_TRUE(closed);
}

// Chinese texts need a CJK font on the machine (fonts-wqy-microhei); without one they would
// be drawn as boxes.
TEST_F(ModelWindowTest, ChineseTextsAreDrawnWithRealGlyphs) {
  ProbeModel model;
  model.prompt = "请选择签名要使用的证书:";
  std::atomic<INT_PTR> result = 0;
  probeScenario(model, result, [&](GtkWidget* window) {
    GtkWidget* prompt = control(window, kPrompt);
    EXPECT_EQ(labelText(prompt), model.prompt);
    int unknown = -1;
    desktop_->invoke([&] {
      unknown = pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(prompt)));
    });
    EXPECT_EQ(unknown, 0);
    host_->cancelOpenDialog();
    EXPECT_TRUE(waitFor([&] { return result != 0; }));
  });
}

TEST_F(ModelWindowTest, QuitWithADialogOpenCancelsItAndLaterDialogsAtOnce) {
  ProbeModel model;
  std::atomic<INT_PTR> result = 0;
  std::thread worker([&] { result = host_->runModal(model); });
  std::thread driver([&] {
    ASSERT_NE(waitForWindow(kCaption), nullptr);
    desktop_->quit();
  });
  desktop_->run();
  driver.join();
  worker.join();
  EXPECT_EQ(result, IDCANCEL);

  ProbeModel later;
  std::thread laterWorker([&] { result = host_->runModal(later); });
  laterWorker.join();
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_FALSE(later.saw("init"));

  // With the loop gone, other threads asking the user-interface thread do not wait forever.
  std::thread asker([&] {
    EXPECT_FALSE(desktop_->writeWindowPng(kCaption, "/nonexistent/never.png"));
    desktop_->removeTrayIcon();
  });
  asker.join();
}

TEST_F(ModelWindowTest, AModelThatEndsDuringInitIsNeverShown) {
  ProbeModel model;
  model.endAtInit = true;
  EXPECT_EQ(host_->runModal(model), 7);
  GList* windows = gtk_window_list_toplevels();
  EXPECT_EQ(windows, nullptr);
  g_list_free(windows);
}

TEST_F(ModelWindowTest, TheHostOutlivesItsDesktopAndThenCancels) {
  desktop_.reset();
  ProbeModel model;
  EXPECT_EQ(host_->runModal(model), IDCANCEL);
  EXPECT_EQ(host_->messageBox({"text", "caption", MB_OK}), IDCANCEL);
  EXPECT_FALSE(host_->openFile({}).has_value());
}

TEST_F(ModelWindowTest, AScreenshotHasTheDialogsSizeFromItsDialogUnits) {
  ProbeModel model;
  std::atomic<INT_PTR> result = 0;
  std::filesystem::path png =
      std::filesystem::temp_directory_path() / ("probe-" + std::to_string(getpid()) + ".png");
  runScenario([&] { result = host_->runModal(model); },
              [&] {
                ASSERT_NE(waitForWindow(kCaption), nullptr);
                EXPECT_TRUE(desktop_->writeWindowPng(kCaption, png.string()));
                EXPECT_FALSE(desktop_->writeWindowPng("no such window", png.string() + ".x"));
                // Another process's view of the same window.
                auto tool = testing_support::runCommand(std::string(VELMO_WINDOW_PNG_TOOL) +
                                                        " 'Probe dialog' " + png.string() + ".tool 5");
                EXPECT_EQ(tool.exitCode, 0) << tool.output;
                host_->cancelOpenDialog();
                EXPECT_TRUE(waitFor([&] { return result != 0; }));
              });
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(image, nullptr) << (error ? error->message : "");
  // 240 x 150 dialog units at 1.5 x 1.625 pixels each.
  EXPECT_EQ(gdk_pixbuf_get_width(image), 360);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 244);
  g_object_unref(image);
  image = gdk_pixbuf_new_from_file((png.string() + ".tool").c_str(), nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 360);
  g_object_unref(image);
  std::filesystem::remove(png);
  std::filesystem::remove(png.string() + ".tool");
}

}  // namespace
}  // namespace gtk_test
