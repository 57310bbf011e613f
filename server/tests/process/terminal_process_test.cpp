// The server program in an interactive shell on a pseudo-terminal, with neither display nor
// script: its dialogs are asked on that terminal while it is the terminal's foreground job,
// and a job sent to the background (Ctrl-Z, bg) answers every call at once, its dialogs
// ending as cancelled, until fg brings it back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "platform_testing/capi.h"
#include "sign_client.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "support/vwcyt_fixture.h"

namespace {

using testing_support::ScopedEnv;

constexpr auto kLongestWait = std::chrono::seconds(30);

// bash with job control on a pseudo-terminal that is its controlling terminal, as a user's
// shell in a terminal window; the test types on the terminal and reads what it shows.
class InteractiveShell {
 public:
  explicit InteractiveShell(const testing_support::TempDir& dir)
      : prompt_("PS1", "shell$ "), term_("TERM", "dumb"), history_("HISTFILE", (dir / "history").string()) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string terminal = ::ptsname(master_);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A session of its own whose controlling terminal is the new one, on all three streams.
      const int fd = ::setsid() < 0 ? -1 : ::open(terminal.c_str(), O_RDWR);
      if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) _exit(126);
      for (int stream = 0; stream < 3; ++stream) ::dup2(fd, stream);
      ::execl("/bin/bash", "bash", "--norc", "--noprofile", "--noediting", "-i", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~InteractiveShell() {
    if (master_ >= 0) ::close(master_);  // the hang-up ends the shell and its jobs
    if (pid_ <= 0) return;
    const auto until = std::chrono::steady_clock::now() + kLongestWait;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  InteractiveShell(const InteractiveShell&) = delete;
  InteractiveShell& operator=(const InteractiveShell&) = delete;

  bool started() const { return pid_ > 0; }
  bool type(const std::string& keys) {
    for (size_t done = 0; done < keys.size();) {
      const ssize_t wrote = ::write(master_, keys.data() + done, keys.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      done += static_cast<size_t>(wrote);
    }
    return true;
  }
  // The terminal's foreground process group, as the shell gave it.
  pid_t foreground() const { return ::tcgetpgrp(master_); }
  // From here on waitFor looks only at what the terminal shows later.
  void mark() {
    while (readSome(0)) {
    }
    from_ = shown_.size();
  }

  // The first match of pattern in what the terminal showed since the mark (its first group,
  // if it has one), once it shows up; nothing after kLongestWait.
  std::optional<std::string> waitFor(const std::string& pattern) {
    const std::regex wanted(pattern);
    const auto until = std::chrono::steady_clock::now() + kLongestWait;
    for (;;) {
      std::smatch match;
      const std::string since = shown_.substr(from_);
      if (std::regex_search(since, match, wanted)) return match[match.size() > 1 ? 1 : 0].str();
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      (void)readSome(100);
    }
  }
  std::string shownSinceMark() const { return shown_.substr(from_); }

 private:
  // What the terminal shows within waitMs; false when it showed nothing.
  bool readSome(int waitMs) {
    pollfd ready{master_, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) <= 0) return false;
    char bytes[1024];
    const ssize_t got = ::read(master_, bytes, sizeof bytes);
    if (got <= 0) return false;
    shown_.append(bytes, static_cast<size_t>(got));
    return true;
  }

  ScopedEnv prompt_, term_, history_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::string shown_;
  size_t from_ = 0;
};

// The state letter of /proc/<pid>/stat: T for a stopped process.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name = text.rfind(')');
  return name == std::string::npos || name + 2 >= text.size() ? '?' : text[name + 2];
}

// One request to the server; its body, or curl's complaint when no answer came in time.
std::string post(uint16_t port, const std::string& form) {
  return testing_support::runCommand("curl -sS --max-time 30 --data-binary '" + form + "' http://127.0.0.1:" +
                                     std::to_string(port) + "/")
      .output;
}

std::string signRequest(const std::string& data) {
  return "method=Vyr_Sign&algType=ALL&oriData=" + sign_client::urlBase64(data) + "&";
}

constexpr char kVersionRequest[] = "method=Vyr_GetVersion&";
constexpr char kCancelled[] = R"({"err":"-1005"})";
constexpr char kAnswered[] = R"("err":"0")";
constexpr char kCancelledLine[] = "dialog CCertifySelDlg cancelled: the server is not in its terminal's foreground,";

class BackgroundServer : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::setSignLogPath(root_.path().string() + "/");
    ASSERT_TRUE(platform_testing::registerSoftwareCsps());
    for (const auto& [serial, cn] : {std::pair{"7F01", "Alice"}, std::pair{"7F02", "Bob"}}) {
      testing_support::CertSpec spec;
      spec.serialHex = serial;
      spec.subject = std::string("/C=CN/O=Velmo/CN=") + cn;
      const testing_support::PkiCert cert = testing_support::makeCert(testing_support::KeyKind::Rsa, spec);
      vwcyt_test::putIntoContainer(vwcyt_test::kAesName, cn, AT_KEYEXCHANGE, cert);
      vwcyt_test::putIntoStore("MY", cert, vwcyt_test::kAesName, cn);
    }
  }
  void TearDown() override {
    if (serverPid_ > 0 && ::kill(serverPid_, 0) == 0) ::kill(serverPid_, SIGKILL);
  }

  // Ctrl-Z, then bg: the server runs on in the background; its process id as the shell has it.
  void sendToTheBackground() {
    shell_.mark();
    ASSERT_TRUE(shell_.type("\x1a"));
    ASSERT_TRUE(shell_.waitFor("Stopped")) << shell_.shownSinceMark();
    ASSERT_TRUE(shell_.type("bg; echo \"server pid $!.\"\n"));
    const std::optional<std::string> pid = shell_.waitFor(R"(server pid ([0-9]+)\.)");
    ASSERT_TRUE(pid) << shell_.shownSinceMark();
    serverPid_ = std::stoi(*pid);
  }

  // In the background: each call is answered at once, the chooser's as cancelled with the
  // log's line, and nothing stops the process.
  void expectAnsweredInTheBackground(size_t cancelledLines) {
    const std::string answer = post(port_, signRequest("nobody to ask"));
    EXPECT_NE('T', processState(serverPid_));
    ASSERT_EQ(kCancelled, answer);  // a server that did not answer this answers nothing more
    EXPECT_NE(std::string::npos, post(port_, kVersionRequest).find(kAnswered));
    const std::string log = testing_support::readFile(root_ / "velmo_local_sign_server_hxpr_server.txt");
    EXPECT_EQ(cancelledLines, testing_support::occurrences(log, kCancelledLine)) << log;
  }

  // fg, then a call whose chooser is asked on the terminal; waits for its row question.
  std::future<std::string> askInTheForeground() {
    shell_.mark();
    EXPECT_TRUE(shell_.type("fg\n"));
    EXPECT_TRUE(server_process::waitUntil([this] { return shell_.foreground() == serverPid_; }, kLongestWait));
    std::future<std::string> answer = std::async(std::launch::async, [this] { return post(port_, signRequest("asked")); });
    EXPECT_TRUE(shell_.waitFor(R"(Row 1-2.*q to cancel: )")) << shell_.shownSinceMark();
    return answer;
  }

  testing_support::PlatformRoot root_;
  ScopedEnv noDisplay_{"DISPLAY", std::nullopt}, noWayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv noScript_{"VELMO_DIALOG_SCRIPT", std::nullopt}, noTrayScript_{"VELMO_TRAY_SCRIPT", std::nullopt};
  ScopedEnv english_{"LC_ALL", "C"};
  InteractiveShell shell_{root_};
  uint16_t port_ = 0;
  pid_t serverPid_ = -1;
};

