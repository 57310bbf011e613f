/*
 * Keeps the local signing server running in the active user session. ServiceMain fills the status
 * record and registers ServiceCtrlHandler while holding statusMutex, then starts a detached
 * monitor thread and reports running unless a stop has already arrived. Stop and shutdown controls
 * set SERVICE_STOPPED; any other control re-sends the current status. Every kMonitorPeriodMs the
 * monitor thread collects exited children. If no process with the server's image name belongs to
 * the active session's user, it starts the server from the keeper's own folder with that user's
 * token and environment block. The status and its handle in state() are shared between threads and
 * are read and written only under statusMutex.
 */
#include "keeper/keeper.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process_start.h"
#include "platform/tlhelp32.h"
#include "platform/wtsapi32.h"

namespace keeper {
namespace {

// ServiceCtrlHandler turns only these two controls into SERVICE_STOPPED; every other control gets
// the unchanged status.
constexpr DWORD kControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
// Reported only when the monitor thread cannot be created.
constexpr DWORD kNotStartedExitCode = 0xFFFFFFFF;
constexpr DWORD kCreationFlags = CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS;
constexpr WORD kShowWindow = 5;  // SW_SHOW

// The status and its handle are written by ServiceMain and by the control handler on the
// dispatcher's thread; the lock keeps each report whole.
std::mutex statusMutex;

// Owns snapshot and token handles so that they are closed on every return path.
struct HandleCloser {
  void operator()(void* handle) const noexcept { (void)CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

struct SessionListFree {
  void operator()(WTS_SESSION_INFOA* list) const noexcept { WTSFreeMemory(list); }
};
struct EnvironmentFree {
  void operator()(void* block) const noexcept { (void)DestroyEnvironmentBlock(block); }
};

// The caller holds statusMutex.
void reportLocked(DWORD currentState, DWORD exitCode) {
  State& s = state();
  s.status.dwCurrentState = currentState;
  s.status.dwWin32ExitCode = exitCode;
  (void)SetServiceStatus(s.statusHandle, &s.status);
}

void reportStatus(DWORD currentState, DWORD exitCode) {
  std::lock_guard lock(statusMutex);
  reportLocked(currentState, exitCode);
}

// Read under the lock because the control handler writes the state from the dispatcher's thread.
bool stopped() {
  std::lock_guard lock(statusMutex);
  return state().status.dwCurrentState == SERVICE_STOPPED;
}

// A stop that came while the monitor started stays the last word.
bool reportRunningUnlessStopped() {
  // The check and the report share one lock, so a stop landing between them cannot be overwritten
  // by SERVICE_RUNNING.
  std::lock_guard lock(statusMutex);
  if (state().status.dwCurrentState == SERVICE_STOPPED) return false;
  reportLocked(SERVICE_RUNNING, 0);
  return true;
}

void reportUnchanged() {
  std::lock_guard lock(statusMutex);
  State& s = state();
  (void)SetServiceStatus(s.statusHandle, &s.status);
}

// The thread lives as long as the process: it is detached, because a std::thread still
// joinable when main returns would abort the process instead of ending it with 0.
bool startMonitorThread(MonitorThreadRecord& record) {
  // The std::thread constructor throws std::system_error when no thread can be created, which
  // leads ServiceMain to report kNotStartedExitCode.
  try {
    std::thread monitor(MonitorThread, &record);
    // Taken before detach, because a detached std::thread no longer holds a handle.
    record.handle = monitor.native_handle();
    monitor.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// A whole, case-sensitive match: "velmo_local_sign_server_hxpr2" differs in length from the
// server's name, so it never matches.
bool sameImageName(const char* entryName, const char* imageName) {
  const size_t length = std::strlen(imageName);
  return std::strlen(entryName) == length && std::memcmp(entryName, imageName, length) == 0;
}

struct WtsMemoryFree {
  void operator()(char* memory) const noexcept { WTSFreeMemory(memory); }
};

bool sessionUserId(DWORD sessionId, uid_t& uid) {
  LPSTR rawName = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationA(WTS_CURRENT_SERVER_HANDLE, sessionId, WTSUserName, &rawName, &bytes)) return false;
  const std::unique_ptr<char, WtsMemoryFree> name(rawName);
  passwd pw{};
  passwd* found = nullptr;
  // Holds the strings that getpwnam_r fills in. A lookup error or an unknown user returns false
  // and leaves uid untouched.
  std::vector<char> buffer(16384);
  if (getpwnam_r(name.get(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  uid = pw.pw_uid;
  return true;
}

// The real uid of a running process, from the first number of its status line "Uid:".
bool processUserId(DWORD pid, uid_t& uid) {
  // If the process has already exited, the stream fails and the loop falls through to false.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    constexpr std::string_view kField = "Uid:\t";
    if (!line.starts_with(kField)) continue;
    const char* first = line.data() + kField.size();
    const char* last = line.data() + line.size();
    // from_chars stops at the first tab, so "Uid:\t1000\t1000\t1000\t1000" yields 1000, the real
    // uid.
    return std::from_chars(first, last, uid).ec == std::errc{};
  }
  return false;
}

}  // namespace

State& state() {
  static State s;
  return s;
}

void resetState() {
  std::lock_guard lock(statusMutex);
  state().reset();
}

std::string ownFolder() {
  char path[4096];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A result equal to the buffer size may be truncated, so it is treated as unreadable.
  if (n == 0 || n >= sizeof path) return "";
  const std::string_view p(path, n);
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  // A slash at index 0 keeps the root: "/keeper" gives "/", and "/opt/velmo/keeper" gives
  // "/opt/velmo".
  return std::string(p.substr(0, slash == 0 ? 1 : slash));
}

std::string serverPath() {
  const std::string folder = ownFolder();
  if (folder.empty()) return "";
  // Avoids a doubled slash when the keeper lives in "/".
  return (folder == "/" ? folder : folder + "/") + kServerImageName;
}

void reapExitedChildren() {
  for (;;) {
    // WNOHANG makes this non-blocking. A positive pid means one child was collected, so the loop
    // tries again; 0 means the remaining children are still running; -1 other than EINTR (such as
    // ECHILD) means there is nothing left to collect.
    const pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace keeper

void ServiceMain(DWORD, LPSTR*) {
  keeper::State& s = keeper::state();
  {
    // A stop can arrive as soon as the handler is registered; the handler takes this lock,
    // so it never reports through a handle that is not stored yet.
    std::lock_guard lock(keeper::statusMutex);
    s.status = SERVICE_STATUS{};
    s.status.dwServiceType = SERVICE_WIN32;
    s.status.dwCurrentState = SERVICE_START_PENDING;
    s.status.dwControlsAccepted = keeper::kControlsAccepted;
    s.statusHandle = RegisterServiceCtrlHandlerA(keeper::kServiceName, ServiceCtrlHandler);
    // Without a handle there is nothing to report through, so the service ends silently.
    if (s.statusHandle == nullptr) return;
  }
  // A stop that arrived right after registration keeps the monitor from starting.
  if (keeper::stopped()) return;
  if (!keeper::startMonitorThread(s.monitor)) {
    keeper::reportStatus(SERVICE_STOPPED, keeper::kNotStartedExitCode);
    return;
  }
  if (!keeper::reportRunningUnlessStopped()) return;
  // After reporting running, ServiceMain never returns; only the detached monitor does work.
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

void ServiceCtrlHandler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    keeper::reportStatus(SERVICE_STOPPED, 0);
    return;
  }
  keeper::reportUnchanged();
}

void MonitorThread(keeper::MonitorThreadRecord* record) {
  // The thread writes its own kernel thread id; the creator never writes it.
  record->threadId = static_cast<DWORD>(syscall(SYS_gettid));
  (void)pthread_setname_np(pthread_self(), record->name);
  for (;;) {
    keeper::reapExitedChildren();
    // A failed start is simply retried on the next round, one period later.
    if (!IsSessionServerRunning()) (void)StartServerInSession();
    std::this_thread::sleep_for(std::chrono::milliseconds(keeper::kMonitorPeriodMs));
  }
}

bool IsProcessRunning(const char* imageName) {
  HANDLE rawSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (rawSnapshot == INVALID_HANDLE_VALUE) return false;
  const keeper::OwnedHandle snapshot(rawSnapshot);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry))
    if (keeper::sameImageName(entry.szExeFile, imageName)) return entry.th32ProcessID != 0;
  return false;
}

bool IsUserProcessRunning(const char* imageName, uid_t uid) {
  HANDLE rawSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (rawSnapshot == INVALID_HANDLE_VALUE) return false;
  const keeper::OwnedHandle snapshot(rawSnapshot);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot.get(), &entry); more; more = Process32Next(snapshot.get(), &entry)) {
    uid_t owner = 0;
    // A process whose status cannot be read is not counted as the user's.
    if (keeper::sameImageName(entry.szExeFile, imageName) && entry.th32ProcessID != 0 &&
        keeper::processUserId(entry.th32ProcessID, owner) && owner == uid)
      return true;
  }
  return false;
}

bool IsSessionServerRunning() {
  const DWORD sessionId = GetActiveSessionId();
  uid_t uid = 0;
  // Session 0 stands for no active session, and in that case the server counts as not running.
  return sessionId != 0 && keeper::sessionUserId(sessionId, uid) && IsUserProcessRunning(keeper::kServerImageName, uid);
}

DWORD GetActiveSessionId() {
  WTS_SESSION_INFOA* list = nullptr;
  DWORD count = 0;
  // Takes the first active session in enumeration order; when there is none, the result is 0.
  if (!WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return 0;
  const std::unique_ptr<WTS_SESSION_INFOA, keeper::SessionListFree> owned(list);
  for (DWORD i = 0; i < count; ++i)
    if (list[i].State == WTSActive) return list[i].SessionId;
  return 0;
}

// Started by the absolute path of the keeper's folder, in that folder: never through a
// search that could find another program of the server's name elsewhere.
bool StartServerInSession() {
  const DWORD sessionId = GetActiveSessionId();
  if (sessionId == 0) return false;
  HANDLE rawToken = nullptr;
  if (!WTSQueryUserToken(sessionId, &rawToken)) return false;
  const keeper::OwnedHandle token(rawToken);
  void* rawEnvironment = nullptr;
  // The block is built for the token's user and freed by DestroyEnvironmentBlock on every return.
  if (!CreateEnvironmentBlock(&rawEnvironment, token.get(), TRUE)) return false;
  const std::unique_ptr<void, keeper::EnvironmentFree> environment(rawEnvironment);

  const std::string program = keeper::serverPath();
  const std::string folder = keeper::ownFolder();
  // serverPath is empty whenever ownFolder is, so this one check also covers the working folder.
  if (program.empty()) return false;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = keeper::kShowWindow;
  // A writable array, because CreateProcessAsUserA takes a non-const command line.
  char commandLine[] = "velmo_local_sign_server_hxpr";
  PROCESS_INFORMATION started{};
  // No handles are inherited, and CREATE_UNICODE_ENVIRONMENT in kCreationFlags describes the
  // environment block passed here.
  if (!CreateProcessAsUserA(token.get(), program.c_str(), commandLine, nullptr, nullptr, FALSE, keeper::kCreationFlags,
                            environment.get(), folder.c_str(), &startup, &started))
    return false;
  (void)CloseHandle(started.hThread);
  (void)CloseHandle(started.hProcess);
  // The child's handles are closed at once; its exit is collected later by reapExitedChildren.
  return true;
}
