// Dialogs as models, drawn by a host. A model holds a dialog's whole logic and state (texts,
// controls, rows, enabled and visible states, result) and no drawing; a host renders the
// model's view and feeds the user's actions back to it. The scripted host answers from a
// script and traces every rendered view (tests), the console host asks on a terminal, the
// desktop host draws real windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/winuser.h"

namespace platform {

enum class ControlKind { Button, Label, Edit, PasswordEdit, List, Tab, CheckBox, Icon };

// One control of a dialog template; positions and sizes in dialog units, texts in UTF-8.
struct Control {
  int id = 0;
  ControlKind kind = ControlKind::Label;
  std::string text;
  bool enabled = true;
  bool visible = true;
  bool isDefault = false;  // the default push button
  bool checked = false;    // CheckBox
  int x = 0, y = 0, width = 0, height = 0;
  // List: column titles and widths (pixels) and the cells of each row. Tab: one item per row.
  std::vector<std::string> columns;
  std::vector<int> columnWidths;
  std::vector<std::vector<std::string>> rows;
  int selected = -1;  // List: selected row; Tab: selected item
  // Edit: the characters the dialog waits for before its default button takes the text
  // (0: none); a host that cannot show a disabled button says so.
  size_t minChars = 0;
};

// A control of a template at its place, in dialog units.
inline Control makeControl(int id, ControlKind kind, int x, int y, int width, int height) {
  Control control;
  control.id = id;
  control.kind = kind;
  control.x = x;
  control.y = y;
  control.width = width;
  control.height = height;
  return control;
}

// The language of a dialog's texts, numbered as the dialogs' text tables are. What a host adds
// of its own (how to answer, how to cancel) is said in it.
enum class TextLanguage { SimplifiedChinese = 0, TraditionalChinese = 1, English = 2 };

// The dialogs' language rule: Chinese sublanguages 1 and 3 Traditional, 2 Simplified, other
// Chinese ones keep previous; any other language English.
TextLanguage textLanguageOf(LCID lcid, TextLanguage previous);

struct DialogView {
  std::string name;  // the dialog class, e.g. "CPwdDlg"
  TextLanguage language = TextLanguage::English;
  std::string caption;
  int width = 0, height = 0;
  std::vector<Control> controls;
  int focus = 0;  // id of the control holding the focus
  bool topmost = false;
  int templateId = 0;  // the dialog template in the program's resources

  const Control* find(int id) const;
  Control* find(int id);
};

// A user can press only a button that is there: visible and enabled. Hosts check this before
// they pass a press on, so a model never sees a click on a hidden or disabled button.
bool canPress(const DialogView& view, int id);

class DialogModel {
 public:
  virtual ~DialogModel() = default;
  // WM_INITDIALOG: texts, language, rows, states.
  virtual void init() = 0;
  virtual const DialogView& view() const = 0;
  // A push button (WM_COMMAND with the control's id).
  virtual void press(int id) = 0;
  // The user changed an edit's text (EN_CHANGE).
  virtual void editText(int id, const std::string& text) = 0;
  // The user selected a row of a list (-1: none) or toggled a check box.
  virtual void selectRow(int id, int row) = 0;
  // Esc or the close box.
  virtual void close() = 0;
  // The modal result once the dialog has ended.
  virtual std::optional<INT_PTR> result() const = 0;
};

struct MessageBoxRequest {
  std::string text, caption;  // UTF-8
  UINT type = MB_OK;
  TextLanguage language = TextLanguage::English;  // of the dialog that asks for the box
};

struct FileOpenRequest {
  std::vector<std::pair<std::string, std::string>> filters;  // display text, pattern
  int filterIndex = 1;
  DWORD flags = 0;
  TextLanguage language = TextLanguage::English;
};

class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // Shows the model modally on the calling thread: init, render, feed actions until it ends.
  // A dialog the host cannot show ends as IDCANCEL.
  virtual INT_PTR runModal(DialogModel& model) = 0;
  virtual int messageBox(const MessageBoxRequest& request) = 0;
  // The chosen path in UTF-8, or nothing when cancelled.
  virtual std::optional<std::string> openFile(const FileOpenRequest& request) = 0;
  // From another thread (Exit): the open dialog, if any, ends as cancelled.
  virtual void cancelOpenDialog() = 0;
};

// The process's host. The first use picks one from the environment: VELMO_DIALOG_SCRIPT names
// a script for the scripted host (trace appended to VELMO_DIALOG_TRACE); otherwise, when
// standard input is the process's controlling terminal, a host that asks there; otherwise a
// host that ends every dialog as cancelled and logs why.
DialogHost& dialogHost();
// The host that asks on the controlling terminal when standard input is that terminal; else
// null. It asks only while the process is in the terminal's foreground: out of it (started in
// the background, or sent there, a question open or not) a dialog ends as cancelled and a
// message box as OK, and the terminal is left alone; once in the foreground it asks again.
std::unique_ptr<DialogHost> makeConsoleHost();
// Whether this process is in the foreground process group of its controlling terminal
// (standard input).
bool inTerminalForeground();
// Replaces the host (tests, the program's start-up); returns the previous one.
std::unique_ptr<DialogHost> setDialogHost(std::unique_ptr<DialogHost> host);

}  // namespace platform
