// A dialog host for tests: plays a list of actions into each modal dialog and records every
// view and message box.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dialog_host.h"

class RecordingDialogHost final : public platform::DialogHost {
 public:
  using Action = std::function<void(platform::DialogModel&)>;

  explicit RecordingDialogHost(std::vector<Action> actions = {}) : actions_(std::move(actions)) {}

  INT_PTR runModal(platform::DialogModel& model) override {
    model.init();
    views.push_back(model.view());
    for (const Action& action : actions_) {
      if (model.result()) break;
      action(model);
      views.push_back(model.view());
    }
    if (!model.result()) model.close();
    return model.result().value_or(IDCANCEL);
  }
  int messageBox(const platform::MessageBoxRequest& request) override {
    messageBoxes.push_back(request);
    return IDOK;
  }
  std::optional<std::string> openFile(const platform::FileOpenRequest&) override { return std::nullopt; }
  void cancelOpenDialog() override { ++cancels; }

  std::vector<platform::DialogView> views;
  std::vector<platform::MessageBoxRequest> messageBoxes;
  int cancels = 0;

 private:
  std::vector<Action> actions_;
};

// Installs a dialog host for the life of the scope and puts back the one it replaced.
class DialogHostScope {
 public:
  explicit DialogHostScope(std::unique_ptr<platform::DialogHost> host)
      : previous_(platform::setDialogHost(std::move(host))) {}
  ~DialogHostScope() { platform::setDialogHost(std::move(previous_)); }
  DialogHostScope(const DialogHostScope&) = delete;
  DialogHostScope& operator=(const DialogHostScope&) = delete;

 private:
  std::unique_ptr<platform::DialogHost> previous_;
};
