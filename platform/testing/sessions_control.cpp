#include "platform_testing/sessions.h"

#include <grp.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace platform_testing {
namespace {

std::string failure(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

template <size_t N>
void copyField(char (&field)[N], std::string_view text) {
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

}  // namespace

PrivateRun::PrivateRun() {
  if (unshare(CLONE_NEWNS) != 0) {
    error_ = failure("unshare(CLONE_NEWNS)");
    return;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error_ = failure("making / private");
    return;
  }
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    error_ = failure("tmpfs over /run");
    return;
  }
  ok_ = true;
  for (const char* folder : {"/run/systemd", "/run/systemd/sessions", "/run/systemd/seats", "/run/systemd/users",
                             "/run/user"})
    (void)mkdir(folder, 0755);
}

PrivateRun::~PrivateRun() {
  if (ok_) (void)umount2("/run", MNT_DETACH);
}

void PrivateRun::bootedBySystemd() const { (void)mkdir("/run/systemd/system", 0755); }

void PrivateRun::addLogindSession(const LogindSession& s) const {
  std::string record = "# This is private data. Do not parse.\nUID=" + std::to_string(s.uid) +
                       "\nACTIVE=" + (s.state == "active" ? "1" : "0") + "\nSTATE=" + s.state +
                       "\nREMOTE=" + (s.seat.empty() ? "1" : "0") + "\nCLASS=" + s.sessionClass + "\n";
  if (!s.type.empty()) record += "TYPE=" + s.type + "\nORIGINAL_TYPE=" + s.type + "\n";
  if (!s.seat.empty()) record += "SEAT=" + s.seat + "\n";
  if (!s.display.empty()) record += "DISPLAY=" + s.display + "\n";
  if (s.leader != 0) record += "LEADER=" + std::to_string(s.leader) + "\n";
  writeText("/run/systemd/sessions/" + s.id, record);
  // logind keeps a FIFO beside each record; its listing must not count it as a session.
  (void)mkfifo(("/run/systemd/sessions/" + s.id + ".ref").c_str(), 0600);
}

void PrivateRun::removeLogindSessions() const {
  std::error_code ec;
  std::filesystem::remove_all("/run/systemd/sessions", ec);
  (void)mkdir("/run/systemd/sessions", 0755);
}

void PrivateRun::addUtmpLogin(const UtmpLogin& login) const {
  utmpx entry{};
  entry.ut_type = USER_PROCESS;
  entry.ut_pid = login.pid;
  copyField(entry.ut_line, login.line);
  copyField(entry.ut_user, login.user);
  copyField(entry.ut_host, login.host);
  std::ofstream out("/run/utmp", std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(&entry), sizeof entry);
}

void PrivateRun::addRuntimeFolder(uid_t uid) const { (void)mkdir(("/run/user/" + std::to_string(uid)).c_str(), 0700); }

ProcessWithEnvironment::ProcessWithEnvironment(std::vector<std::string> environment, const passwd* account) {
  const bool changeUser = account != nullptr && account->pw_uid != geteuid();
  const uid_t uid = changeUser ? account->pw_uid : 0;
  const gid_t gid = changeUser ? account->pw_gid : 0;
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  char sleepProgram[] = "/bin/sleep";
  char forever[] = "infinity";
  char* argv[] = {sleepProgram, forever, nullptr};
  // The environment is checked through /proc once execve has replaced it.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  const pid_t pid = fork();
  if (pid == 0) {
    if (changeUser && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  pid_ = pid > 0 ? pid : 0;
}

ProcessWithEnvironment::~ProcessWithEnvironment() {
  if (pid_ <= 0) return;
  (void)kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace platform_testing
