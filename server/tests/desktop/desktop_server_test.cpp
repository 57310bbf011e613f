// The server program on a real desktop: its own Xvfb, a real XEmbed tray (trayer), the GTK
// dialogs and tray menu driven with xdotool, the answers judged by curl's view and openssl.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/unicode.h"
#include "platform_testing/capi.h"
#include "server_process.h"
#include "sign_client.h"
#include "support/pkcs11_fixture.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "support/vwcyt_fixture.h"
#include "x_session.h"

using sign_client::Answer;
using sign_client::call;
using sign_client::fromUrlBase64;
using sign_client::urlBase64;
using sign_client::writeBytes;
using testing_support::runOk;

namespace {

constexpr char kChooserEn[] = "Choose a certificate";
constexpr char kChooserZh[] = "选择签名证书";
constexpr char kPinEn[] = "Please input usbkey pin";
constexpr char kPinZh[] = "请输入USBKEY口令";
constexpr char kConfigEn[] = "CONFIGURATION";
constexpr char kConfigZh[] = "信息配置";
constexpr char kTrayIconTitle[] = "velmo_local_sign_server_hxpr";

using Request = std::vector<std::pair<std::string, std::string>>;

testing_support::CertSpec spec(const std::string& serial, const std::string& cn) {
  testing_support::CertSpec s;
  s.serialHex = serial;
  s.subject = "/C=CN/O=Velmo/CN=" + cn;
  return s;
}

// Two RSA certificates with their keys in the user's MY store: a signing request opens the
// chooser.
std::vector<testing_support::PkiCert> twoStoreCertificates() {
  EXPECT_TRUE(platform_testing::registerSoftwareCsps());
  std::vector<testing_support::PkiCert> certs;
  for (const auto& [serial, cn] : {std::pair{"7E01", "Alice"}, std::pair{"7E02", "Bob"}}) {
    certs.push_back(testing_support::makeCert(testing_support::KeyKind::Rsa, spec(serial, cn)));
    vwcyt_test::putIntoContainer(vwcyt_test::kAesName, cn, AT_KEYEXCHANGE, certs.back());
    vwcyt_test::putIntoStore("MY", certs.back(), vwcyt_test::kAesName, cn);
  }
  return certs;
}

// SoftHSM2 as the PKCS#11 module the server loads.
void registerSoftHsm() {
  testing_support::setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\softhsm", "P11ImagePath",
                  testing_support::softHsmModule());
}

// A request answered on a thread of its own while the test acts on the dialogs.
class PendingCall {
 public:
  PendingCall(const testing_support::TempDir& dir, const server_process::Process& server, Request request)
      : thread_([this, &dir, &server, request = std::move(request)] { answer_ = call(dir, server, request); }) {}
  ~PendingCall() {
    if (thread_.joinable()) thread_.join();
  }
  Answer answer() {
    thread_.join();
    return answer_;
  }

 private:
  Answer answer_;
  std::thread thread_;
};

Request signRequest(const std::string& algType, const std::string& data) {
  return {{"method", "Vyr_Sign"}, {"algType", algType}, {"oriData", urlBase64(data)}};
}

// The server's stderr holds no sanitizer report.
void expectNoSanitizerReport(const server_process::Process& server) {
  const std::string err = server.stderrText();
  EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
  EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
}

// The desktop the server finds: an X server, a tray, an English or Chinese locale.
class DesktopServer : public ::testing::Test {
 protected:
  void useLocale(const std::string& locale) {
    lang_.set(locale);
    lcAll_.set(locale);
  }

  // The server's tray icon, embedded in the tray.
  std::string trayIcon() { return x_session::waitForWindow(kTrayIconTitle); }

