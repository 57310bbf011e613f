// The console host: renders a dialog as text on the terminal and reads the user's answers
// there (row number, text or PIN without echo, a button). Another thread can end the dialog
// through a wake-up pipe that every read also waits on.
#include "dialog_console_host.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "base/log_text.h"
#include "base/posix.h"

namespace platform {
namespace {

constexpr size_t kLongestAnswer = 4096;  // bytes of one typed line
constexpr int kForegroundRecheckMs = 200;  // how soon a question sent to the background ends

void wipe(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Echo off on the terminal for the object's life (nothing happens where fd is no terminal).
class HiddenInput {
 public:
  explicit HiddenInput(int fd) : fd_(fd), active_(tcgetattr(fd, &saved_) == 0) {
    if (!active_) return;
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  // The echo comes back once the output is out; the next prompt discards what was typed.
  ~HiddenInput() {
    if (active_) (void)tcsetattr(fd_, TCSADRAIN, &saved_);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_;
};

// Reading the terminal, or changing its modes or input, from the background stops the whole
// process (SIGTTIN, SIGTTOU), and with it every caller. While this thread asks, the two are
// held back: the kernel then fails such a read with EIO instead, and the question ends.
class JobControlHeld {
 public:
  JobControlHeld() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTTIN);
    sigaddset(&held, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~JobControlHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  JobControlHeld(const JobControlHeld&) = delete;
  JobControlHeld& operator=(const JobControlHeld&) = delete;

 private:
  sigset_t before_{};
};

bool parseIndex(const std::string& text, int& out) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, out);
  return error == std::errc() && stop == end;
}

bool isCancelWord(const std::string& answer) { return answer == "q" || answer == "esc"; }

// The host's own words, in the language of the dialog it asks for. A typed line cannot hold
// a cancel word (the text may be that word), so a text is cancelled by ending the input.
struct HostWords {
  const char* row;          // before "1-3"
  const char* enterKey;
  const char* comma;
  const char* colon;        // before the cursor
  const char* qCancels;
  const char* notShown;     // a secret's prompt
  const char* ctrlDCancels; // every text's prompt
  const char* close;
  const char* ok;
  const char* open;         // the file-open dialog's caption
  const char* fileTypes;
  const char* pathOfFile;   // "(empty: cancel)" included
  const char* atLeast;      // a text too short for its dialog: before the number of characters
  const char* characters;   // and after it
  bool wide;                // full-width brackets
};

constexpr HostWords kHostWords[] = {
    {"序号 ", "回车", "，", "：", "q 取消", "不显示", "Ctrl-D 取消", "关闭", "确定", "打开", "文件类型：",
     "文件路径（空行取消）：", "至少要输入 ", " 个字符。", true},
    {"序號 ", "Enter", "，", "：", "q 取消", "不顯示", "Ctrl-D 取消", "關閉", "確定", "開啟", "檔案類型：",
     "檔案路徑（空行取消）：", "至少要輸入 ", " 個字元。", true},
    {"Row ", "Enter", ", ", ": ", "q to cancel", "not shown", "Ctrl-D to cancel", "close", "OK", "Open",
     "File types:", "Path of the file (empty: cancel): ", "Enter at least ", " characters.", false},
};

const HostWords& wordsOf(TextLanguage language) {
  const auto index = static_cast<size_t>(language);
  return kHostWords[index < std::size(kHostWords) ? index : static_cast<size_t>(TextLanguage::English)];
}

// A dialog's text as the terminal shows it: escaped as the signing log escapes outside text,
// since a certificate's name, a token's label or a file's name may hold control sequences
// (ESC [2J, U+009B), a line break that would draw a row of its own, or bytes that are not
// UTF-8. Plain text, Chinese included, reads as it is. The host's own words go out as they are.
std::string shown(const std::string& text) { return base::escapeForLog(text); }

// " (text)", or "（text）" in Chinese.
std::string bracketed(const HostWords& words, const std::string& text) {
  return words.wide ? "（" + text + "）" : " (" + text + ")";
}

// "[Enter] close": a key and what it does.
std::string keyDoes(const HostWords& words, const char* what) {
  return "[" + std::string(words.enterKey) + "] " + what + " ";
}
class ConsoleHost final : public DialogHost {
 public:
  ConsoleHost(base::UniqueFd in, base::UniqueFd out, base::UniqueFd wakeRead, base::UniqueFd wakeWrite)
      : in_(std::move(in)), out_(std::move(out)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)) {}

  INT_PTR runModal(DialogModel& model) override {
    const JobControlHeld held;
    model.init();
    drainWakeUps();
    while (!model.result() && inForeground()) {
      render(model.view());
      if (!askOnce(model)) model.close();  // end of input, cancelled, or "q": as by Esc
    }
    if (!model.result()) model.close();  // nobody in the background can answer: as by Esc
    return model.result().value_or(IDCANCEL);
  }

  int messageBox(const MessageBoxRequest& request) override {
    const JobControlHeld held;
    const HostWords& words = wordsOf(request.language);
    ask("\n== " + shown(request.caption) + " ==\n" + shown(request.text) + "\n" + keyDoes(words, words.ok));
    (void)readLine();
    return IDOK;
  }

  std::optional<std::string> openFile(const FileOpenRequest& request) override {
    const JobControlHeld held;
    drainWakeUps();
    const HostWords& words = wordsOf(request.language);
    std::string text = "\n== " + std::string(words.open) + " ==\n" + words.fileTypes;
    for (size_t i = 0; i < request.filters.size(); ++i)
      text += (static_cast<int>(i) + 1 == request.filterIndex ? "\n * " : "\n   ") + shown(request.filters[i].first);
    ask(text + "\n" + words.pathOfFile);
    std::optional<std::string> path = readLine();
    if (!path || path->empty()) return std::nullopt;
    return path;
  }

  void cancelOpenDialog() override {
    const char wake = 'x';
    if (::write(wakeWrite_.get(), &wake, 1) < 0) std::fprintf(stderr, "console dialog: cannot wake the reader\n");
  }

 private:
  // One round: a row, then the edit's text, then a button. False ends the dialog as by Esc.
  bool askOnce(DialogModel& model) {
    if (const Control* list = visible(model.view(), ControlKind::List); list && !list->rows.empty()) {
      if (!askRow(model, *list)) return false;
    }
    if (const Control* edit = editOf(model.view())) {
      if (!askText(model, *edit)) return false;
    }
    return askButton(model);
  }

  bool askRow(DialogModel& model, const Control& list) {
    const HostWords& words = wordsOf(model.view().language);
    const int rows = static_cast<int>(list.rows.size());
    const std::string range = words.row + std::string("1-") + std::to_string(rows);
    std::string prompt = range;
    if (list.selected >= 0)
      prompt += bracketed(words, words.enterKey + std::string(words.colon) + std::to_string(list.selected + 1));
    ask(prompt + words.comma + words.qCancels + words.colon);
    for (;;) {
      std::optional<std::string> answer = readLine();
      if (!answer || isCancelWord(*answer)) return false;
      int row = 0;
      if (answer->empty()) return true;
      if (parseIndex(*answer, row) && row >= 1 && row <= rows) {
        model.selectRow(list.id, row - 1);
        return true;
      }
      ask(range + words.comma + words.qCancels + words.colon);
    }
  }

  bool askText(DialogModel& model, const Control& edit) {
    const bool secret = edit.kind == ControlKind::PasswordEdit;
    // Echo goes off before the prompt shows: switching it later would discard (and before
    // that, echo) what the user types as soon as the prompt appears.
    const std::optional<HiddenInput> quiet =
        secret && inForeground() ? std::optional<HiddenInput>(std::in_place, in_.get()) : std::nullopt;
    const HostWords& words = wordsOf(model.view().language);
    const std::string howToCancel = secret ? words.notShown + std::string(words.comma) + words.ctrlDCancels
                                           : std::string(words.ctrlDCancels);
    const std::string prompt = labelBefore(model.view(), edit) + bracketed(words, howToCancel) + " ";
    ask(prompt);
    for (;;) {
      std::optional<std::string> text = readLine();
      if (!text) return false;
      model.editText(edit.id, *text);
      wipe(*text);
      // The dialog waits for a longer text (a PIN of six characters): only Cancel would be
      // left, so the host says why and asks again.
      const Control* typed = model.view().find(edit.id);
      if (typed == nullptr || !waitsForLongerText(model.view(), *typed)) return true;
      ask(words.atLeast + std::to_string(typed->minChars) + words.characters + "\n" + prompt);
    }
  }

  static bool waitsForLongerText(const DialogView& view, const Control& edit) {
    if (edit.minChars == 0) return false;
    for (const Control& control : view.controls)
      if (control.kind == ControlKind::Button && control.isDefault && control.visible) return !control.enabled;
    return false;
  }

  bool askButton(DialogModel& model) {
    std::vector<const Control*> buttons;
    for (const Control& control : model.view().controls)
      if (canPress(model.view(), control.id)) buttons.push_back(&control);
    const HostWords& words = wordsOf(model.view().language);
    if (buttons.empty()) {
      ask(keyDoes(words, words.close));
      (void)readLine();
      return false;
    }
    std::string prompt;
    for (size_t i = 0; i < buttons.size(); ++i) {
      prompt.append("[").append(std::to_string(i + 1)).append("] ").append(shown(buttons[i]->text));
      prompt.append(buttons[i]->isDefault ? bracketed(words, words.enterKey) + "  " : "  ");
    }
    prompt.append(words.qCancels).append(words.colon);
    ask(prompt);
    for (;;) {
      std::optional<std::string> answer = readLine();
      if (!answer || isCancelWord(*answer)) return false;
      int choice = 0;
      if (answer->empty()) {
        for (const Control* button : buttons)
          if (button->isDefault) return model.press(button->id), true;
      } else if (parseIndex(*answer, choice) && choice >= 1 && choice <= static_cast<int>(buttons.size())) {
        model.press(buttons[static_cast<size_t>(choice) - 1]->id);
        return true;
      }
      ask(prompt);
    }
  }

  void render(const DialogView& view) {
    std::string text = "\n== " + shown(view.caption) + " ==\n";
    for (const Control& control : view.controls) {
      if (!control.visible) continue;
      if (control.kind == ControlKind::Label && !control.text.empty() && !isLabelOfEdit(view, control))
        text += shown(control.text) + "\n";
      if (control.kind == ControlKind::List) text += renderList(control);
    }
    say(text);
  }

  static std::string renderList(const Control& list) {
    std::string text = "     ";
    for (const std::string& column : list.columns) text += shown(column) + " | ";
    text += "\n";
    for (size_t i = 0; i < list.rows.size(); ++i) {
      text += (static_cast<int>(i) == list.selected ? " * " : "   ") + std::to_string(i + 1) + ") ";
      for (const std::string& cell : list.rows[i]) text += shown(cell) + " | ";
      text += "\n";
    }
    return text;
  }

  static const Control* visible(const DialogView& view, ControlKind kind) {
    for (const Control& control : view.controls)
      if (control.kind == kind && control.visible) return &control;
    return nullptr;
  }

  static const Control* editOf(const DialogView& view) {
    for (const Control& control : view.controls)
      if ((control.kind == ControlKind::Edit || control.kind == ControlKind::PasswordEdit) && control.visible &&
          control.enabled)
        return &control;
    return nullptr;
  }

  // The label that stands left of the edit on the same line says what to type.
  static const Control* labelOf(const DialogView& view, const Control& edit) {
    for (const Control& control : view.controls)
      if (control.kind == ControlKind::Label && control.visible && control.x < edit.x &&
          control.y + control.height > edit.y && control.y < edit.y + edit.height)
        return &control;
    return nullptr;
  }

  static bool isLabelOfEdit(const DialogView& view, const Control& label) {
    const Control* edit = editOf(view);
    return edit != nullptr && labelOf(view, *edit) == &label;
  }

  static std::string labelBefore(const DialogView& view, const Control& edit) {
    const Control* label = labelOf(view, edit);
    return label ? shown(label->text) : std::string(">");
  }

  void say(const std::string& text) {
    if (!base::writeAll(out_.get(), text)) std::fprintf(stderr, "console dialog: cannot write the terminal\n");
  }

  // A prompt takes only keys typed after it appeared: what was typed before (while no dialog
  // was open, or ahead of an earlier question) is discarded first, so that keys meant for
  // something else never choose a certificate, press OK or give a PIN. Where the input is no
  // terminal (a pipe in tests) there is nothing to discard. From the background nothing is
  // asked: the keys there are the foreground's, and the read that follows ends the question.
  void ask(const std::string& prompt) {
    if (!inForeground()) return;
    (void)::tcflush(in_.get(), TCIFLUSH);
    say(prompt);
  }

  void drainWakeUps() {
    char bytes[16];
    while (::read(wakeRead_.get(), bytes, sizeof bytes) > 0) {
    }
  }

  // One line without its end; nothing at the end of input, when another thread cancelled or
  // once the process is out of the terminal's foreground (sent there while it waits, too).
  std::optional<std::string> readLine() {
    std::string line;
    while (inForeground()) {
      pollfd fds[2] = {{in_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, kForegroundRecheckMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      if (fds[1].revents != 0) break;
      char c = 0;
      const ssize_t got = ::read(in_.get(), &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (c == '\n') return line;
      if (c != '\r' && line.size() < kLongestAnswer) line += c;
    }
    wipe(line);
    return std::nullopt;
  }

  // A terminal that is not this process's controlling one (or a pipe) has no foreground to
  // be out of.
  bool inForeground() const {
    const pid_t foreground = ::tcgetpgrp(in_.get());
    return foreground < 0 || foreground == ::getpgrp();
  }

  base::UniqueFd in_, out_, wakeRead_, wakeWrite_;
};

// Only the controlling terminal asks: a program that a harness started in a session of its
// own has none, and must not wait for answers nobody is asked for. (tcgetpgrp answers only
// on the caller's controlling terminal.)
bool standardInputIsTheControllingTerminal() { return ::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) >= 0; }

}  // namespace

bool inTerminalForeground() {
  const pid_t foreground = ::tcgetpgrp(STDIN_FILENO);
  return foreground >= 0 && foreground == ::getpgrp();
}

std::unique_ptr<DialogHost> makeConsoleHostOn(base::UniqueFd in, base::UniqueFd out) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  return std::make_unique<ConsoleHost>(std::move(in), std::move(out), base::UniqueFd(wake[0]), base::UniqueFd(wake[1]));
}

std::unique_ptr<DialogHost> makeConsoleHost() {
  if (!standardInputIsTheControllingTerminal()) return nullptr;
  base::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.valid()) return nullptr;
  base::UniqueFd out(::fcntl(tty.get(), F_DUPFD_CLOEXEC, 0));
  if (!out.valid()) return nullptr;
  return makeConsoleHostOn(std::move(tty), std::move(out));
}

}  // namespace platform
