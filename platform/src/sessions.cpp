#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "account.h"
#include "base/byte_reader.h"
#include "base/posix.h"
#include "platform/data_folder.h"
#include "session_source.h"

// systemd 254 and later give a session's leader; with an older library the symbol is null.
extern "C" int sd_session_get_leader(const char* session, pid_t* leader) __attribute__((weak));

namespace platform::sessions {
namespace {

constexpr size_t kMaxSourceText = 1 << 20;  // the test file
constexpr size_t kMaxRecord = 64 << 10;     // a logind session's record
// The leader's environment is read up to this size; an entry cut there is not taken.
constexpr size_t kMaxEnvironment = 256 << 10;
constexpr size_t kMaxStatus = 16 << 10;  // a process's status text
constexpr uint64_t kMaxUid = UINT32_MAX;
constexpr size_t kMaxVariableValue = PATH_MAX;
constexpr uint64_t kMaxPid = INT_MAX;
constexpr uint64_t kMaxDisplayNumber = 65535;

// What a program needs to reach the session's display, as the session's leader has it: a
// display manager keeps the X cookie where it likes, so ~/.Xauthority is no guide.
constexpr std::string_view kLeaderVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};

// Up to cap bytes of a file; false when it cannot be opened or read. A FIFO put in a file's
// place gives nothing rather than a wait.
bool readBoundedAt(int folder, const std::string& path, size_t cap, std::string& out) {
  out.clear();
  const base::UniqueFd fd(openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  char buf[4096];
  while (out.size() < cap) {
    const ssize_t n = read(fd.get(), buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool readBounded(const std::string& path, size_t cap, std::string& out) {
  return readBoundedAt(AT_FDCWD, path, cap, out);
}

// The next piece of rest up to the separator, which is consumed; a tail without one is no
// piece.
bool nextPiece(base::ByteReader& rest, char separator, base::ByteReader& piece) {
  const size_t end = rest.text().find(separator);
  if (end == std::string_view::npos) return false;
  return rest.bytes(end, piece) && rest.skip(1);
}

bool nextLine(base::ByteReader& rest, base::ByteReader& line) { return nextPiece(rest, '\n', line); }

struct IdTable {
  std::mutex mutex;
  std::map<std::string, DWORD> ids;
  std::map<DWORD, std::string> names;
  DWORD next = 1;  // 0 stays "no session"
};

IdTable& idTable() {
  static IdTable* t = new IdTable;
  return *t;
}

std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

WTS_CONNECTSTATE_CLASS stateOf(std::string_view state) {
  if (state == "active") return WTSActive;
  if (state == "online") return WTSConnected;
  return WTSDisconnected;
}

// --- test source: the file "sessions" in the data folder ---

bool listTestSessions(std::vector<Session>& out) {
  const auto path = dataFolder() / "sessions";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return true;
  std::string text;
  if (!readBounded(path.string(), kMaxSourceText, text)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  for (const auto& line : splitLines(text)) {
    auto words = splitWords(line);
    if (words.size() < 3 || words[0].starts_with('#')) continue;
    Session s{words[0], stateOf(words[1]), words[2], {}, 0};
    for (size_t i = 3; i < words.size(); ++i)
      if (words[i].find('=') != std::string::npos) s.environment.push_back(words[i]);
    out.push_back(std::move(s));
  }
  return true;
}

// --- logind source, through sd-login ---

struct FreeText {
  void operator()(char* text) const noexcept { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

struct FreeTextList {
  void operator()(char** list) const noexcept {
    for (char** at = list; *at != nullptr; ++at) std::free(*at);
    std::free(list);
  }
};
using OwnedTextList = std::unique_ptr<char*, FreeTextList>;

using SessionTextGetter = int (*)(const char* session, char** out);

// One text of a logind session; empty when the session has none.
std::string sessionText(SessionTextGetter get, const std::string& id) {
  char* raw = nullptr;
  if (get(id.c_str(), &raw) < 0 || raw == nullptr) return {};
  const OwnedText owned(raw);
  return raw;
}

// logind lists its sessions in directory order; ids are decimal (or "c1" and on without an
// audit id), so shorter ids come first and equal lengths compare as text.
bool openedEarlier(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::vector<std::string> logindSessionIds(int& error) {
  char** raw = nullptr;
  error = sd_get_sessions(&raw);
  std::vector<std::string> ids;
  if (raw == nullptr) return ids;
  const OwnedTextList owned(raw);
  for (char** at = raw; *at != nullptr; ++at) ids.emplace_back(*at);
  std::sort(ids.begin(), ids.end(), openedEarlier);
  return ids;
}

std::string accountName(uid_t uid) {
  const auto account = platform::accountOf(uid);
  return account ? account->name : std::string();
}

// Only a user's graphical session at a seat is the console's: logind calls every seatless
// session (an SSH login, a cron job) active too, and a greeter or a lock screen is no user's.
WTS_CONNECTSTATE_CLASS logindState(const std::string& id, const std::string& type) {
  const std::string state = sessionText(sd_session_get_state, id);
  const bool graphical = type == "x11" || type == "wayland";
  if (state == "active" && graphical && sessionText(sd_session_get_class, id) == "user" &&
      !sessionText(sd_session_get_seat, id).empty())
    return WTSActive;
  return state == "closing" ? WTSDisconnected : WTSConnected;
}

// The session's own record, where systemd before 254 keeps the leader (no call gives it).
pid_t leaderFromRecord(const std::string& id) {
  std::string record;
  if (!readBounded("/run/systemd/sessions/" + id, kMaxRecord, record)) return 0;
  base::ByteReader rest(record);
  base::ByteReader line;
  while (nextLine(rest, line)) {
    uint64_t pid = 0;
    if (line.skipPrefix("LEADER=") && line.decimal(kMaxPid, pid) && line.atEnd()) return static_cast<pid_t>(pid);
  }
  return 0;
}

pid_t logindLeader(const std::string& id) {
  if (sd_session_get_leader == nullptr) return leaderFromRecord(id);
  pid_t leader = 0;
  return sd_session_get_leader(id.c_str(), &leader) >= 0 ? leader : 0;
}

Session readLogindSession(const std::string& id) {
  const std::string type = sessionText(sd_session_get_type, id);
  uid_t uid = 0;
  const std::string user = sd_session_get_uid(id.c_str(), &uid) >= 0 ? accountName(uid) : "";
  Session s{id, logindState(id, type), user, {}, logindLeader(id)};
  const std::string display = sessionText(sd_session_get_display, id);
  if (type == "x11" && !display.empty()) s.environment.push_back("DISPLAY=" + display);
  // logind does not record the compositor's socket; wayland-0 is the first one's name.
  if (type == "wayland") s.environment.push_back("WAYLAND_DISPLAY=wayland-0");
  return s;
}

bool listLogindSessions(std::vector<Session>& out) {
  int error = 0;
  const auto ids = logindSessionIds(error);
  if (error < 0) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  for (const auto& id : ids) out.push_back(readLogindSession(id));
  return true;
}

// --- utmp source, where logind is absent ---

bool alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// ":0" or ":1.0": a local X display. A remote host ("::1" for an SSH login from the loopback
// address, "host:0") is none.
bool isLocalDisplay(std::string_view text) {
  base::ByteReader r(text);
  uint64_t number = 0;
  if (!r.skipPrefix(":") || !r.decimal(kMaxDisplayNumber, number)) return false;
  if (r.atEnd()) return true;
  return r.skipPrefix(".") && r.decimal(kMaxDisplayNumber, number) && r.atEnd();
}

// A display manager writes the display into the line or the host of its entry.
std::string utmpDisplay(const std::string& line, const std::string& host) {
  if (isLocalDisplay(host)) return host;
  if (isLocalDisplay(line)) return line;
  return {};
}

bool listUtmpSessions(std::vector<Session>& out) {
  static std::mutex utmpMutex;  // the utmp reader keeps one cursor per process
  std::lock_guard lock(utmpMutex);
  setutxent();
  while (const utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS || !alive(u->ut_pid)) continue;
    const std::string line(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
    const std::string user(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
    const std::string host(u->ut_host, strnlen(u->ut_host, sizeof u->ut_host));
    const std::string display = utmpDisplay(line, host);
    // Only a login at a display is the console's; a terminal or an SSH login is not.
    Session s{"utmp:" + line, display.empty() ? WTSConnected : WTSActive, user, {}, u->ut_pid};
    if (!display.empty()) s.environment.push_back("DISPLAY=" + display);
    out.push_back(std::move(s));
  }
  endutxent();
  return true;
}

// systemd's own test for having booted the machine; logind runs only under it.
bool logindRuns() {
  std::error_code ec;
  return std::filesystem::is_directory("/run/systemd/system", ec);
}

}  // namespace

bool listSessions(std::vector<Session>& out) {
  out.clear();
  const char* chosen = std::getenv("VELMO_SESSION_BACKEND");
  const std::string backend = chosen != nullptr ? chosen : (logindRuns() ? "logind" : "utmp");
  if (backend == "test") return listTestSessions(out);
  if (backend == "logind") return listLogindSessions(out);
  if (backend == "utmp") return listUtmpSessions(out);
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return false;
}

DWORD idOf(const std::string& name) {
  auto& t = idTable();
  std::lock_guard lock(t.mutex);
  const auto it = t.ids.find(name);
  if (it != t.ids.end()) return it->second;
  const DWORD id = t.next++;
  t.ids.emplace(name, id);
  t.names.emplace(id, name);
  return id;
}

std::optional<std::string> nameOf(DWORD id) {
  auto& t = idTable();
  std::lock_guard lock(t.mutex);
  const auto it = t.names.find(id);
  if (it == t.names.end()) return std::nullopt;
  return it->second;
}

void resetIds() {
  auto& t = idTable();
  std::lock_guard lock(t.mutex);
  t.ids.clear();
  t.names.clear();
  t.next = 1;
}

std::vector<std::string> sessionVariables(std::string_view block) {
  std::string taken[std::size(kLeaderVariables)];
  bool seen[std::size(kLeaderVariables)] = {};
  base::ByteReader rest(block);
  base::ByteReader entry;
  while (nextPiece(rest, '\0', entry)) {
    for (size_t i = 0; i < std::size(kLeaderVariables); ++i) {
      base::ByteReader value = entry;
      if (seen[i] || !value.skipPrefix(kLeaderVariables[i]) || !value.skipPrefix("=")) continue;
      // The first entry of a name is the one a program sees.
      seen[i] = true;
      if (!value.atEnd() && value.remaining() <= kMaxVariableValue) taken[i] = std::string(entry.text());
    }
  }
  std::vector<std::string> out;
  for (auto& t : taken)
    if (!t.empty()) out.push_back(std::move(t));
  return out;
}

namespace {

// True when a process's status text names uid as its real and effective user.
bool statusNamesUser(std::string_view status, uid_t uid) {
  base::ByteReader rest(status);
  base::ByteReader line;
  while (nextLine(rest, line)) {
    if (!line.skipPrefix("Uid:\t")) continue;
    uint64_t real = 0, effective = 0;
    return line.decimal(kMaxUid, real) && line.skipPrefix("\t") && line.decimal(kMaxUid, effective) && real == uid &&
           effective == uid;
  }
  return false;
}

// The leader's environment, only while the leader is a process of the session's user: its
// id may have been taken by another user's process since, and utmp names whatever process
// its writer chose. The owner and the environment are read through one handle on the
// process, so both come from the same one.
bool readLeaderEnvironment(pid_t leader, uid_t uid, std::string& block) {
  const base::UniqueFd process(open(("/proc/" + std::to_string(leader)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process.valid()) return false;
  std::string status;
  if (!readBoundedAt(process.get(), "status", kMaxStatus, status) || !statusNamesUser(status, uid)) return false;
  return readBoundedAt(process.get(), "environ", kMaxEnvironment, block);
}

// The session's variables: the leader's first, then what the source itself knows, then the
// user's runtime folder where it exists.
std::vector<std::string> sessionEnvironment(const Session& session, uid_t uid) {
  std::vector<std::string> env;
  std::string block;
  if (session.leader > 0 && readLeaderEnvironment(session.leader, uid, block)) env = sessionVariables(block);
  auto has = [&env](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
  };
  for (const auto& e : session.environment)
    if (!has(e)) env.push_back(e);
  const std::string runtime = "/run/user/" + std::to_string(uid);
  std::error_code ec;
  if (!has("XDG_RUNTIME_DIR=") && std::filesystem::is_directory(runtime, ec)) env.push_back("XDG_RUNTIME_DIR=" + runtime);
  return env;
}

std::shared_ptr<UserToken> tokenFor(const Session& session) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(session.user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return nullptr;
  auto token = std::make_shared<UserToken>();
  token->uid = pw.pw_uid;
  token->gid = pw.pw_gid;
  token->user = pw.pw_name;
  token->home = pw.pw_dir;
  token->shell = pw.pw_shell;
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<size_t>(count));
  token->groups = std::move(groups);
  token->sessionEnvironment = sessionEnvironment(session, pw.pw_uid);
  return token;
}

}  // namespace
}  // namespace platform::sessions

using platform::sessions::Session;

BOOL WTSEnumerateSessionsA(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOA* sessions,
                           DWORD* count) {
  if (server != WTS_CURRENT_SERVER_HANDLE || reserved != 0 || version != 1 || sessions == nullptr ||
      count == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sessions = nullptr;
  *count = 0;
  std::vector<Session> list;
  if (!platform::sessions::listSessions(list)) return FALSE;
  // One block: the records, then their names, so that WTSFreeMemory releases everything.
  size_t names = 0;
  for (const auto& s : list) names += s.name.size() + 1;
  const size_t records = list.size() * sizeof(WTS_SESSION_INFOA);
  auto* block = static_cast<char*>(std::calloc(1, records + names + 1));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* info = reinterpret_cast<WTS_SESSION_INFOA*>(block);
  char* text = block + records;
  for (size_t i = 0; i < list.size(); ++i) {
    std::memcpy(text, list[i].name.c_str(), list[i].name.size() + 1);
    info[i] = {platform::sessions::idOf(list[i].name), text, list[i].state};
    text += list[i].name.size() + 1;
  }
  *sessions = info;
  *count = static_cast<DWORD>(list.size());
  return TRUE;
}

void WTSFreeMemory(void* memory) { std::free(memory); }

BOOL WTSQuerySessionInformationA(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass, LPSTR* buffer,
                                 DWORD* bytesReturned) {
  if (server != WTS_CURRENT_SERVER_HANDLE || buffer == nullptr || bytesReturned == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *buffer = nullptr;
  *bytesReturned = 0;
  if (infoClass != WTSUserName) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  const auto name = platform::sessions::nameOf(sessionId);
  std::vector<Session> list;
  if (!name || !platform::sessions::listSessions(list)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  for (const auto& s : list) {
    if (s.name != *name) continue;
    auto* text = static_cast<char*>(std::malloc(s.user.size() + 1));
    if (text == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    std::memcpy(text, s.user.c_str(), s.user.size() + 1);
    *buffer = text;
    *bytesReturned = static_cast<DWORD>(s.user.size() + 1);
    return TRUE;
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}

BOOL WTSQueryUserToken(ULONG sessionId, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  const auto name = platform::sessions::nameOf(sessionId);
  std::vector<Session> list;
  if (!name || !platform::sessions::listSessions(list)) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  for (const auto& s : list) {
    if (s.name != *name) continue;
    auto user = platform::sessions::tokenFor(s);
    if (!user) break;
    if (geteuid() != 0 && user->uid != geteuid()) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
    *token = platform::kernel::openHandle(std::move(user));
    return TRUE;
  }
  SetLastError(ERROR_NO_TOKEN);
  return FALSE;
}