  // A right press on the icon opens the GTK menu; the keyboard picks the item at that place
  // (1: exit, 2: configure), as a user does.
  void chooseFromTrayMenu(int place) {
    const std::string icon = trayIcon();
    ASSERT_FALSE(icon.empty()) << "no tray icon";
    x_session::xdotool("mousemove --sync --window " + icon + " 12 12");
    x_session::xdotool("click 3");
    ASSERT_TRUE(x_session::waitFor([] {
      const auto r = x_session::xdotool(std::string("search --onlyvisible --name '^") + kTrayIconTitle + "$'");
      return std::count(r.output.begin(), r.output.end(), '\n') > 1;  // the icon and the menu
    })) << "no tray menu";
    std::string keys;
    for (int i = 0; i < place; ++i) keys += "Down ";
    x_session::xdotool("key --delay 150 " + keys + "Return");
  }

  testing_support::PlatformRoot root_;
  testing_support::ScopedEnv noScript_{"VELMO_DIALOG_SCRIPT", std::nullopt};
  testing_support::ScopedEnv noTrayScript_{"VELMO_TRAY_SCRIPT", std::nullopt};
  testing_support::ScopedEnv lang_{"LANG", "C.UTF-8"};
  testing_support::ScopedEnv lcAll_{"LC_ALL", "C.UTF-8"};
  x_session::Display display_;
  x_session::Child tray_{{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "64",
                          "--height", "32"}};
};

// ---- Exit while the chooser is open ----------------------------------------------------------

enum class ExitBy { TrayMenu, Sigterm };
void PrintTo(ExitBy by, std::ostream* out) { *out << (by == ExitBy::TrayMenu ? "the tray menu's Exit" : "SIGTERM"); }

class ExitWithDialogOpen : public DesktopServer, public ::testing::WithParamInterface<ExitBy> {};

// The open chooser ends as cancelled, the waiting page gets the chooser's cancel, and the
// program ends by itself with status 0: no crash, no leak report in the sanitizer build.
TEST_P(ExitWithDialogOpen, ThePendingRequestGetsTheCancelAndTheProgramEndsCleanly) {
  twoStoreCertificates();
  server_process::Process server(root_);
  ASSERT_NE(0, server.port()) << server.stderrText();
  ASSERT_FALSE(trayIcon().empty()) << server.stderrText();
  PendingCall pending(root_, server, signRequest("ALL", "never signed"));
  ASSERT_FALSE(x_session::waitForWindow(kChooserEn).empty()) << server.stderrText();

  if (GetParam() == ExitBy::TrayMenu) chooseFromTrayMenu(1);
  else kill(server.pid(), SIGTERM);

  EXPECT_EQ((Answer{{"err", "-1005"}}), pending.answer());
  EXPECT_TRUE(x_session::waitFor([&] { return !server.running(); })) << "the program did not end";
  server.stop();  // checks the exit status
  expectNoSanitizerReport(server);
}

INSTANTIATE_TEST_SUITE_P(Desktop, ExitWithDialogOpen, ::testing::Values(ExitBy::TrayMenu, ExitBy::Sigterm),
                         [](const auto& info) { return info.param == ExitBy::TrayMenu ? "TrayMenu" : "Sigterm"; });

// ---- The desktop answers as the scripted host does -------------------------------------------

