#include <fcntl.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/posix.h"
#include "platform/data_folder.h"
#include "session_source.h"

namespace platform::sessions {
namespace {

constexpr size_t kMaxSourceText = 1 << 20;  // loginctl output and the test file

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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  std::string text(kMaxSourceText, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  for (const auto& line : splitLines(text)) {
    auto words = splitWords(line);
    if (words.size() < 3 || words[0].starts_with('#')) continue;
    Session s{words[0], stateOf(words[1]), words[2], {}};
    for (size_t i = 3; i < words.size(); ++i)
      if (words[i].find('=') != std::string::npos) s.environment.push_back(words[i]);
    out.push_back(std::move(s));
  }
  return true;
}

// --- logind source, through loginctl ---

const char* loginctlPath() {
  for (const char* p : {"/usr/bin/loginctl", "/bin/loginctl"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

// Runs loginctl with the arguments; its standard output, or nothing when it failed.
std::optional<std::string> runLoginctl(std::vector<std::string> args) {
  const char* program = loginctlPath();
  if (program == nullptr) return std::nullopt;
  args.insert(args.begin(), program);
  args.push_back("--no-pager");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>("LC_ALL=C"), nullptr};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(writeEnd.get(), 1) < 0 || dup2(null, 2) < 0) _exit(127);
    execve(program, argv.data(), envp);
    _exit(127);
  }
  writeEnd.reset();
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxSourceText) break;
    text.append(buf, static_cast<size_t>(n));
  }
  readEnd.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::map<std::string, std::string> parseProperties(const std::string& text) {
  std::map<std::string, std::string> props;
  for (const auto& line : splitLines(text)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

std::optional<Session> readLogindSession(const std::string& id) {
  const auto text = runLoginctl({"show-session", id, "-p", "State", "-p", "Class", "-p", "Name", "-p", "Type",
                                 "-p", "Display"});
  if (!text) return std::nullopt;
  auto props = parseProperties(*text);
  Session s{id, stateOf(props["State"]), props["Name"], {}};
  // The greeter and lock screen are sessions of logind but not a user's.
  if (props["Class"] != "user" && s.state == WTSActive) s.state = WTSConnected;
  if (props["Type"] == "x11" && !props["Display"].empty()) s.environment.push_back("DISPLAY=" + props["Display"]);
  // logind does not record the compositor's socket; wayland-0 is the first one's name.
  if (props["Type"] == "wayland") s.environment.push_back("WAYLAND_DISPLAY=wayland-0");
  return s;
}

bool listLogindSessions(std::vector<Session>& out) {
  const auto text = runLoginctl({"list-sessions", "--no-legend"});
  if (!text) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  for (const auto& line : splitLines(*text)) {
    const auto words = splitWords(line);
    if (words.empty()) continue;
    if (auto s = readLogindSession(words[0])) out.push_back(std::move(*s));
  }
  return true;
}

// --- utmp source, where logind is absent ---

bool alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

bool listUtmpSessions(std::vector<Session>& out) {
  static std::mutex utmpMutex;  // the utmp reader keeps one cursor per process
  std::lock_guard lock(utmpMutex);
  setutxent();
  while (const utmpx* u = getutxent()) {
    if (u->ut_type != USER_PROCESS || !alive(u->ut_pid)) continue;
    const std::string line(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
    const std::string user(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
    const std::string host(u->ut_host, strnlen(u->ut_host, sizeof u->ut_host));
    Session s{"utmp:" + line, WTSActive, user, {}};
    if (host.starts_with(':')) s.environment.push_back("DISPLAY=" + host);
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

namespace {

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
  token->sessionEnvironment = session.environment;
  const std::string runtime = "/run/user/" + std::to_string(pw.pw_uid);
  std::error_code ec;
  if (std::filesystem::is_directory(runtime, ec)) token->sessionEnvironment.push_back("XDG_RUNTIME_DIR=" + runtime);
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
