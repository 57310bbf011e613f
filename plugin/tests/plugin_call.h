// In-process fixture of the plug-in's method tests: a fresh platform with the software CSPs,
// the allow-list naming the test page, a control whose site names that page, and a dialog
// host that answers from the test's own handler.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/front_end_errors.h"
#include "com_host.h"
#include "morv/vcore_codec.h"
#include "platform/dialog_host.h"
#include "plugin_state.h"
#include "plugin_test_support.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx_ctrl.h"
#include "support/pki_fixture.h"
#include "vwcyt_fixture.h"

namespace plugin_test {

using Handler = std::function<INT_PTR(platform::DialogModel&)>;

// Shows every dialog to the handler; records each dialog's name and template.
class HandlerHost : public platform::DialogHost {
 public:
  INT_PTR runModal(platform::DialogModel& model) override {
    model.init();
    shown.push_back(model.view().name + " " + std::to_string(model.view().templateId) +
                    (model.view().topmost ? " topmost" : ""));
    return handler ? handler(model) : IDCANCEL;
  }
  int messageBox(const platform::MessageBoxRequest&) override { return IDOK; }
  std::optional<std::string> openFile(const platform::FileOpenRequest&) override { return std::nullopt; }
  void cancelOpenDialog() override {}

  Handler handler;
  std::vector<std::string> shown;
};

// The user types pin into the plug-in's PIN dialog (edit 202) and presses OK.
inline INT_PTR typePin(platform::DialogModel& model, const std::string& pin) {
  model.editText(202, pin);
  model.press(IDOK);
  return model.result().value_or(IDCANCEL);
}

// The user picks row of the plug-in's chooser (list 203) and presses OK.
inline INT_PTR pickRow(platform::DialogModel& model, int row) {
  model.selectRow(203, row);
  model.press(IDOK);
  return model.result().value_or(IDCANCEL);
}

inline std::string base64Of(const std::vector<uint8_t>& bytes) {
  std::string out(bytes.size() / 3 * 4 + 8, '\0');
  const int n = vcore_base64_encode(bytes.data(), static_cast<int>(bytes.size()), out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

inline std::vector<uint8_t> fromBase64(const std::string& text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
  const int n = vcore_base64_decode(text.c_str(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A control on the allowed page, as a page's second object tag would make it.
inline std::unique_ptr<testing_com::Control> makeControl(const char16_t* page = kAllowedPage) {
  IUnknown* made = plugin::CPtqAcxCtrl::createForFactory();
  IDispatch* dispatch = nullptr;
  made->AddRef();
  EXPECT_EQ(S_OK, made->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  made->Release();
  auto control = std::make_unique<testing_com::Control>(dispatch);
  EXPECT_EQ(S_OK, control->setPage(page));
  return control;
}

class PluginCall : public vwcyt_test::CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    allowOrigins(kAllowedOrigin);
    auto host = std::make_unique<HandlerHost>();
    host_ = host.get();
    previousHost_ = platform::setDialogHost(std::move(host));
    control_ = newControl();
  }
  void TearDown() override {
    control_.reset();
    plugin::pluginState().reset();
    plugin::pluginState().oriDataType = 0;
    ptq_acx_signHashAlg_reset();
    platform::setDialogHost(std::move(previousHost_));
    ptq_acx_log_reset();
    CapiTest::TearDown();
  }

  static std::unique_ptr<testing_com::Control> newControl(const char16_t* page = kAllowedPage) {
    return makeControl(page);
  }

  // A late-bound call; its result.
  testing_com::Variant call(testing_com::Control& control, std::u16string_view name,
                            std::vector<testing_com::Variant> args = {}) {
    auto result = control.invoke(name, std::move(args));
    EXPECT_EQ(S_OK, result.hr) << "calling " << std::string(name.begin(), name.end());
    return std::move(result.ret);
  }
  testing_com::Variant call(std::u16string_view name, std::vector<testing_com::Variant> args = {}) {
    return call(*control_, name, std::move(args));
  }
  LONG number(std::u16string_view name, std::vector<testing_com::Variant> args = {}) {
    auto v = call(name, std::move(args));
    EXPECT_EQ(VT_I4, v.type());
    return v.number();
  }
  // A text method's text, or nothing for VT_NULL.
  std::optional<std::string> text(std::u16string_view name, std::vector<testing_com::Variant> args = {}) {
    auto v = call(name, std::move(args));
    if (v.type() == VT_NULL) return std::nullopt;
    EXPECT_EQ(VT_BSTR, v.type());
    return v.utf8Text();
  }
  LONG lastError() { return number(u"Vyr_GetLastError"); }

  static testing_com::Variant str(const std::string& utf8) { return testing_com::Variant::utf8(utf8); }
  static testing_com::Variant num(LONG n) { return testing_com::Variant::number(n); }
  testing_support::PkiCert addStoreCert(const std::string& serial, const std::string& subject, const std::string& container) {
    return vwcyt_test::addRsaStoreCert(serial, subject, container);
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  void writeBytes(const std::string& name, const std::vector<uint8_t>& bytes) const {
    testing_support::writeFile(root_ / name, std::string(bytes.begin(), bytes.end()));
  }

  HandlerHost* host_ = nullptr;
  std::unique_ptr<platform::DialogHost> previousHost_;
  std::unique_ptr<testing_com::Control> control_;
};

}  // namespace plugin_test