// Two certificates on a SoftHSM2 token: the chooser, then the PIN dialog. The same actions
// (row 1, the PIN, OK) through the scripted host and on the desktop give the same answer.
TEST_F(DesktopServer, ChooserAndPinOnTheDesktopSignAsTheScriptedHostDoes) {
  testing_support::SoftHsmStore store;
  store.addToken("velmo");
  const testing_support::PkiCert first = testing_support::makeCert(testing_support::KeyKind::Rsa, spec("6D01", "Token One"));
  const testing_support::PkiCert second = testing_support::makeCert(testing_support::KeyKind::Rsa, spec("6D02", "Token Two"));
  store.import("velmo", first, "01");
  store.import("velmo", second, "02");
  registerSoftHsm();
  const std::string data = "the same answer on the desktop";
  const Request request = signRequest("RSA", data);

  Answer scripted;
  std::vector<std::string> scriptedTrace;
  {
    const sign_client::DialogScript script(root_, std::string("select 1\nok\ntype ") + testing_support::kTokenUserPin + "\nok\n");
    server_process::Process server(root_);
    ASSERT_NE(0, server.port()) << server.stderrText();
    scripted = call(root_, server, request);
    scriptedTrace = script.traceLines();
    server.stop();
  }
  ASSERT_EQ("0", scripted["err"]);
  ASSERT_FALSE(scriptedTrace.empty());
  EXPECT_NE(std::string::npos, scriptedTrace.front().find("CCertifySelDlg")) << scriptedTrace.front();

  server_process::Process server(root_);
  ASSERT_NE(0, server.port()) << server.stderrText();
  PendingCall pending(root_, server, request);
  const std::string chooser = x_session::waitForWindow(kChooserEn);
  ASSERT_FALSE(chooser.empty()) << server.stderrText();
  // The list holds the focus with row 0 selected: Down selects row 1, Return presses OK.
  x_session::keys(chooser, "Down Return");
  const std::string pin = x_session::waitForWindow(kPinEn);
  ASSERT_FALSE(pin.empty()) << server.stderrText();
  x_session::xdotool("windowactivate --sync " + pin);
  x_session::xdotool(std::string("type --delay 100 ") + testing_support::kTokenUserPin);
  x_session::xdotool("key Return");
  Answer desktop = pending.answer();
  server.stop();

  EXPECT_EQ(scripted, desktop) << "RSA PKCS#1 v1.5 signatures are deterministic: same certificate, same signature";
  const testing_support::PkiCert& chosen = fromUrlBase64(desktop["signCert"]) == first.der() ? first : second;
  EXPECT_EQ(chosen.der(), fromUrlBase64(desktop["signCert"]));
  chosen.writeFiles(root_.path(), "chosen");
  testing_support::writeFile(root_ / "data.bin", data);
  writeBytes(root_ / "raw.sig", fromUrlBase64(desktop["signData"]));
  runOk("openssl dgst -sha1 -verify " + (root_ / "chosen.pub.pem").string() + " -signature " +
        (root_ / "raw.sig").string() + " " + (root_ / "data.bin").string());
}

// ---- Screenshots ------------------------------------------------------------------------------

enum class Shot { Chooser, Pin, Config };

struct ShotCase {
  Shot shot;
  const char* locale;
  const char* caption;
  const char* file;
};
void PrintTo(const ShotCase& c, std::ostream* out) { *out << c.file; }

class Screenshot : public DesktopServer, public ::testing::WithParamInterface<ShotCase> {
 protected:
  // velmo_window_png waits for the window and writes its PNG into the test's build folder.
  std::filesystem::path take(const std::string& caption, const std::string& file) {
    std::filesystem::create_directories(VELMO_SCREENSHOT_DIR);
    const std::filesystem::path png = std::filesystem::path(VELMO_SCREENSHOT_DIR) / file;
    std::filesystem::remove(png);
    runOk(std::string(VELMO_WINDOW_PNG_TOOL) + " '" + caption + "' " + png.string() + " 30");
    return png;
  }
};

// A PNG of a drawn dialog: the signature, a plausible size, and more than a blank area.
void expectDialogPng(const std::filesystem::path& png) {
  const std::string bytes = testing_support::readFile(png);
  ASSERT_GT(bytes.size(), 24u) << png;
  EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), bytes.substr(0, 8));
  auto be32 = [&](size_t at) {
    return (uint32_t{static_cast<uint8_t>(bytes[at])} << 24) | (uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8) | uint32_t{static_cast<uint8_t>(bytes[at + 3])};
  };
  EXPECT_GE(be32(16), 150u) << "width";
  EXPECT_GE(be32(20), 80u) << "height";
  EXPECT_GT(bytes.size(), 3000u) << "a blank window compresses to far less";
}

