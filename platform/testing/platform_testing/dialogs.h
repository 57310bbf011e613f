// Test control of the dialog stand-ins: the system LCID, a scripted host installed from a
// script text, and a small reader for the JSON lines of its trace.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialog_host.h"

namespace platform {
class TraceLog;
}

namespace platform_testing {

// GetSystemDefaultLCID answers lcid for the object's life.
class SystemLcid {
 public:
  explicit SystemLcid(LCID lcid);
  ~SystemLcid();
  SystemLcid(const SystemLcid&) = delete;
  SystemLcid& operator=(const SystemLcid&) = delete;
};

// For the object's life the process's dialog host is a scripted host over script (the
// format of VELMO_DIALOG_SCRIPT files); trace() gives the lines it traced so far.
class ScriptedDialogs {
 public:
  explicit ScriptedDialogs(std::string_view script);
  ~ScriptedDialogs();
  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;
  std::vector<std::string> trace() const;

 private:
  std::shared_ptr<platform::TraceLog> trace_;
  std::unique_ptr<platform::DialogHost> previous_;
};

// For the object's life the process's dialogs are asked by the console host on a
// pseudo-terminal, where the test plays the user at the keyboard.
class TerminalDialogs {
 public:
  TerminalDialogs();
  ~TerminalDialogs();
  TerminalDialogs(const TerminalDialogs&) = delete;
  TerminalDialogs& operator=(const TerminalDialogs&) = delete;

  // Types keys while no prompt waits for them: returns once the terminal holds all of them
  // as typed lines that nobody has read yet (false when it does not within 10 s).
  [[nodiscard]] bool typeAhead(const std::string& keys);
  // Types keys (an answer to a prompt the terminal shows).
  [[nodiscard]] bool type(const std::string& keys);
  // Reads what the terminal shows until text appears after what the previous call found;
  // false when it does not within 10 s.
  [[nodiscard]] bool waitFor(const std::string& text);
  // Everything the terminal showed so far (its line ends as "\r\n").
  const std::string& shown() const { return shown_; }

 private:
  int master_ = -1, terminal_ = -1;
  std::string shown_;
  size_t found_ = 0;
  std::unique_ptr<platform::DialogHost> previous_;
};

// A parsed JSON value. Missing members and elements read as null.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  const Json& operator[](const std::string& key) const;
  const Json& operator[](size_t index) const;
  bool has(const std::string& key) const { return members.count(key) != 0; }
  bool isNull() const { return kind == Kind::Null; }
  int asInt() const { return static_cast<int>(number); }
};

// Nothing when text is not one whole JSON value.
std::optional<Json> parseJson(std::string_view text);

}  // namespace platform_testing
