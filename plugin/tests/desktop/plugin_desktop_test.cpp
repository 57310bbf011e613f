// The plug-in's chooser and PIN dialog drawn for real by the desktop host under a private X
// server: a page's Vyr_Sign with two certificates opens the chooser from template 104, and
// the PIN dialog from template 105; a screenshot of each lands in the build folder.
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop_fixture.h"
#include "dialogs/pwd_dlg.h"
#include "platform/dialog_host.h"
#include "platform_testing/dialogs.h"
#include "plugin_call.h"

namespace {

using plugin_test::PluginCall;

// The fixture registers the software CSPs and allows the test origin before every test, and makes
// sure the screenshot folder exists.
class PluginDesktop : public gtk_test::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    ASSERT_TRUE(platform_testing::registerSoftwareCsps());
    plugin_test::allowOrigins(plugin_test::kAllowedOrigin);
    std::filesystem::create_directories(VELMO_SCREENSHOT_DIR);
  }
  // Adds an RSA certificate to the store under the given serial, subject and key container.
  void addStoreCert(const std::string& serial, const std::string& subject, const std::string& container) {
    vwcyt_test::addRsaStoreCert(serial, subject, container);
  }
  std::string shot(const std::string& name) const { return (std::filesystem::path(VELMO_SCREENSHOT_DIR) / name).string(); }

  testing_support::PlatformRoot root_;
  platform_testing::SystemLcid english_{0x0409};
};

TEST_F(PluginDesktop, ChooserAndPinDialogAreDrawnFromThePluginsTemplates) {
  addStoreCert("6E01", "/CN=Alice", "alice");
  addStoreCert("6E02", "/CN=Bob", "bob");
  // signResult starts at 1 so that the expected 0 shows Vyr_Sign really wrote it. Both values are
  // atomic because the second lambda polls pinResult.
  std::atomic<LONG> signResult = 1;
  std::atomic<INT_PTR> pinResult = 0;
  std::string pin;
  std::unique_ptr<platform::DialogHost> previous;
  runScenario(
      [&] {
        // setDialogHost returns the host it replaces. That host is kept and put back afterwards,
        // so host_ holds the fixture's host again.
        previous = platform::setDialogHost(std::move(host_));
        auto control = plugin_test::makeControl();
        // With two certificates in the store, this call blocks in the chooser until the second
        // lambda confirms a row.
        signResult = control->invoke(u"Vyr_Sign", {testing_com::Variant::utf8("desktop data")}).ret.number();
        CPwdDlg dialog;
        dialog.m_nTemplate = 105;
        pinResult = dialog.DoModal();
        pin = dialog.m_szPin;
        host_ = platform::setDialogHost(std::move(previous));
      },
      [&] {
        // Controls are found by their dialog IDs: 203 is the list, 205 the prompt, 206 the PIN
        // label and 202 the PIN field.
        GtkWidget* chooser = waitForWindow("Choose a certificate");
        ASSERT_NE(nullptr, chooser);
        ASSERT_NE(nullptr, control(chooser, 203)) << "the plug-in's list view";
        EXPECT_NE(nullptr, control(chooser, 205)) << "the plug-in's prompt";
        EXPECT_TRUE(desktop_->writeWindowPng("Choose a certificate", shot("plugin-chooser-en.png")));
        clickListRow(control(chooser, 203), 1);
        click(control(chooser, IDOK));
        GtkWidget* pinWindow = waitForWindow("Please input usbkey pin");
        ASSERT_NE(nullptr, pinWindow);
        EXPECT_EQ("usbkey pin:", labelText(control(pinWindow, 206)));
        EXPECT_TRUE(desktop_->writeWindowPng("Please input usbkey pin", shot("plugin-pin-en.png")));
        typeText(control(pinWindow, 202), "123456");
        click(control(pinWindow, IDOK));
        // Waits until DoModal has returned a nonzero result before the scenario ends.
        EXPECT_TRUE(gtk_test::waitFor([&] { return pinResult != 0; }));
      });
  // The chooser and PIN entry must both complete: sign returns 0, the dialog closes with IDOK and
  // the typed PIN comes back unchanged.
  EXPECT_EQ(0, signResult);
  EXPECT_EQ(IDOK, pinResult);
  EXPECT_EQ("123456", pin);
  EXPECT_TRUE(std::filesystem::exists(shot("plugin-chooser-en.png")));
}

}  // namespace
