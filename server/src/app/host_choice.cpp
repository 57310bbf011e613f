#include "app/host_choice.h"

#include <cstdlib>

#include "ptq_acx/ptq_acx_log.h"

namespace {

constexpr char kNoHost[] = "no display, no terminal and no VELMO_DIALOG_SCRIPT";

bool named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

class LoggingCancelHost final : public platform::DialogHost {
 public:
  INT_PTR runModal(platform::DialogModel& model) override {
    model.init();
    model.close();
    ptq_acx_logError("dialog %s cancelled: %s,", model.view().name.c_str(), kNoHost);
    return model.result().value_or(IDCANCEL);
  }
  int messageBox(const platform::MessageBoxRequest& request) override {
    ptq_acx_logError("message box %s not shown: %s,", request.caption.c_str(), kNoHost);
    return IDOK;
  }
  std::optional<std::string> openFile(const platform::FileOpenRequest&) override {
    ptq_acx_logError("file-open dialog cancelled: %s,", kNoHost);
    return std::nullopt;
  }
  void cancelOpenDialog() override {}
};

}  // namespace

bool ScriptedHostsAsked() { return named("VELMO_DIALOG_SCRIPT") || named("VELMO_TRAY_SCRIPT"); }

std::unique_ptr<platform::DialogHost> MakeLoggingCancelHost() { return std::make_unique<LoggingCancelHost>(); }
