#include "cert_sel_model.h"

#include <climits>

#include "dialog_texts.h"
#include "platform/unicode.h"

namespace dialogs {
namespace {

using platform::Control;
using platform::ControlKind;

constexpr int kNameWidth = 180, kIssuerWidth = 190, kAlgorithmWidth = 120;  // pixels

Control makeControl(int id, ControlKind kind, const Rect& rect) {
  return platform::makeControl(id, kind, rect.x, rect.y, rect.width, rect.height);
}

bool isBlank(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// As the C runtime's wide atoi: leading blanks, a sign, digits up to the first other
// character; 0 without digits; saturated at the int range.
int integerValue(std::u16string_view text) {
  size_t pos = 0;
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) negative = text[pos++] == u'-';
  long long value = 0;
  for (; pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9'; ++pos) {
    value = value * 10 + (text[pos] - u'0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

std::optional<ChooserRow> splitChooserRow(std::u16string_view row) {
  std::u16string_view parts[3];
  for (std::u16string_view& part : parts) {
    const size_t colon = row.find(u':');
    if (colon == std::u16string_view::npos) return std::nullopt;
    part = row.substr(0, colon);
    row.remove_prefix(colon + 1);
  }
  using platform::unicode::utf16ToUtf8;
  return ChooserRow{integerValue(parts[0]), utf16ToUtf8(parts[2]), utf16ToUtf8(row), utf16ToUtf8(parts[1])};
}

CertSelModel::CertSelModel(const ChooserTemplate& dialogTemplate, const std::vector<std::u16string>* rows,
                           int selected)
    : template_(dialogTemplate), rows_(rows), selected_(selected) {}

void CertSelModel::init() {
  g_certSelDlgLang = dialogLanguageFor(GetSystemDefaultLCID(), g_certSelDlgLang);
  const char* const* text = g_certSelDlgText[g_certSelDlgLang];

  view_ = {};
  view_.name = "CCertifySelDlg";
  view_.language = static_cast<platform::TextLanguage>(g_certSelDlgLang);
  view_.templateId = template_.templateId;
  view_.width = template_.width;
  view_.height = template_.height;
  view_.caption = text[0];
  view_.topmost = template_.topmost;

  Control ok = makeControl(IDOK, ControlKind::Button, template_.ok);
  ok.text = text[2];
  ok.isDefault = true;
  Control cancel = makeControl(IDCANCEL, ControlKind::Button, template_.cancel);
  cancel.text = text[3];
  Control prompt = makeControl(template_.promptId, ControlKind::Label, template_.prompt);
  prompt.text = text[1];
  Control tab = makeControl(template_.tabId, ControlKind::Tab, template_.tab);
  tab.rows = {{text[4]}, {text[5]}};
  tab.selected = 0;
  tab.visible = false;
  Control list = makeControl(template_.listId, ControlKind::List, template_.list);
  list.columns = {text[6], text[7], text[8]};
  list.columnWidths = {kNameWidth, kIssuerWidth, kAlgorithmWidth};
  view_.controls = {ok, cancel, prompt, tab, list};
  fillList();
}

void CertSelModel::fillList() {
  Control& list = *view_.find(template_.listId);
  list.rows.clear();
  itemData_.clear();
  if (rows_ != nullptr) {
    for (const std::u16string& row : *rows_) {
      std::optional<ChooserRow> parts = splitChooserRow(row);
      if (!parts) continue;
      list.rows.push_back({std::move(parts->name), std::move(parts->issuer), std::move(parts->algorithm)});
      itemData_.push_back(parts->itemData);
    }
  }
  view_.focus = list.id;
  list.selected = list.rows.empty() ? -1 : 0;
}

void CertSelModel::press(int id) {
  if (id == IDOK) chooseSelectedRow();
  if (id == IDCANCEL) result_ = IDCANCEL;
}

void CertSelModel::chooseSelectedRow() {
  selected_ = -1;
  const int row = view_.find(template_.listId)->selected;
  if (row >= 0) selected_ = itemData_[static_cast<size_t>(row)];
  if (selected_ >= 0) result_ = IDOK;
}

void CertSelModel::selectRow(int id, int row) {
  Control* list = view_.find(id);
  if (list == nullptr || id != template_.listId) return;
  if (row < -1 || row >= static_cast<int>(list->rows.size())) return;  // no such item: nothing changes
  list->selected = row;
}

}  // namespace dialogs
