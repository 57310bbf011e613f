// The plug-in's chooser and PIN dialog: the same models over the plug-in's templates.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog_test_support.h"
#include "dialogs/cert_sel_dlg.h"
#include "dialogs/dialog_language.h"
#include "dialogs/pwd_dlg.h"
#include "platform/dialog_host.h"

namespace {

// Keeps the view each dialog showed first, and cancels it.
class ViewRecorder : public platform::DialogHost {
 public:
  INT_PTR runModal(platform::DialogModel& model) override {
    model.init();
    views.push_back(model.view());
    return IDCANCEL;
  }
  int messageBox(const platform::MessageBoxRequest&) override { return IDOK; }
  std::optional<std::string> openFile(const platform::FileOpenRequest&) override { return std::nullopt; }
  void cancelOpenDialog() override {}
  std::vector<platform::DialogView> views;
};

class PluginLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    auto recorder = std::make_unique<ViewRecorder>();
    recorder_ = recorder.get();
    previous_ = platform::setDialogHost(std::move(recorder));
    resetDialogLanguages();
  }
  void TearDown() override { platform::setDialogHost(std::move(previous_)); }

  const platform::DialogView& showChooser(int templateId) {
    const std::vector<std::u16string> rows = {u"0:RSA:Alice:Bank CA"};
    CCertifySelDlg chooser;
    chooser.m_pRows = &rows;
    chooser.m_nTemplate = templateId;
    EXPECT_EQ(IDCANCEL, chooser.DoModal());
    return recorder_->views.back();
  }
  const platform::DialogView& showPin(int templateId) {
    CPwdDlg pin;
    pin.m_nRetry = 3;
    pin.m_nTemplate = templateId;
    EXPECT_EQ(IDCANCEL, pin.DoModal());
    return recorder_->views.back();
  }

  ViewRecorder* recorder_ = nullptr;
  std::unique_ptr<platform::DialogHost> previous_;
};

TEST_F(PluginLayout, ChooserHasItsOwnIdsAndIsNotTopmost) {
  const platform::DialogView& view = showChooser(104);
  EXPECT_EQ(104, view.templateId);
  EXPECT_EQ(303, view.width);
  EXPECT_EQ(134, view.height);
  EXPECT_FALSE(view.topmost);
  dialogs_test::expectPlaced(view, {{IDOK, 72, 105, 50, 14}, {IDCANCEL, 163, 105, 50, 14}, {205, 1, 7, 280, 14},
                                    {204, 20, 120, 275, 15}, {203, 9, 25, 283, 67}});
  EXPECT_FALSE(view.find(204)->visible);
  ASSERT_EQ(1u, view.find(203)->rows.size());
  EXPECT_EQ("Alice", view.find(203)->rows[0][0]);
}

TEST_F(PluginLayout, PinDialogSitsWhereItsTemplatePutsIt) {
  const platform::DialogView& view = showPin(105);
  EXPECT_EQ(105, view.templateId);
  EXPECT_EQ(276, view.width);
  EXPECT_EQ(86, view.height);
  dialogs_test::expectPlaced(view, {{IDOK, 33, 63, 53, 16}, {IDCANCEL, 185, 63, 57, 16}, {206, 27, 33, 73, 13},
                                    {202, 121, 30, 123, 14}, {207, 4, 6, 271, 10}});
  EXPECT_EQ(202, view.focus);
}

TEST_F(PluginLayout, SameTextsAsTheServersDialogs) {
  const auto plugin = showPin(105);
  const auto server = showPin(206);
  EXPECT_EQ(server.caption, plugin.caption);
  EXPECT_EQ(server.find(208)->text, plugin.find(206)->text);
  EXPECT_EQ(server.find(209)->text, plugin.find(207)->text);
  const auto pluginChooser = showChooser(104);
  const auto serverChooser = showChooser(205);
  EXPECT_EQ(serverChooser.caption, pluginChooser.caption);
  EXPECT_EQ(serverChooser.find(1000)->text, pluginChooser.find(205)->text);
}

TEST_F(PluginLayout, AnUnknownTemplateShowsNothing) {
  CPwdDlg pin;
  pin.m_nTemplate = 999;
  EXPECT_EQ(IDCANCEL, pin.DoModal());
  CCertifySelDlg chooser;
  chooser.m_nTemplate = 999;
  EXPECT_EQ(IDCANCEL, chooser.DoModal());
  EXPECT_TRUE(recorder_->views.empty());
}

}  // namespace
