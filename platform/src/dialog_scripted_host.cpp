// The scripted host: answers every dialog from a script, one action per line, consumed in
// order across all dialogs of the process, and traces every rendered state.
//
//   select <row>   row of the dialog's list (0-based, -1 none)
//   type <text>    text of the first visible edit (the rest of the line, may be empty)
//   ok | cancel | press <id>   a button, only while it is visible and enabled
//   esc            Esc or the close box
//   wait           the dialog stays open until cancelOpenDialog (then IDCANCEL) or 60 s
//   file <path> | file-cancel  the next file-open dialog's answer
//   msgbox <id>    the next message box's answer (IDOK without such a line)
// Blank lines and lines starting with "#" are skipped; with no line left a dialog ends as by
// Esc, so a missing answer never hangs a test.
#include <openssl/crypto.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "dialog_control.h"

namespace platform {
namespace {

constexpr auto kLongestWait = std::chrono::seconds(60);

struct Action {
  std::string verb;
  std::string argument;  // the rest of the line after the first blank
};

Action parseAction(const std::string& line) {
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return {line, ""};
  return {line.substr(0, blank), line.substr(blank + 1)};
}

bool parseInt(const std::string& text, int& out) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && stop == end;
}

std::deque<std::string> scriptLines(std::string_view script) {
  std::deque<std::string> lines;
  while (!script.empty()) {
    const size_t end = script.find('\n');
    std::string line(script.substr(0, end));
    script = end == std::string_view::npos ? std::string_view() : script.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

const Control* firstOfKind(const DialogView& view, std::initializer_list<ControlKind> kinds, bool visibleOnly) {
  for (const Control& control : view.controls)
    for (const ControlKind kind : kinds)
      if (control.kind == kind && (control.visible || !visibleOnly)) return &control;
  return nullptr;
}

void wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void note(const std::string& line, const char* why) {
  std::fprintf(stderr, "dialog script: \"%s\" %s\n", line.c_str(), why);
}

class ScriptedHost final : public DialogHost {
 public:
  ScriptedHost(std::deque<std::string> lines, std::shared_ptr<TraceLog> trace)
      : lines_(std::move(lines)), trace_(std::move(trace)) {}

  INT_PTR runModal(DialogModel& model) override {
    model.init();
    enterDialog();
    trace_->append(traceView(model.view()));
    while (!model.result()) {
      std::optional<std::string> line = cancelRequested() ? std::nullopt : takeLine();
      if (!line) {  // no answer left, or cancelled from another thread: as by Esc
        model.close();
        break;
      }
      const bool acted = apply(model, *line);
      wipe(*line);  // it may have held a PIN
      if (!acted) continue;
      if (!model.result()) trace_->append(traceView(model.view()));
    }
    leaveDialog();
    const INT_PTR result = model.result().value_or(IDCANCEL);
    trace_->append(traceDialogResult(model.view().name, result));
    return result;
  }

  int messageBox(const MessageBoxRequest& request) override {
    int result = IDOK;
    const std::optional<std::string> line = takeLineIf([](const Action& a) { return a.verb == "msgbox"; });
    if (line && !parseInt(parseAction(*line).argument, result)) {
      note(*line, "has no button id; IDOK taken");
      result = IDOK;
    }
    trace_->append(traceMessageBox(request, result));
    return result;
  }

  std::optional<std::string> openFile(const FileOpenRequest& request) override {
    const std::optional<std::string> line =
        takeLineIf([](const Action& a) { return a.verb == "file" || a.verb == "file-cancel"; });
    std::optional<std::string> chosen;
    if (line && parseAction(*line).verb == "file") chosen = parseAction(*line).argument;
    trace_->append(traceFileOpen(request, chosen));
    return chosen;
  }

  void cancelOpenDialog() override {
    std::lock_guard lock(mutex_);
    if (openDialogs_ > 0) cancelRequested_ = true;
    cancelled_.notify_all();
  }

 private:
  // False when the line changed nothing (so nothing is traced).
  bool apply(DialogModel& model, const std::string& line) {
    Action action = parseAction(line);
    const DialogView& view = model.view();
    int number = 0;
    if (action.verb == "ok" || action.verb == "cancel" || action.verb == "press") {
      int id = action.verb == "ok" ? IDOK : IDCANCEL;
      if (action.verb == "press" && !parseInt(action.argument, id)) return note(line, "has no control id"), false;
      if (!canPress(view, id)) return note(line, "presses a button that is hidden, disabled or absent"), false;
      model.press(id);
      return true;
    }
    if (action.verb == "esc") {
      model.close();
      return true;
    }
    if (action.verb == "select") {
      const Control* list = firstOfKind(view, {ControlKind::List}, false);
      if (!list || !parseInt(action.argument, number)) return note(line, "finds no list or no row number"), false;
      model.selectRow(list->id, number);
      return true;
    }
    if (action.verb == "type") {
      const Control* edit = firstOfKind(view, {ControlKind::Edit, ControlKind::PasswordEdit}, true);
      if (!edit) return note("type", "finds no visible edit"), false;
      model.editText(edit->id, action.argument);
      wipe(action.argument);
      return true;
    }
    if (action.verb == "wait") {
      waitForCancel();
      return false;
    }
    note(line, "is not an action on a dialog; skipped");
    return false;
  }

  void enterDialog() {
    std::lock_guard lock(mutex_);
    ++openDialogs_;
  }

  void leaveDialog() {
    std::lock_guard lock(mutex_);
    if (--openDialogs_ == 0) cancelRequested_ = false;
  }

  bool cancelRequested() {
    std::lock_guard lock(mutex_);
    return cancelRequested_;
  }

  void waitForCancel() {
    std::unique_lock lock(mutex_);
    cancelled_.wait_for(lock, kLongestWait, [this] { return cancelRequested_; });
  }

  std::optional<std::string> takeLine() {
    return takeLineIf([](const Action&) { return true; });
  }

  template <class Predicate>
  std::optional<std::string> takeLineIf(Predicate accepts) {
    std::lock_guard lock(mutex_);
    if (lines_.empty() || !accepts(parseAction(lines_.front()))) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  std::mutex mutex_;
  std::condition_variable cancelled_;
  std::deque<std::string> lines_;
  int openDialogs_ = 0;
  bool cancelRequested_ = false;
  std::shared_ptr<TraceLog> trace_;
};

}  // namespace

namespace dialog_control {

std::unique_ptr<DialogHost> makeScriptedHost(std::string_view script, std::shared_ptr<TraceLog> trace) {
  return std::make_unique<ScriptedHost>(scriptLines(script), std::move(trace));
}

}  // namespace dialog_control
}  // namespace platform
