// The scripted tray host: plays a script of clicks and menu choices and traces what the
// program shows, one JSON line per event.
#include "tray_scripted.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "base/byte_reader.h"
#include "base/json_text.h"
#include "base/posix.h"
#include "platform/shellapi.h"
#include "tray_quit.h"

namespace platform {

namespace {


// Several processes and hosts share the trace: one write per line in append mode keeps
// the lines whole.
void appendTraceLine(const std::string& line) {
  // Tracing is off when the trace variable is unset or empty. The file is opened and closed for
  // every line, and a failed open or write is ignored.
  const char* path = std::getenv("VELMO_DIALOG_TRACE");
  if (path == nullptr || path[0] == '\0') return;
  base::UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.valid()) (void)base::writeAll(fd.get(), line + "\n");
}

// Items appear in menu order, and their text goes through base::jsonString.
std::string menuLine(const MenuModel& menu) {
  std::string line = "{\"trayMenu\":[";
  for (size_t i = 0; i < menu.items.size(); ++i) {
    const MenuItem& item = menu.items[i];
    if (i > 0) line += ",";
    line += "{\"id\":" + std::to_string(item.id) + ",\"text\":" + base::jsonString(item.text) +
            ",\"enabled\":" + (item.enabled ? "true" : "false") + ",\"default\":" + (item.isDefault ? "true" : "false") + "}";
  }
  return line + "]}";
}

// number holds the milliseconds for wait and the item id for choose; path is the file that an
// until action waits for.
struct Action {
  std::string verb;
  uint64_t number = 0;
  std::string path;  // until
};

// One script line; false for a blank or comment line or one that does not parse.
bool parseAction(const std::string& line, Action& out) {
  // The verb runs up to the first space, and everything after that space is its argument.
  const size_t blank = line.find(' ');
  out.verb = line.substr(0, blank);
  if (out.verb.empty() || out.verb[0] == '#') return false;
  // Any verb other than until may stand alone, unknown verbs included; run later skips the unknown
  // ones, and a bare wait gets number 0.
  if (blank == std::string::npos) return out.verb != "until";
  if (out.verb == "until") {
    out.path = line.substr(blank + 1);
    return true;
  }
  base::ByteReader number(std::string_view(line).substr(blank + 1));
  // The argument must be a decimal number that fills the rest of the line, read with 1<<31 as the
  // reader's limit; so "wait 100" parses and "wait 100ms" does not.
  return number.decimal(uint64_t{1} << 31, out.number) && number.atEnd();
}

class ScriptedTrayHost final : public TrayHost {
 public:
  // A file that cannot be opened gives an empty script, so run goes straight to waiting for quit.
  explicit ScriptedTrayHost(const char* scriptPath) {
    std::ifstream in(scriptPath);
    for (std::string line; std::getline(in, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      Action action;
      if (parseAction(line, action)) actions_.push_back(action);
      else if (!line.empty() && line[0] != '#') std::fprintf(stderr, "tray script: line not understood: %s\n", line.c_str());
    }
  }

  void addIcon(UINT id, int icon) override {
    std::lock_guard lock(mutex_);
    // Adding an id a second time replaces its icon value.
    icons_[id] = icon;
    appendTraceLine("{\"tray\":\"add\",\"icon\":" + std::to_string(icon) + "}");
  }

  void removeIcon(UINT id) override {
    std::lock_guard lock(mutex_);
    const auto found = icons_.find(id);
    // Removing an unknown id, or one already removed, writes no trace line.
    if (found == icons_.end()) return;
    appendTraceLine("{\"tray\":\"remove\",\"icon\":" + std::to_string(found->second) + "}");
    icons_.erase(found);
  }

  UINT showMenu(const MenuModel& menu) override {
    appendTraceLine(menuLine(menu));
    // When the next action is not a menu answer, the menu closes with 0 and that action stays
    // queued for run.
    if (actions_.empty() || (actions_.front().verb != "choose" && actions_.front().verb != "dismiss")) {
      appendTraceLine("{\"trayChoose\":0}");
      return 0;
    }
    const Action action = actions_.front();
    actions_.pop_front();
    const UINT id = action.verb == "choose" ? static_cast<UINT>(action.number) : 0;
    // A choose that names a missing or disabled item is still consumed, but it acts as a dismissal
    // and writes its own trace line.
    if (id != 0 && !enabledItem(menu, id)) {
      appendTraceLine("{\"trayIgnored\":" + std::to_string(id) + "}");
      return 0;
    }
    appendTraceLine("{\"trayChoose\":" + std::to_string(id) + "}");
    return id;
  }

  void run(const std::function<void(UINT)>& onIconEvent) override {
    while (!actions_.empty()) {
      const Action action = actions_.front();
      actions_.pop_front();
      if (action.verb == "wait") {
        // Each timed step returns at once if quit arrives during it, and the remaining actions are
        // never played.
        if (quit_.waitFor(static_cast<int>(action.number))) return;
      } else if (action.verb == "until") {
        // Polls for the file's existence every 50 ms until it appears or quit arrives.
        while (access(action.path.c_str(), F_OK) != 0)
          if (quit_.waitFor(50)) return;
      } else if (action.verb == "rclick" || action.verb == "lclick") {
        if (quit_.waitFor(0)) return;
        // The callback may open a menu; showMenu then runs on this same thread and consumes the
        // choose or dismiss that follows the click.
        onIconEvent(action.verb == "rclick" ? WM_RBUTTONDOWN : WM_LBUTTONDOWN);
      }
      // A choose or dismiss with no menu open is dropped.
    }
    // After the last action the loop keeps waiting, so run returns only once quit is requested.
    quit_.wait();
  }

  void quit() override { quit_.request(); }

 private:
  // Returns false for an id that is not on the menu.
  static bool enabledItem(const MenuModel& menu, UINT id) {
    for (const MenuItem& item : menu.items)
      if (item.id == id) return item.enabled;
    return false;
  }

  std::mutex mutex_;
  std::map<UINT, int> icons_;
  // Played on the user-interface thread only.
  std::deque<Action> actions_;
  QuitSignal quit_;
};

}  // namespace

std::unique_ptr<TrayHost> makeScriptedTrayHost(const char* scriptPath) {
  return std::make_unique<ScriptedTrayHost>(scriptPath);
}

}  // namespace platform
