// The token PIN dialog as a dialog model: a password edit, a retry line, OK only once the PIN
// has six characters. The PIN lives in the edit's text and, after OK, in the model's PIN
// buffer; both are wiped when the dialog ends and when the model goes.
#pragma once

#include <optional>
#include <string>

#include "dialog_templates.h"
#include "platform/dialog_host.h"

namespace dialogs {

class PwdModel final : public platform::DialogModel {
 public:
  static constexpr size_t kPinSize = 64;

  // retry: -1 first showing, 0 locked, above 0 the remaining tries.
  PwdModel(const PinTemplate& dialogTemplate, int retry);
  ~PwdModel() override;
  PwdModel(const PwdModel&) = delete;
  PwdModel& operator=(const PwdModel&) = delete;

  void init() override;
  const platform::DialogView& view() const override { return view_; }
  void press(int id) override;
  void editText(int id, const std::string& text) override;
  void selectRow(int, int) override {}
  void close() override { end(IDCANCEL); }
  std::optional<INT_PTR> result() const override { return result_; }

  // The PIN read by OK in the ANSI code page, zero-terminated (at most 62 bytes).
  const char (&pin() const)[kPinSize] { return pin_; }

 private:
  void readPin();
  void end(INT_PTR result);
  platform::Control& edit() { return *view_.find(template_.editId); }

  const PinTemplate& template_;
  int retry_;
  platform::DialogView view_;
  std::optional<INT_PTR> result_;
  char pin_[kPinSize] = {};
};

// The retry line for a retry count in a language, through the ANSI code page as the narrow
// texts are shown; empty below 0.
std::string pinRetryLine(int language, int retry);

}  // namespace dialogs
