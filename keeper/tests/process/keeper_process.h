// The keeper program and the stand-in server in a folder of their own, run the way systemd
// runs the keeper, and the processes they leave, found through /proc by their executables.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace keeper_process {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr char kServerName[] = "velmo_local_sign_server_hxpr";

// The field after the command name in /proc/PID/stat: state, then parent pid.
inline bool readStat(pid_t pid, char& state, pid_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  return static_cast<bool>(rest >> state >> parent);
}

// Live processes (not zombies) whose executable is program.
inline std::vector<pid_t> running(const fs::path& program) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkError;
    const auto exe = fs::read_symlink(e.path() / "exe", linkError);
    if (linkError || exe != program) continue;
    const pid_t pid = std::stoi(name);
    char state = 0;
    pid_t parent = 0;
    if (readStat(pid, state, parent) && state != 'Z') out.push_back(pid);
  }
  return out;
}

inline std::vector<pid_t> zombieChildrenOf(pid_t parentPid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (readStat(std::stoi(name), state, parent) && parent == parentPid && state == 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The one live process of program, waited for; 0 when there is none in time.
inline pid_t waitForOne(const fs::path& program, std::chrono::milliseconds timeout) {
  pid_t pid = 0;
  waitUntil(
      [&] {
        const auto pids = running(program);
        pid = pids.size() == 1 ? pids[0] : 0;
        return pid != 0;
      },
      timeout);
  return pid;
}

inline std::vector<std::string> procList(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string item; std::getline(in, item, '\0');) out.push_back(item);
  return out;
}

inline std::string statusLine(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return line;
  return "";
}

inline std::string currentUser() {
  const auto r = testing_support::runCommand("id -un");
  return r.output.substr(0, r.output.find('\n'));
}

// The keeper and (unless told otherwise) the stand-in server, in a folder everyone may
// use, with the session file of the test backend in its data folder.
class Installation {
 public:
  explicit Installation(bool withServer = true) {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(bin());
    fs::permissions(bin(), fs::perms::all | fs::perms::sticky_bit);
    fs::create_directories(data());
    fs::copy_file(VELMO_KEEPER_PROGRAM, keeper());
    if (withServer) addStub(server());
    testing_support::writeFile(bin() / "starts", "");
    fs::permissions(bin() / "starts", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  }

  fs::path folder() const { return dir_.path(); }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path data() const { return dir_ / "data"; }
  fs::path keeper() const { return bin() / "velmo_sign_server_keeper"; }
  fs::path server() const { return bin() / kServerName; }

  void addStub(const fs::path& where) const { fs::copy_file(VELMO_KEEPER_STUB, where); }
  void sessions(const std::string& text) const { testing_support::writeFile(data() / "sessions", text); }

  // The lines of a folder's "starts" file whose program has the name.
  static std::vector<std::string> starts(const fs::path& folder, const std::string& name) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(folder / "starts", ec)) return out;
    std::istringstream in(testing_support::readFile(folder / "starts"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string pid, uid, program;
      words >> pid >> uid >> program;
      if (program == name) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> serverStarts() const { return starts(bin(), kServerName); }

 private:
  testing_support::TempDir dir_;
};

// A process namespace of its own keeps the machine's other processes (another checkout's
// server, for one) out of the keeper's sight; without the right to make one, the keeper
// runs among them.
inline bool ownProcessNamespace() {
  static const bool available =
      testing_support::runCommand("unshare --pid --fork --mount-proc --kill-child /bin/true").exitCode == 0;
  return available;
}

// Runs the keeper with --service under a shell that stays (so that the server outlives a
// stopped keeper) and writes the keeper's exit status to the file "status". A companion
// program, when given, starts first and holds the server's lock before the keeper starts.
class KeeperRun {
 public:
  KeeperRun(const Installation& inst, std::vector<std::string> environment = {},
            const fs::path& companion = {}, const fs::path& workingFolder = {})
      : inst_(inst) {
    const std::string script =
        "if [ -n \"$2\" ]; then \"$2\" & until [ -s \"$3\" ]; do sleep 0.05; done; fi; "
        "\"$0\" --service & k=$!; wait $k; echo $? > \"$1\"; exec sleep 100000";
    std::vector<std::string> args;
    if (ownProcessNamespace()) args = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
    for (const auto& a : {std::string("/bin/sh"), std::string("-c"), script, inst.keeper().string(),
                          (inst.folder() / "status").string(), companion.string(), (inst.bin() / "holder").string()})
      args.push_back(a);
    environment.push_back("VELMO_PLATFORM_ROOT=" + inst.data().string());
    environment.push_back("VELMO_SESSION_BACKEND=test");
    const std::string folder = workingFolder.empty() ? inst.folder().string() : workingFolder.string();
    pid_ = fork();
    if (pid_ == 0) {
      for (auto& e : environment) putenv(e.data());
      if (chdir(folder.c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~KeeperRun() {
    for (const auto& program : {inst_.keeper(), inst_.server()})
      for (const pid_t pid : running(program)) kill(pid, SIGKILL);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  KeeperRun(const KeeperRun&) = delete;
  KeeperRun& operator=(const KeeperRun&) = delete;

  // The keeper's exit status as its shell saw it, once it ended; "" before.
  std::string exitStatus() const {
    std::error_code ec;
    if (!fs::exists(inst_.folder() / "status", ec)) return "";
    return testing_support::readFile(inst_.folder() / "status");
  }

 private:
  const Installation& inst_;
  pid_t pid_ = -1;
};

}  // namespace keeper_process
