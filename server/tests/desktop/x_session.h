// A private X server with an XEmbed tray for one test process, and the user's hands on it:
// xdotool sends real input through the X server, as a user's mouse and keyboard do.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace x_session {

// A child for the test's life (Xvfb, the tray); it also ends when the test process dies, so
// that it never holds ctest's output pipe open.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// Xvfb on a display number it picks itself (told through -displayfd); DISPLAY points at it
// for this process and the programs it starts.
class Display {
 public:
  Display() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten",
                                                             "tcp", "-screen", "0", "1280x1024x24"});
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in a bare X server
  }
  const std::string& name() const { return display_; }

 private:
  std::unique_ptr<Child> xvfb_;
  std::string display_;
};

// Polls until done() holds or the seconds pass.
inline bool waitFor(const std::function<bool()>& done, int seconds = 20) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

inline testing_support::CommandResult xdotool(const std::string& arguments) {
  return testing_support::runCommand("xdotool " + arguments + " 2>&1");
}

// The first shown window whose title is exactly title, or "" after the wait.
inline std::string waitForWindow(const std::string& title, int seconds = 30) {
  std::string id;
  waitFor([&] {
    const auto r = xdotool("search --onlyvisible --name '^" + title + "$'");
    if (r.exitCode != 0 || r.output.empty()) return false;
    id = r.output.substr(0, r.output.find('\n'));
    return true;
  }, seconds);
  return id;
}

inline bool windowGone(const std::string& title) {
  return waitFor([&] { return xdotool("search --onlyvisible --name '^" + title + "$'").exitCode != 0; });
}

// Keys to the window after giving it the input focus.
inline void keys(const std::string& window, const std::string& keys) {
  xdotool("windowactivate --sync " + window);
  xdotool("windowfocus --sync " + window);
  xdotool("key --clearmodifiers --delay 100 " + keys);
}

}  // namespace x_session
