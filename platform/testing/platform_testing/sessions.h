// Test fixtures of the machine's session sources, read by the real libraries: systemd's
// sd-login reads the files under /run/systemd and glibc reads /run/utmp, so a test writes
// them where nothing else sees them, without a running logind.
#pragma once

#include <pwd.h>

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform_testing {

// A tmpfs over /run in a mount namespace of this process alone (mounts do not propagate
// back), for the object's life. Needs root and a process of one thread: the kernel refuses
// a mount namespace of its own to a thread that shares its file-system state. ok() tells
// whether it was made, error() why not.
class PrivateRun {
 public:
  struct LogindSession {
    std::string id;
    uid_t uid = 0;
    std::string state = "active";
    std::string sessionClass = "user";
    std::string type;     // "x11", "wayland", "tty", ...; empty: none recorded
    std::string seat;     // empty: seatless
    std::string display;  // empty: none recorded
    pid_t leader = 0;     // 0: none recorded
  };
  struct UtmpLogin {
    std::string line;
    std::string user;
    std::string host;
    pid_t pid = 0;
  };

  PrivateRun();
  ~PrivateRun();
  PrivateRun(const PrivateRun&) = delete;
  PrivateRun& operator=(const PrivateRun&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // /run/systemd/system: the machine looks booted by systemd, so logind is the default source.
  void bootedBySystemd() const;
  // logind's record of a session, as the logind of this Debian writes it.
  void addLogindSession(const LogindSession& session) const;
  // Every logind session record written so far is gone.
  void removeLogindSessions() const;
  // A USER_PROCESS entry of /run/utmp.
  void addUtmpLogin(const UtmpLogin& login) const;
  // /run/user/<uid>.
  void addRuntimeFolder(uid_t uid) const;

 private:
  bool ok_ = false;
  std::string error_;
};

// A waiting process whose environment is exactly the entries given (a session's leader),
// running as the account given (this process's own by default; another needs root);
// killed and reaped with the object.
class ProcessWithEnvironment {
 public:
  explicit ProcessWithEnvironment(std::vector<std::string> environment, const passwd* account = nullptr);
  ~ProcessWithEnvironment();
  ProcessWithEnvironment(const ProcessWithEnvironment&) = delete;
  ProcessWithEnvironment& operator=(const ProcessWithEnvironment&) = delete;
  // 0 when it could not be started.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

}  // namespace platform_testing
