// The server program as a child process on its real ports, with the installation (if any)
// in the platform data folder of the test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace server_process {

// Runs the installation command in the current VELMO_PLATFORM_ROOT; returns the root's PEM.
inline std::string install(const testing_support::TempDir& dir, const std::string& options = "") {
  const std::string pem = (dir / "root.pem").string();
  const auto r = testing_support::runCommand(std::string(VELMO_SERVER_INSTALL) + options + " --root-out " + pem);
  EXPECT_EQ(0, r.exitCode) << r.output;
  return pem;
}

// The inode of the listening TCP socket on 127.0.0.1:port, or "" (from /proc/net/tcp).
inline std::string listeningInode(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local == want && state == "0A") return inode;
  }
  return "";
}

inline bool ownsInode(pid_t pid, const std::string& inode) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    if (std::filesystem::read_symlink(e.path(), ec2).string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

// Per connection on 127.0.0.1:port whose server end pid holds, the bytes it has not read
// yet (from /proc/net/tcp).
inline std::vector<unsigned long> unreadBytesOfHeldConnections(pid_t pid, uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::vector<unsigned long> out;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (local != want || state == "0A" || inode == "0" || !ownsInode(pid, inode)) continue;
    out.push_back(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
  }
  return out;
}

// Polls done every few milliseconds until it holds or the time is up; its last answer.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

class Process {
 public:
  // Starts the program with stderr kept in dir; waits until it listens on 8023 or 8024.
  explicit Process(const testing_support::TempDir& dir) : stderrPath_((dir / "server.stderr").string()) {
    pid_ = fork();
    if (pid_ == 0) {
      FILE* err = std::freopen(stderrPath_.c_str(), "w", stderr);
      (void)err;
      execl(VELMO_SERVER_PROGRAM, VELMO_SERVER_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) {
      ADD_FAILURE() << "fork failed";
      exited_ = true;
      return;
    }
    // An ASan build takes a moment to start, longer on a busy machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && port_ == 0 && running()) {
      for (uint16_t p : {uint16_t{8023}, uint16_t{8024}}) {
        const std::string inode = listeningInode(p);
        if (!inode.empty() && ownsInode(pid_, inode)) port_ = p;
      }
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Process() {
    if (pid_ > 0 && running()) stop();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  std::string url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }
  std::string stderrText() const { return testing_support::readFile(stderrPath_); }

  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }

  // SIGTERM unless it ended already (the tray's Exit); the process must end by itself, with
  // status 0 (which under the sanitizer build also means no leak report), within a minute.
  void stop() {
    if (running()) kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running()) {
      ADD_FAILURE() << "the server did not end after SIGTERM";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      exited_ = true;
      return;
    }
    EXPECT_TRUE(WIFEXITED(status_)) << "status " << status_ << "\n" << stderrText();
    EXPECT_EQ(0, WEXITSTATUS(status_)) << stderrText();
  }

  // A field of /proc/<pid>/status in kB (VmRSS).
  long statusKb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }
  long openDescriptors() const {
    long n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

 private:
  std::string stderrPath_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace server_process