TEST_P(Screenshot, OfTheDialogIsWritten) {
  const ShotCase& c = GetParam();
  useLocale(c.locale);
  std::unique_ptr<testing_support::SoftHsmStore> store;
  if (c.shot == Shot::Chooser) twoStoreCertificates();
  if (c.shot == Shot::Pin) {
    store = std::make_unique<testing_support::SoftHsmStore>();
    store->addToken("velmo");
    store->import("velmo", testing_support::makeCert(testing_support::KeyKind::Rsa, spec("6E01", "Token Signer")), "01");
    registerSoftHsm();
  }
  // Configure needs the installation's valid credential (the menu greys it otherwise).
  if (c.shot == Shot::Config) server_process::install(root_);
  server_process::Process server(root_);
  ASSERT_NE(0, server.port()) << server.stderrText();
  std::unique_ptr<PendingCall> pending;
  if (c.shot == Shot::Config) chooseFromTrayMenu(2);
  else pending = std::make_unique<PendingCall>(root_, server, signRequest("RSA", "a screenshot"));

  const std::filesystem::path png = take(c.caption, c.file);
  expectDialogPng(png);
  // Esc closes the dialog; the request, if any, ends as cancelled.
  const std::string window = x_session::waitForWindow(c.caption);
  ASSERT_FALSE(window.empty());
  x_session::keys(window, "Escape");
  EXPECT_TRUE(x_session::windowGone(c.caption));
  if (pending) EXPECT_NE("", pending->answer()["err"]);
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Desktop, Screenshot,
    ::testing::Values(ShotCase{Shot::Chooser, "C.UTF-8", kChooserEn, "chooser-en.png"},
                      ShotCase{Shot::Chooser, "zh_CN.UTF-8", kChooserZh, "chooser-zh_CN.png"},
                      ShotCase{Shot::Pin, "C.UTF-8", kPinEn, "pin-en.png"},
                      ShotCase{Shot::Pin, "zh_CN.UTF-8", kPinZh, "pin-zh_CN.png"},
                      ShotCase{Shot::Config, "C.UTF-8", kConfigEn, "config-en.png"},
                      ShotCase{Shot::Config, "zh_CN.UTF-8", kConfigZh, "config-zh_CN.png"}),
    [](const auto& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& ch : name) ch = ch == '-' ? '_' : ch;
      return name;
    });

}  // namespace

// ---- Neither display nor terminal --------------------------------------------------------------

// Standard input from /dev/null for the object's life, as under a service manager: a program
// started meanwhile has no terminal to ask on, whether or not the test runs in one.
class InputFromNowhere {
 public:
  InputFromNowhere() : saved_(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)) {
    const int nowhere = open("/dev/null", O_RDONLY);  // lands on a closed standard input itself
    EXPECT_LE(STDIN_FILENO, nowhere);
    if (nowhere <= STDIN_FILENO) return;
    EXPECT_EQ(STDIN_FILENO, dup2(nowhere, STDIN_FILENO));
    close(nowhere);
  }
  ~InputFromNowhere() {
    if (saved_ < 0) {
      close(STDIN_FILENO);
      return;
    }
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  InputFromNowhere(const InputFromNowhere&) = delete;
  InputFromNowhere& operator=(const InputFromNowhere&) = delete;

 private:
  int saved_;
};

// Without a display, a terminal or a script the chooser ends as cancelled at once, and the
// signing log tells which dialog and why.
TEST(NoDesktop, EveryDialogIsCancelledAndTheSigningLogSaysWhy) {
  testing_support::PlatformRoot root;
  const testing_support::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  const testing_support::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
  const testing_support::ScopedEnv noScript("VELMO_DIALOG_SCRIPT", std::nullopt);
  const testing_support::ScopedEnv noTrayScript("VELMO_TRAY_SCRIPT", std::nullopt);
  const InputFromNowhere noTerminal;
  testing_support::setSignLogPath(root.path().string() + "/");
  twoStoreCertificates();
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  EXPECT_EQ((Answer{{"err", "-1005"}}), call(root, server, signRequest("ALL", "nobody to ask")));
  server.stop();
  const std::string log = testing_support::readFile(root / "velmo_local_sign_server_hxpr_server.txt");
  const std::string line = "dialog CCertifySelDlg cancelled: no display, no terminal and no VELMO_DIALOG_SCRIPT,";
  const size_t at = log.find(line);
  EXPECT_NE(std::string::npos, at) << log;
  EXPECT_EQ(std::string::npos, log.find(line, at + 1)) << "once per dialog\n" << log;
}
