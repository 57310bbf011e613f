// The certificate chooser as a dialog model: one list row per certificate; OK ends the
// dialog only with a row selected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dialog_templates.h"
#include "platform/dialog_host.h"

namespace dialogs {

struct ChooserRow {
  int itemData;  // the integer value of the row's index text
  std::string name, issuer, algorithm;
};

// "index:algorithm:name:issuer" cut at its first three ":"; nothing with fewer.
std::optional<ChooserRow> splitChooserRow(std::u16string_view row);

class CertSelModel final : public platform::DialogModel {
 public:
  // rows may be null (no rows); selected is the caller's chosen index before showing.
  CertSelModel(const ChooserTemplate& dialogTemplate, const std::vector<std::u16string>* rows, int selected);

  void init() override;
  const platform::DialogView& view() const override { return view_; }
  void press(int id) override;
  void editText(int, const std::string&) override {}
  void selectRow(int id, int row) override;
  void close() override { result_ = IDCANCEL; }
  std::optional<INT_PTR> result() const override { return result_; }

  int selected() const { return selected_; }

 private:
  void fillList();
  void chooseSelectedRow();

  const ChooserTemplate& template_;
  const std::vector<std::u16string>* rows_;
  std::vector<int> itemData_;  // per list item
  int selected_;
  platform::DialogView view_;
  std::optional<INT_PTR> result_;
};

}  // namespace dialogs