// A job sent to the background stopped at its first dialog (SIGTTOU on the terminal) and
// left every caller waiting until fg; now its dialogs end as cancelled, a question open at
// Ctrl-Z included, and after fg the terminal asks again.
TEST_F(BackgroundServer, AnswersAtOnceAndItsDialogsAskAgainInTheForeground) {
  ASSERT_TRUE(shell_.started());
  ASSERT_TRUE(shell_.waitFor(R"(shell\$ )")) << shell_.shownSinceMark();
  shell_.mark();
  ASSERT_TRUE(shell_.type(std::string("'") + VELMO_SERVER_PROGRAM + "'\n"));
  const std::optional<std::string> port = shell_.waitFor(R"(listening on http://127\.0\.0\.1:([0-9]+)/)");
  ASSERT_TRUE(port) << shell_.shownSinceMark();
  port_ = static_cast<uint16_t>(std::stoi(*port));
  ASSERT_TRUE(shell_.waitFor("dialogs are asked on this terminal")) << shell_.shownSinceMark();

  // Sent to the background while idle: nothing is asked on the terminal.
  sendToTheBackground();
  if (HasFatalFailure()) return;
  shell_.mark();
  expectAnsweredInTheBackground(1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(R"({"err":"-1056"})", post(port_, "method=Vyr_GetFilePath&"));
  const std::string log = testing_support::readFile(root_ / "velmo_local_sign_server_hxpr_server.txt");
  EXPECT_NE(std::string::npos, log.find("file-open dialog cancelled: the server is not in its terminal's foreground,"));
  ASSERT_TRUE(shell_.type("echo shown.\n"));  // everything the server wrote is out before it
  ASSERT_TRUE(shell_.waitFor(R"(\nshown\.)"));
  EXPECT_EQ(std::string::npos, shell_.shownSinceMark().find("Row 1-2")) << shell_.shownSinceMark();
  if (HasFailure()) return;

  // In the foreground it asks; sent to the background with the question open, it answers
  // that call as cancelled.
  std::future<std::string> interrupted = askInTheForeground();
  sendToTheBackground();
  if (HasFatalFailure()) return;
  ASSERT_EQ(std::future_status::ready, interrupted.wait_for(kLongestWait));
  EXPECT_EQ(kCancelled, interrupted.get());
  expectAnsweredInTheBackground(3);  // the interrupted call's line and the new call's
  if (HasFatalFailure()) return;

  // Back in the foreground, the chosen row signs.
  std::future<std::string> chosen = askInTheForeground();
  EXPECT_TRUE(shell_.type("1\n"));
  EXPECT_TRUE(shell_.waitFor(R"(\[1\] OK.*q to cancel: )")) << shell_.shownSinceMark();
  EXPECT_TRUE(shell_.type("\n"));
  ASSERT_EQ(std::future_status::ready, chosen.wait_for(kLongestWait)) << shell_.shownSinceMark();
  EXPECT_NE(std::string::npos, chosen.get().find(kAnswered));

  // SIGTERM ends it as Exit does, with status 0 (no leak report).
  shell_.mark();
  ASSERT_EQ(0, ::kill(serverPid_, SIGTERM));
  ASSERT_TRUE(shell_.waitFor(R"(shell\$ )")) << shell_.shownSinceMark();
  ASSERT_TRUE(shell_.type("echo \"ended $?.\"\n"));
  EXPECT_EQ("0", shell_.waitFor(R"(ended ([0-9]+)\.)").value_or("none")) << shell_.shownSinceMark();
}

}  // namespace
