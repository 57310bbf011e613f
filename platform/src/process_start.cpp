#include "platform/process_start.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix.h"
#include "file_trust.h"
#include "kernel_object.h"
#include "session_source.h"

extern char** environ;

namespace {

using platform::sessions::UserToken;

struct ProcessObject : platform::kernel::Object {
  explicit ProcessObject(pid_t p) : pid(p) {}
  pid_t pid;
};

// Variables that systemd gives the service itself; a started program must not act on them
// (NOTIFY_SOCKET would let it speak for the service).
constexpr std::string_view kServiceVariables[] = {
    "NOTIFY_SOCKET", "INVOCATION_ID", "JOURNAL_STREAM", "WATCHDOG_PID", "WATCHDOG_USEC",
    "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "MAINPID", "MANAGERPID",
    "SYSTEMD_EXEC_PID", "RUNTIME_DIRECTORY", "STATE_DIRECTORY", "CACHE_DIRECTORY", "LOGS_DIRECTORY",
    "CONFIGURATION_DIRECTORY", "CREDENTIALS_DIRECTORY", "MEMORY_PRESSURE_WATCH",
    "MEMORY_PRESSURE_WRITE", "SERVICE_RESULT", "EXIT_CODE", "EXIT_STATUS", "PIDFILE", "FDSTORE"};
constexpr std::string_view kServiceVariablePrefixes[] = {"MONITOR_", "TRIGGER_"};

// Who this process's user is; the token's user replaces it.
constexpr std::string_view kIdentityVariables[] = {
    "HOME", "USER", "LOGNAME", "SHELL", "MAIL", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY",
    "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_ID", "XDG_SESSION_TYPE", "XDG_SEAT",
    "XDG_VTNR", "PWD", "OLDPWD"};

bool inheritable(std::string_view entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const std::string_view name = entry.substr(0, eq);
  for (const auto v : kServiceVariables)
    if (name == v) return false;
  for (const auto p : kServiceVariablePrefixes)
    if (name.starts_with(p)) return false;
  for (const auto v : kIdentityVariables)
    if (name == v) return false;
  return true;
}

std::vector<std::string> environmentFor(const UserToken& token, bool inherit) {
  std::vector<std::string> env;
  if (inherit)
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
      if (inheritable(*e)) env.emplace_back(*e);
  env.push_back("HOME=" + token.home);
  env.push_back("USER=" + token.user);
  env.push_back("LOGNAME=" + token.user);
  env.push_back("SHELL=" + token.shell);
  for (const auto& v : token.sessionEnvironment) env.push_back(v);
  return env;
}

// Pointers to the texts of a block made by CreateEnvironmentBlock.
std::vector<char*> blockEntries(char* block) {
  std::vector<char*> entries;
  while (*block != '\0') {
    entries.push_back(block);
    block += std::strlen(block) + 1;
  }
  entries.push_back(nullptr);
  return entries;
}

std::vector<std::string> splitCommandLine(const char* commandLine) {
  std::vector<std::string> words;
  std::string_view rest(commandLine);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t");
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return words;
}

DWORD errorFromErrno(int error) { return platform::files::win32FromErrno(error, ERROR_INVALID_PARAMETER); }

// Everything the child needs, prepared before fork: after it only calls that are safe
// between fork and execve in a threaded process are made.
struct ChildPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string> ownEnvironment;  // when the caller passed none
  std::string directory;
  bool changeUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

[[noreturn]] void failChild(int reportFd) {
  const int error = errno;
  (void)!write(reportFd, &error, sizeof error);
  _exit(127);
}

void markDescriptorsCloseOnExec() {
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  rlimit limit{};
  const int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? static_cast<int>(limit.rlim_cur)
                                                                                  : 65536;
  for (int fd = 3; fd < top; ++fd) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void restoreSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void runChild(const ChildPlan& plan, int reportFd) {
  if (setsid() < 0) failChild(reportFd);
  if (plan.changeUser) {
    if (setgroups(plan.groups.size(), plan.groups.data()) != 0) failChild(reportFd);
    if (setgid(plan.gid) != 0 || setuid(plan.uid) != 0) failChild(reportFd);
  }
  if (!plan.directory.empty() && chdir(plan.directory.c_str()) != 0) failChild(reportFd);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) failChild(reportFd);
  for (int fd = 0; fd < 3; ++fd)
    if (null != fd && dup2(null, fd) < 0) failChild(reportFd);
  if (null > 2) close(null);
  markDescriptorsCloseOnExec();
  restoreSignals();
  execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  failChild(reportFd);
}

bool checkStartArguments(SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                         BOOL inheritHandles, DWORD creationFlags, STARTUPINFOA* startupInfo,
                         PROCESS_INFORMATION* processInformation) {
  if (startupInfo == nullptr || startupInfo->cb != sizeof(STARTUPINFOA) || processInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (processAttributes != nullptr || threadAttributes != nullptr || inheritHandles ||
      (creationFlags & ~(CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS)) != 0) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  return true;
}

bool makePlan(const UserToken& token, LPCSTR applicationName, LPCSTR commandLine, void* environment,
              LPCSTR currentDirectory, ChildPlan& plan) {
  if (applicationName == nullptr || applicationName[0] != '/') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  const bool root = geteuid() == 0;
  if (!root && token.uid != geteuid()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return false;
  }
  plan.program = applicationName;
  plan.args = commandLine != nullptr ? splitCommandLine(commandLine) : std::vector<std::string>{};
  if (plan.args.empty()) plan.args.push_back(plan.program);
  for (auto& a : plan.args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  if (environment != nullptr) {
    plan.envp = blockEntries(static_cast<char*>(environment));
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) plan.ownEnvironment.emplace_back(*e);
    for (auto& e : plan.ownEnvironment) plan.envp.push_back(e.data());
    plan.envp.push_back(nullptr);
  }
  if (currentDirectory != nullptr) plan.directory = currentDirectory;
  plan.changeUser = root;
  plan.uid = token.uid;
  plan.gid = token.gid;
  plan.groups = token.groups;
  return true;
}

// The child's error from the report pipe: 0 once execve closed it.
int readChildError(int fd) {
  int error = 0;
  for (;;) {
    const ssize_t n = read(fd, &error, sizeof error);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
  }
}

}  // namespace

BOOL CreateEnvironmentBlock(void** environment, HANDLE token, BOOL inherit) {
  if (environment == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *environment = nullptr;
  const auto user = platform::kernel::lookup<UserToken>(token);
  if (!user) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const auto entries = environmentFor(*user, inherit != FALSE);
  size_t size = 1;
  for (const auto& e : entries) size += e.size() + 1;
  auto* block = static_cast<char*>(std::calloc(1, size));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  char* at = block;
  for (const auto& e : entries) {
    std::memcpy(at, e.c_str(), e.size() + 1);
    at += e.size() + 1;
  }
  *environment = block;
  return TRUE;
}

BOOL DestroyEnvironmentBlock(void* environment) {
  std::free(environment);
  return TRUE;
}

BOOL CreateProcessAsUserA(HANDLE token, LPCSTR applicationName, LPSTR commandLine,
                          SECURITY_ATTRIBUTES* processAttributes, SECURITY_ATTRIBUTES* threadAttributes,
                          BOOL inheritHandles, DWORD creationFlags, void* environment, LPCSTR currentDirectory,
                          STARTUPINFOA* startupInfo, PROCESS_INFORMATION* processInformation) {
  if (!checkStartArguments(processAttributes, threadAttributes, inheritHandles, creationFlags, startupInfo,
                           processInformation))
    return FALSE;
  *processInformation = PROCESS_INFORMATION{};
  const auto user = platform::kernel::lookup<UserToken>(token);
  if (!user) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  ChildPlan plan;
  if (!makePlan(*user, applicationName, commandLine, environment, currentDirectory, plan)) return FALSE;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    SetLastError(errorFromErrno(errno));
    return FALSE;
  }
  base::UniqueFd reportRead(fds[0]), reportWrite(fds[1]);
  const pid_t pid = fork();
  if (pid < 0) {
    SetLastError(errorFromErrno(errno));
    return FALSE;
  }
  if (pid == 0) runChild(plan, reportWrite.get());
  reportWrite.reset();
  const int childError = readChildError(reportRead.get());
  if (childError != 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    SetLastError(errorFromErrno(childError));
    return FALSE;
  }
  processInformation->hProcess = platform::kernel::openHandle(std::make_shared<ProcessObject>(pid));
  processInformation->hThread = platform::kernel::openHandle(std::make_shared<ProcessObject>(pid));
  processInformation->dwProcessId = static_cast<DWORD>(pid);
  processInformation->dwThreadId = static_cast<DWORD>(pid);
  return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  if (module != nullptr) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof path) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const auto length = static_cast<size_t>(n);
  if (length >= size) {
    std::memcpy(fileName, path, size - 1);
    fileName[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(fileName, path, length);
  fileName[length] = '\0';
  return static_cast<DWORD>(length);
}
