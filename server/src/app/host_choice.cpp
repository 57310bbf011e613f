/*
 * Supplies the dialog hosts used where no display is drawn on. One ends every dialog as cancelled
 * and logs why; the other forwards to a console host and logs when the server was not in its
 * terminal's foreground. ScriptedHostsAsked reads two environment variables so the caller can
 * leave scripted hosts in place.
 */
#include "app/host_choice.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "ptq_acx/ptq_acx_log.h"

namespace {

constexpr char kNoHost[] = "no display, no terminal and no VELMO_DIALOG_SCRIPT";
constexpr char kInBackground[] = "the server is not in its terminal's foreground";

// A variable set to the empty string counts as not named.
bool named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0';
}

class LoggingCancelHost final : public platform::DialogHost {
 public:
  INT_PTR runModal(platform::DialogModel& model) override {
    // The model is initialised and closed with no input, so its result is what that leaves, or
    // IDCANCEL when there is none.
    model.init();
    model.close();
    ptq_acx_logError("dialog %s cancelled: %s,", model.view().name.c_str(), kNoHost);
    return model.result().value_or(IDCANCEL);
  }
  int messageBox(const platform::MessageBoxRequest& request) override {
    ptq_acx_logError("message box %s not shown: %s,", request.caption.c_str(), kNoHost);
    // IDOK is returned as if the box had been acknowledged, so the caller carries on.
    return IDOK;
  }
  std::optional<std::string> openFile(const platform::FileOpenRequest&) override {
    ptq_acx_logError("file-open dialog cancelled: %s,", kNoHost);
    return std::nullopt;
  }
  // Nothing is ever left open here, so a stop has nothing to cancel.
  void cancelOpenDialog() override {}
};

// The terminal asks only while the server is in its foreground; a dialog that ends unasked
// there (or whose question the user sent to the background) gets the log's line, as where
// there is no terminal at all.
class TerminalHost final : public platform::DialogHost {
 public:
  explicit TerminalHost(std::unique_ptr<platform::DialogHost> console) : console_(std::move(console)) {}

  INT_PTR runModal(platform::DialogModel& model) override {
    // The foreground is tested after the console returns, so a question sent to the background
    // during the dialog is logged too.
    const INT_PTR result = console_->runModal(model);
    if (result == IDCANCEL && !platform::inTerminalForeground())
      ptq_acx_logError("dialog %s cancelled: %s,", model.view().name.c_str(), kInBackground);
    return result;
  }
  int messageBox(const platform::MessageBoxRequest& request) override {
    const int result = console_->messageBox(request);
    // The line is written whatever the result, since a message box has no cancelled outcome to
    // test.
    if (!platform::inTerminalForeground())
      ptq_acx_logError("message box %s not shown: %s,", request.caption.c_str(), kInBackground);
    return result;
  }
  std::optional<std::string> openFile(const platform::FileOpenRequest& request) override {
    std::optional<std::string> path = console_->openFile(request);
    if (!path && !platform::inTerminalForeground()) ptq_acx_logError("file-open dialog cancelled: %s,", kInBackground);
    return path;
  }
  // Forwarded so that a stop signal can end a question the console is still waiting on.
  void cancelOpenDialog() override { console_->cancelOpenDialog(); }

 private:
  std::unique_ptr<platform::DialogHost> console_;
};

}  // namespace

// Either variable with a non-empty value counts, and installHosts then installs no hosts of its
// own.
bool ScriptedHostsAsked() { return named("VELMO_DIALOG_SCRIPT") || named("VELMO_TRAY_SCRIPT"); }

std::unique_ptr<platform::DialogHost> MakeLoggingCancelHost() { return std::make_unique<LoggingCancelHost>(); }

std::unique_ptr<platform::DialogHost> MakeTerminalHost(std::unique_ptr<platform::DialogHost> console) {
  return std::make_unique<TerminalHost>(std::move(console));
}
