// What a browser check stands on: its own X display (Xvfb), the bank page served over HTTPS
// from a test host name with a certificate of a test CA, a fresh HOME whose NSS database
// trusts that CA and the installation's root, the server program installed with the page's
// origin allowed, and the driver that runs Chromium through the page.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/test_support.h"

namespace browser_check {

using testing_support::runCommand;
using testing_support::runOk;

inline const std::string kBankHost = "bank.example.test";
// Served by the same page server, never on the server's allow-list.
inline const std::string kOtherHost = "other.example.test";

// A child program whose standard output the test reads line by line; standard error goes to
// a file. Ended with SIGTERM (SIGKILL after 5 s) when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& stderrPath) {
    int out[2];
    // Close-on-exec, so that later children do not hold the pipe open.
    if (pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      FILE* err = std::freopen(stderrPath.c_str(), "w", stderr);
      (void)err;
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
  }
  ~Child() {
    if (out_ >= 0) close(out_);
    if (pid_ <= 0 || exited_) return;
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Everything the child writes to standard output until it ends, and its exit code (-1
  // when it was still running after the time and has been ended).
  int finish(std::chrono::seconds within, std::string& output) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (std::string line; out_ >= 0;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      line = readLine(left);
      if (line.empty() && !open()) break;
      output += line + "\n";
    }
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;  // the destructor ends it
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The next line of standard output, or "" when none comes within the time.
  std::string readLine(std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::string line;
    while (out_ >= 0 && !eof_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char c;
      if (read(out_, &c, 1) != 1) {
        eof_ = true;
        return line;
      }
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

  bool open() const { return out_ >= 0 && !eof_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool eof_ = false;
  bool exited_ = false;
};

// Fields the page shows after one button, as the driver prints them, with the HTTP status
// of the server's answer as the browser saw it (serverHttp) and why the call failed (failed).
using PageView = std::map<std::string, std::string>;

// The driver's "button.field=value" lines, by button.
inline std::map<std::string, PageView> parseViews(const std::string& output) {
  std::map<std::string, PageView> views;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    const size_t dot = line.find('.');
    if (eq == std::string::npos || dot > eq || line.find_first_of(" :") < eq) continue;
    views[line.substr(0, dot)][line.substr(dot + 1, eq - dot - 1)] = line.substr(eq + 1);
  }
  return views;
}

struct DriveOptions {
  std::string host = kBankHost;            // the page's host name
  std::vector<std::string> grantedHosts;   // loopback-network permission granted
  std::vector<std::string> refusedHosts;   // loopback-network permission refused
  std::vector<std::string> buttons;        // pressed in turn once the page has loaded
  std::string screenshot;                  // PNG of the page afterwards, when given
  int waitMs = 0;                          // how long one button may take; 0: the driver's default
};

class BrowserSession {
 public:
  explicit BrowserSession(const testing_support::PlatformRoot& root) : root_(root) {}

  // Display, certificates, NSS database, page server, installation and server program, in
  // that order; a failure is recorded and leaves ready() false.
  void start() {
    ASSERT_NO_FATAL_FAILURE(requireTools());
    ASSERT_NO_FATAL_FAILURE(startDisplay());
    ASSERT_NO_FATAL_FAILURE(makePageCertificate());
    ASSERT_NO_FATAL_FAILURE(startPageServer());
    rootPem_ = server_process::install(root_, " --origin " + origin(kBankHost));
    ASSERT_NO_FATAL_FAILURE(makeNssDatabase());
    server_ = std::make_unique<server_process::Process>(root_);
    ASSERT_NE(0, server_->port()) << server_->stderrText();
  }

  std::string origin(const std::string& host) const { return "https://" + host + ":" + std::to_string(pagePort_); }
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  server_process::Process& server() { return *server_; }
  const std::string& rootPem() const { return rootPem_; }

  // Starts the driver; the test may act on the desktop (xdotool) while Chromium waits for
  // the server, then collects the page's fields with finishDrive.
  std::unique_ptr<Child> startDrive(const DriveOptions& o) {
    std::vector<std::string> argv = {"env",        "HOME=" + path("home"),
                                     "node",       std::string(VELMO_BROWSER_DIR) + "/drive.js",
                                     "--page",     origin(o.host) + "/page.html?port=" + std::to_string(server_->port()),
                                     "--page-port", std::to_string(pagePort_),
                                     "--profile",  path("profile"),
                                     "--map",      kBankHost,
                                     "--map",      kOtherHost};
    for (const auto& h : o.grantedHosts) argv.insert(argv.end(), {"--grant", origin(h)});
    for (const auto& h : o.refusedHosts) argv.insert(argv.end(), {"--deny", origin(h)});
    for (const auto& b : o.buttons) argv.insert(argv.end(), {"--click", b});
    if (!o.screenshot.empty()) argv.insert(argv.end(), {"--screenshot", o.screenshot});
    if (o.waitMs > 0) argv.insert(argv.end(), {"--wait-ms", std::to_string(o.waitMs)});
    return std::make_unique<Child>(argv, path("drive.stderr"));
  }

  std::map<std::string, PageView> finishDrive(std::unique_ptr<Child> driver) {
    std::string output;
    const int exitCode = driver->finish(std::chrono::seconds(90), output);
    driver.reset();
    EXPECT_EQ(0, exitCode) << output << testing_support::readFile(path("drive.stderr"));
    std::filesystem::remove_all(path("profile"));
    return parseViews(output);
  }

  std::map<std::string, PageView> drive(const DriveOptions& o) { return finishDrive(startDrive(o)); }

 private:
  static void requireTools() {
    for (const char* tool : {"Xvfb", "chromium", "certutil", "node", "openssl"})
      ASSERT_EQ(0, runCommand(std::string("command -v ") + tool).exitCode)
          << tool << " is missing: scripts/test.sh installs what the browser checks need";
    ASSERT_EQ(0, runCommand("node -e \"require.resolve('puppeteer-core')\"").exitCode)
        << "puppeteer-core is missing from NODE_PATH (" << (std::getenv("NODE_PATH") ? std::getenv("NODE_PATH") : "")
        << "): scripts/test.sh installs it";
  }

  // An X display of the check's own; the server program started later shares it.
  void startDisplay() {
    display_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
        path("xvfb.stderr"));
    const std::string number = display_->readLine(std::chrono::seconds(60));
    ASSERT_FALSE(number.empty()) << testing_support::readFile(path("xvfb.stderr"));
    setenv("DISPLAY", (":" + number).c_str(), 1);
    // The server program draws its dialogs with GTK on this display. A bare X server has no
    // accessibility bus: without NO_AT_BRIDGE GTK's bridge to it leaks at exit.
    unsetenv("WAYLAND_DISPLAY");
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
  }

  void makePageCertificate() {
    runOk("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + path("page-ca.key") + " -out " + path("page-ca.pem") +
          " -days 2 -subj '/CN=Velmo test page CA' -addext basicConstraints=critical,CA:TRUE" +
          " -addext keyUsage=critical,keyCertSign,cRLSign");
    runOk("openssl req -newkey rsa:2048 -nodes -keyout " + path("page.key") + " -out " + path("page.csr") +
          " -subj /CN=" + kBankHost);
    testing_support::writeFile(root_ / "page.ext",
                               "basicConstraints=critical,CA:FALSE\n"
                               "keyUsage=critical,digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\n"
                               "subjectAltName=DNS:" + kBankHost + ",DNS:" + kOtherHost + "\n");
    runOk("openssl x509 -req -in " + path("page.csr") + " -CA " + path("page-ca.pem") + " -CAkey " +
          path("page-ca.key") + " -CAcreateserial -days 2 -extfile " + path("page.ext") + " -out " + path("page.pem"));
  }

  void startPageServer() {
    pageServer_ = std::make_unique<Child>(
        std::vector<std::string>{"node", std::string(VELMO_BROWSER_DIR) + "/page_server.js", "--cert", path("page.pem"),
                                 "--key", path("page.key")},
        path("page_server.stderr"));
    const std::string line = pageServer_->readLine(std::chrono::seconds(60));
    ASSERT_EQ(0u, line.rfind("port ", 0)) << line << testing_support::readFile(path("page_server.stderr"));
    pagePort_ = std::stoi(line.substr(5));
  }

  // Chromium reads the user's trust from $HOME/.pki/nssdb, as on a desktop.
  void makeNssDatabase() {
    const std::string db = "sql:" + path("home/.pki/nssdb");
    std::filesystem::create_directories(root_ / "home/.pki/nssdb");
    runOk("certutil -N -d " + db + " --empty-password");
    runOk("certutil -A -d " + db + " -n 'Velmo installation root' -t C,, -i " + rootPem_);
    runOk("certutil -A -d " + db + " -n 'Velmo test page CA' -t C,, -i " + path("page-ca.pem"));
  }

  const testing_support::PlatformRoot& root_;
  std::unique_ptr<Child> display_;
  std::unique_ptr<Child> pageServer_;
  std::unique_ptr<server_process::Process> server_;
  std::string rootPem_;
  int pagePort_ = 0;
};

}  // namespace browser_check
