// The program's frame as a real process: single instance, port fallback, start-up failure,
// the HTTP form with an expired credential, and the tray's Exit, judged by ss, curl and the
// scripted tray host's trace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "platform/registry.h"
#include "server_process.h"
#include "support/pkcs11_fixture.h"
#include "support/pki_fixture.h"

namespace {

using testing_support::PlatformRoot;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::writeFile;

// The program with the scripted tray host; stderr, the tray script and the trace in dir.
class Program {
 public:
  Program(const testing_support::TempDir& dir, const std::string& trayScript) : dir_(dir) {
    writeFile(dir / "tray.txt", trayScript);
    tray_.set((dir / "tray.txt").string());
    trace_.set((dir / "trace.jsonl").string());
    // Dialogs and message boxes go to the scripted dialog host too, traced in the same file.
    writeFile(dir / "dialogs.txt", "");
    dialogs_.set((dir / "dialogs.txt").string());
    pid_ = fork();
    if (pid_ == 0) {
      FILE* err = std::freopen((dir / ("stderr." + std::to_string(getpid()))).c_str(), "w", stderr);
      (void)err;
      execl(VELMO_SERVER_PROGRAM, VELMO_SERVER_PROGRAM, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Program() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }

  // The port it listens on once it does (within a minute), else 0.
  uint16_t waitListening() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && !exited()) {
      // Until the exec the child still holds the test's own descriptors.
      if (!runsTheProgram()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      for (const uint16_t port : {uint16_t{8023}, uint16_t{8024}}) {
        const std::string inode = server_process::listeningInode(port);
        if (!inode.empty() && server_process::ownsInode(pid_, inode)) return port;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  bool runsTheProgram() const {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
    return !ec && std::filesystem::equivalent(exe, VELMO_SERVER_PROGRAM, ec);
  }
  // True when it ended within seconds; then status() is its wait status.
  bool waitExit(int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return exited_;
  }
  bool exited() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  int status() const { return status_; }
  std::string stderrText() const { return readFile(dir_ / ("stderr." + std::to_string(pid_))); }

 private:
  // The child's scripts, put back for the programs of later cases.
  testing_support::ScopedEnv tray_{"VELMO_TRAY_SCRIPT", std::nullopt};
  testing_support::ScopedEnv trace_{"VELMO_DIALOG_TRACE", std::nullopt};
  testing_support::ScopedEnv dialogs_{"VELMO_DIALOG_SCRIPT", std::nullopt};
  const testing_support::TempDir& dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

std::vector<std::string> traceLines(const testing_support::TempDir& dir) {
  std::vector<std::string> out;
  std::istringstream in(readFile(dir / "trace.jsonl"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void expectExitStatus(Program& program, int status) {
  ASSERT_TRUE(program.waitExit(60)) << "the program did not end";
  EXPECT_TRUE(WIFEXITED(program.status())) << program.status() << "\n" << program.stderrText();
  EXPECT_EQ(status, WEXITSTATUS(program.status())) << program.stderrText();
}

void expectCleanExit(Program& program) { expectExitStatus(program, 0); }

// A listener of the test's own on 127.0.0.1:port. Another program (a server started by a
// test run elsewhere on the machine) may hold the port for a while: wait for it.
struct PortBlocker {
  explicit PortBlocker(uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!take(port) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(fd, 0) << "port " << port << " stayed taken by another program";
  }
  ~PortBlocker() {
    if (fd >= 0) close(fd);
  }
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;

  bool take(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Past connections' TIME_WAIT must not keep the blocker off the port.
    const int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(s, 1) == 0) {
      fd = s;
      return true;
    }
    close(s);
    return false;
  }
  int fd = -1;
};

// Lines of `ss -ltn` whose local address ends in :port.
std::vector<std::string> ssListening(uint16_t port) {
  const auto r = runCommand("ss -ltn");
  EXPECT_EQ(0, r.exitCode) << r.output;
  std::vector<std::string> out;
  std::istringstream in(r.output);
  const std::string suffix = ":" + std::to_string(port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string state, recvQ, sendQ, local;
    fields >> state >> recvQ >> sendQ >> local;
    if (local.size() > suffix.size() && local.ends_with(suffix)) out.push_back(local);
  }
  return out;
}

TEST(ServerFrame, SecondStartEndsAtOnceAndTheFirstKeepsServingOnLoopbackOnly) {
  PlatformRoot root;
  server_process::install(root);
  testing_support::setSignLogPath(root.path().string() + "/");
  Program first(root, "until " + (root / "go").string() + "\nrclick\nchoose 32772\n");
  const uint16_t port = first.waitListening();
  ASSERT_NE(0, port) << first.stderrText();

  Program second(root, "");
  expectCleanExit(second);
  EXPECT_TRUE(second.stderrText().empty()) << second.stderrText();
  EXPECT_FALSE(first.exited());
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1:" + std::to_string(port)}, ssListening(port));
  EXPECT_EQ(1u, countLines(traceLines(root), R"({"tray":"add")")) << "the second start added no icon";
  const std::string log = readFile(root / "velmo_local_sign_server_hxpr_server.txt");
  EXPECT_NE(std::string::npos, log.find("InitInstance:velmo_local_sign_server_hxpr,")) << log;
  EXPECT_NE(std::string::npos, log.find("ERROR_ALREADY_EXISTS,")) << log;

  // The tray's Exit ends the first with status 0 (and, in the sanitizer build, no leak).
  writeFile(root / "go", "");
  expectCleanExit(first);
  const auto trace = traceLines(root);
  EXPECT_EQ(R"({"tray":"add","icon":128})", trace.front());
  EXPECT_EQ(R"({"trayChoose":32772})", trace[trace.size() - 2]);
  EXPECT_EQ(R"({"tray":"remove","icon":128})", trace.back());
}

TEST(ServerFrame, TakenPortGivesTheOtherOrAStartFailure) {
  PlatformRoot root;
  server_process::install(root);
  {
    PortBlocker blocker(8023);
    // 8024 free at the start: taken here first, so that another program cannot hold it.
    std::optional<PortBlocker> fallback(std::in_place, uint16_t{8024});
    fallback.reset();
    Program program(root, "");
    EXPECT_EQ(8024, program.waitListening()) << program.stderrText();
  }
  PortBlocker first(8023), second(8024);
  Program program(root, "");
  // A start that failed is told by the exit status too, after the text.
  expectExitStatus(program, 1);
  EXPECT_NE(std::string::npos, program.stderrText().find("ERROR: bind fail,Unable to start service"));
  const auto trace = traceLines(root);
  EXPECT_EQ(R"({"tray":"remove","icon":128})", trace.back()) << "the icon goes with the program";
}

// Replaces the installation's TLS credential by cert with its key.
void installCredential(const testing_support::PkiCert& cert) {
  PKCS12* p12 = PKCS12_create("pw", "credential", cert.key.get(), cert.cert.get(), nullptr, 0, 0, 0, 0, 0);
  ASSERT_NE(nullptr, p12);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  ASSERT_GT(len, 0);
  std::string b64(static_cast<size_t>(4 * ((len + 2) / 3)) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, len)));
  OPENSSL_free(der);
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\VELMO_II\\LocalSignServer", 0, nullptr, 0,
                                           KEY_WRITE, nullptr, &key, nullptr));
  const auto set = [&](const char16_t* name, const std::string& value) {
    const std::u16string wide(value.begin(), value.end());
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                          static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
  };
  EXPECT_EQ(ERROR_SUCCESS, set(u"TlsCredential", b64));
  EXPECT_EQ(ERROR_SUCCESS, set(u"TlsCredentialPassword", "pw"));
  RegCloseKey(key);
}

testing_support::CertSpec serverCertSpec() {
  testing_support::CertSpec spec;
  spec.subject = "/CN=127.0.0.1";
  spec.keyUsage = "critical,digitalSignature,keyEncipherment";
  return spec;
}

// Replaces the installation's TLS credential by one whose certificate has expired.
void installExpiredCredential() {
  testing_support::CertSpec expired = serverCertSpec();
  expired.notBefore = std::time(nullptr) - 3 * 86400;
  expired.notAfter = std::time(nullptr) - 86400;
  installCredential(testing_support::makeCert(testing_support::KeyKind::Rsa, expired));
}

// A credential that opens and is within its validity, so the TLS form is chosen, but whose
// 512-bit key OpenSSL's default security level refuses for a TLS context: another row of
// the start-up table than the ports', through the same end.
TEST(ServerFrame, ACredentialTheTlsContextRefusesEndsTheStartWithStatusOne) {
  PlatformRoot root;
  server_process::install(root);
  testing_support::setSignLogPath(root.path().string() + "/");
  installCredential(testing_support::issueCert(testing_support::makeKey(testing_support::KeyKind::Rsa, 512), serverCertSpec()));
  Program program(root, "");
  expectExitStatus(program, 1);
  EXPECT_NE(std::string::npos, program.stderrText().find("ERROR: Certificate of configuration fail,Unable to start service"))
      << program.stderrText();
  const std::string log = readFile(root / "velmo_local_sign_server_hxpr_server.txt");
  EXPECT_NE(std::string::npos, log.find("Certificate of configuration fail,Unable to start service.")) << log;
  // The TLS form was chosen; its message box, then the icon goes with the program.
  const std::vector<std::string> expected = {
      R"({"tray":"add","icon":128})",
      R"({"messageBox":{"text":"Certificate of configuration fail,Unable to start service","caption":"ERROR","type":48},"result":1})",
      R"({"tray":"remove","icon":128})",
  };
  EXPECT_EQ(expected, traceLines(root));
}

TEST(ServerFrame, ExpiredCredentialServesHttpWithConfigureAndRepairGreyed) {
  PlatformRoot root;
  server_process::install(root);
  installExpiredCredential();
  Program program(root, "until " + (root / "go").string() + "\nrclick\ndismiss\nrclick\nchoose 32774\nrclick\nchoose 32772\n");
  const uint16_t port = program.waitListening();
  ASSERT_NE(0, port) << program.stderrText();
  const auto r = runCommand("curl -sS --max-time 20 --data-binary 'method=Vyr_GetVersion&' http://127.0.0.1:" +
                            std::to_string(port) + "/");
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("\"err\"")) << r.output;
  EXPECT_NE(0, runCommand("curl -sSk --max-time 5 https://127.0.0.1:" + std::to_string(port) + "/").exitCode)
      << "no TLS on the port";
  writeFile(root / "go", "");
  expectCleanExit(program);
  const std::string greyed =
      R"({"trayMenu":[{"id":32772,"text":"exit","enabled":true,"default":true},)"
      R"({"id":32774,"text":"configure","enabled":false,"default":false},)"
      R"({"id":32775,"text":"FireFoxRepair","enabled":false,"default":false}]})";
  const std::vector<std::string> expected = {
      R"({"tray":"add","icon":130})", greyed, R"({"trayChoose":0})", greyed, R"({"trayIgnored":32774})",
      greyed, R"({"trayChoose":32772})", R"({"tray":"remove","icon":130})",
  };
  EXPECT_EQ(expected, traceLines(root));
}

}  // namespace
