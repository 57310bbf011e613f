#include "pwd_model.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "dialog_texts.h"
#include "platform/codepage.h"
#include "platform/unicode.h"

namespace dialogs {
namespace {

using platform::Control;
using platform::ControlKind;

constexpr size_t kLongestPin = PwdModel::kPinSize - 2;  // read with a limit of 63, terminator included
constexpr size_t kEnoughForOk = 6;                      // characters
constexpr size_t kLongestEditRead = 126;                // characters
constexpr int kLongestRetryLine = 256;                  // characters

Control makeControl(int id, ControlKind kind, const Rect& rect) {
  return platform::makeControl(id, kind, rect.x, rect.y, rect.width, rect.height);
}

void wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void wipe(std::u16string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size() * sizeof(char16_t));
  secret.clear();
}

// The narrow text of the program's tables in the ANSI code page (the tables hold UTF-8).
std::string toAnsi(const std::string& utf8) {
  const std::u16string wide = platform::unicode::utf8ToUtf16(utf8);
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, wide.data(), size, out.data(), bytes, nullptr, nullptr) != bytes) return {};
  return out;
}

std::u16string fromAnsi(const std::string& narrow, int longest) {
  if (narrow.empty()) return {};
  const int size = static_cast<int>(narrow.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, narrow.data(), size, nullptr, 0);
  if (units <= 0) return {};
  std::u16string out(static_cast<size_t>(units), u'\0');
  if (MultiByteToWideChar(CP_ACP, 0, narrow.data(), size, out.data(), units) != units) return {};
  if (out.size() > static_cast<size_t>(longest)) out.resize(static_cast<size_t>(longest));
  return out;
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Appends whole characters of wide, in the ANSI code page, while they fit in out's first
// `room` bytes: a PIN is never cut inside a character.
size_t copyWholeCharacters(const std::u16string& wide, char* out, size_t room) {
  size_t used = 0;
  for (size_t i = 0; i < wide.size();) {
    const int units = isHighSurrogate(wide[i]) && i + 1 < wide.size() ? 2 : 1;
    char bytes[8];
    const int size = WideCharToMultiByte(CP_ACP, 0, wide.data() + i, units, bytes, sizeof bytes, nullptr, nullptr);
    if (size <= 0 || used + static_cast<size_t>(size) > room) break;
    std::memcpy(out + used, bytes, static_cast<size_t>(size));
    OPENSSL_cleanse(bytes, sizeof bytes);
    used += static_cast<size_t>(size);
    i += static_cast<size_t>(units);
  }
  return used;
}

}  // namespace

std::string pinRetryLine(int language, int retry) {
  if (retry < 0) return {};
  const std::string prefix = toAnsi(g_pwdDlgRetryText[language][retry > 0 ? 0 : 1]);
  char narrow[kLongestRetryLine * 2];
  if (retry > 0)
    std::snprintf(narrow, sizeof narrow, "%s %d", prefix.c_str(), retry);
  else
    std::snprintf(narrow, sizeof narrow, "%s!", prefix.c_str());
  return platform::unicode::utf16ToUtf8(fromAnsi(narrow, kLongestRetryLine));
}

PwdModel::PwdModel(const PinTemplate& dialogTemplate, int retry) : template_(dialogTemplate), retry_(retry) {}

PwdModel::~PwdModel() {
  OPENSSL_cleanse(pin_, sizeof pin_);
  if (Control* control = view_.find(template_.editId)) wipe(control->text);
}

void PwdModel::init() {
  g_pwdDlgLang = dialogLanguageFor(GetSystemDefaultLCID(), g_pwdDlgLang);
  const char* const* text = g_pwdDlgText[g_pwdDlgLang];

  view_ = {};
  view_.name = "CPwdDlg";
  view_.language = static_cast<platform::TextLanguage>(g_pwdDlgLang);
  view_.templateId = template_.templateId;
  view_.width = template_.width;
  view_.height = template_.height;
  view_.caption = text[0];

  Control ok = makeControl(IDOK, ControlKind::Button, template_.ok);
  ok.text = text[1];
  ok.isDefault = true;
  ok.enabled = false;
  Control cancel = makeControl(IDCANCEL, ControlKind::Button, template_.cancel);
  cancel.text = text[2];
  Control label = makeControl(template_.labelId, ControlKind::Label, template_.label);
  label.text = text[5];
  Control pinEdit = makeControl(template_.editId, ControlKind::PasswordEdit, template_.edit);
  pinEdit.minChars = kEnoughForOk;
  Control retryLine = makeControl(template_.retryId, ControlKind::Label, template_.retry);
  retryLine.text = pinRetryLine(g_pwdDlgLang, retry_);

  if (retry_ == 0) {  // locked: only the text remains, centred; Esc or the close box end it
    pinEdit.enabled = pinEdit.visible = false;
    ok.visible = label.visible = cancel.visible = false;
    retryLine.x = (template_.width - retryLine.width) / 2;
    retryLine.y = (template_.height - retryLine.height) / 2;
  }
  if (retry_ < 0) retryLine.visible = false;

  view_.controls = {ok, cancel, label, pinEdit, retryLine};
  view_.focus = template_.editId;
}

void PwdModel::editText(int id, const std::string& text) {
  if (id != template_.editId || result_) return;
  Control& pinEdit = edit();
  wipe(pinEdit.text);  // the old text is gone before a larger one may move the buffer
  pinEdit.text.assign(text);
  std::u16string wide = platform::unicode::utf8ToUtf16(pinEdit.text);
  view_.find(IDOK)->enabled = std::min(wide.size(), kLongestEditRead) >= kEnoughForOk;
  wipe(wide);
}

void PwdModel::press(int id) {
  if (result_) return;
  if (id == IDCANCEL) end(IDCANCEL);
  if (id != IDOK) return;
  readPin();
  if (pin_[0] != '\0') {
    end(IDOK);
    return;
  }
  const char* const* text = g_pwdDlgText[g_pwdDlgLang];
  (void)platform::dialogHost().messageBox({text[3], text[4], MB_ICONERROR, view_.language});
}

void PwdModel::readPin() {
  OPENSSL_cleanse(pin_, sizeof pin_);
  std::u16string wide = platform::unicode::utf8ToUtf16(edit().text);
  copyWholeCharacters(wide, pin_, kLongestPin);
  wipe(wide);
}

void PwdModel::end(INT_PTR result) {
  result_ = result;
  if (Control* pinEdit = view_.find(template_.editId)) wipe(pinEdit->text);
}

}  // namespace dialogs
