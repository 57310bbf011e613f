// The bank page in Chromium with the server program's desktop dialogs: no dialog script, so
// the server draws the GTK chooser and PIN dialog on the check's Xvfb display, and xdotool
// acts on them as the user does while Chromium waits for the answer. What reached the page,
// turned back into DER, must satisfy openssl.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_session.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "support/pkcs11_fixture.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "x_session.h"

namespace {

using browser_check::BrowserSession;
using browser_check::DriveOptions;
using browser_check::kBankHost;
using browser_check::kOtherHost;
using browser_check::PageView;
using testing_support::readFile;
using testing_support::runOk;
using testing_support::ScopedEnv;
using testing_support::writeFile;

constexpr char kChooserEn[] = "Choose a certificate";
constexpr char kPinEn[] = "Please input usbkey pin";
// Chromium's start and the page's load come before the first dialog.
constexpr int kFirstDialogSeconds = 45;
// One button's call, dialogs included.
constexpr int kCallMs = 45000;

testing_support::CertSpec certSpec(const std::string& serial, const std::string& cn) {
  testing_support::CertSpec s;
  s.serialHex = serial;
  s.subject = "/C=CN/O=Velmo Test Bank/CN=" + cn;
  return s;
}

// The input focus to the dialog (there is no window manager to give it), then the keys.
void typeAndEnter(const std::string& window, const std::string& text) {
  x_session::xdotool("windowfocus --sync " + window);
  x_session::xdotool("type --delay 100 " + text);
  x_session::xdotool("key --clearmodifiers Return");
}

// A shown window titled title other than the one given, or "" after the wait.
std::string waitForAnotherWindow(const std::string& title, const std::string& other, int seconds = 20) {
  std::string id;
  x_session::waitFor([&] {
    const auto r = x_session::xdotool("search --onlyvisible --name '^" + title + "$'");
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line != other && line.find_first_not_of("0123456789") == std::string::npos) id = line;
    return !id.empty();
  }, seconds);
  return id;
}

size_t occurrences(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

bool dialogShown() {
  for (const char* title : {kChooserEn, kPinEn})
    if (x_session::xdotool(std::string("search --onlyvisible --name '^") + title + "$'").exitCode == 0) return true;
  return false;
}

// The server's dialogs on the session's display, in English; no script, so no scripted host.
class BrowserDesktop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing_support::setSignLogPath(root_.path().string() + "/")); }

  std::string file(const std::string& name) const { return session_.path(name); }

  // One RSA certificate with its key in the user's MY store (through a PKCS#12 file, as a
  // user imports one) and one on a SoftHSM2 token behind its PIN. The chooser lists the
  // stores before the PKCS#11 providers, so the token's certificate is the second row.
  void storeAndTokenCertificates() {
    const auto inStore = testing_support::makeCert(testing_support::KeyKind::Rsa, certSpec("5A01", "Store Signer"));
    inStore.writeFiles(root_.path(), "store");
    runOk("openssl pkcs12 -export -inkey " + file("store.key.pem") + " -in " + file("store.pem") +
          " -passout pass:store-pw -out " + file("store.p12"));
    runOk(std::string(VELMO_CAPI_TOOL) + " register");
    runOk(std::string(VELMO_CAPI_TOOL) + " import --password store-pw " + file("store.p12"));

    softHsm_.emplace();
    softHsm_->addToken("velmo");
    const auto onToken = testing_support::makeCert(testing_support::KeyKind::Rsa, certSpec("5A02", "Token Signer"));
    softHsm_->import("velmo", onToken, "01");
    onToken.writeFiles(root_.path(), "token");
    ASSERT_NO_FATAL_FAILURE(testing_support::setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\softhsm",
                                            "P11ImagePath", testing_support::softHsmModule()));
  }

  // Decodes a URL-safe Base64 value of the page into a file.
  std::string decodeToFile(std::string value, const std::string& name) {
    std::replace(value.begin(), value.end(), '-', '+');
    std::replace(value.begin(), value.end(), '_', '/');
    std::replace(value.begin(), value.end(), '~', '=');
    writeFile(file(name + ".b64"), value);
    runOk("openssl base64 -d -A -in " + file(name + ".b64") + " -out " + file(name));
    return file(name);
  }

  // err 0, a signature, and signCert is the certificate written as <signer>.der.
  void expectSignedBy(PageView& view, const std::string& signer) {
    EXPECT_EQ("0", view["err"]) << view["answer"] << view["status"];
    ASSERT_FALSE(view["signData"].empty()) << view["answer"] << view["status"];
    EXPECT_EQ(readFile(file(signer + ".der")), readFile(decodeToFile(view["signCert"], signer + ".signCert.der")))
        << "signCert is " << signer << "'s certificate";
  }

  std::string signingLog() const { return readFile(root_ / "velmo_local_sign_server_hxpr_server.txt"); }

  testing_support::PlatformRoot root_;
  ScopedEnv noScript_{"VELMO_DIALOG_SCRIPT", std::nullopt};
  ScopedEnv noTrayScript_{"VELMO_TRAY_SCRIPT", std::nullopt};
  ScopedEnv lang_{"LANG", "C.UTF-8"};
  ScopedEnv lcAll_{"LC_ALL", "C.UTF-8"};
  std::optional<testing_support::SoftHsmStore> softHsm_;
  BrowserSession session_{root_};
};

// The chooser: Down selects the token's row, Return presses OK; then the token's PIN.
void chooseTokenAndTypePin(const server_process::Process& server) {
  const std::string chooser = x_session::waitForWindow(kChooserEn, kFirstDialogSeconds);
  ASSERT_FALSE(chooser.empty()) << "no chooser\n" << server.stderrText();
  x_session::keys(chooser, "Down Return");
  const std::string pin = x_session::waitForWindow(kPinEn);
  ASSERT_FALSE(pin.empty()) << "no PIN dialog\n" << server.stderrText();
  typeAndEnter(pin, testing_support::kTokenUserPin);
  EXPECT_TRUE(x_session::windowGone(kPinEn));
}

// A text and an attached PKCS#7, each through the chooser and the PIN dialog on the desktop.
TEST_F(BrowserDesktop, PageSignsWithTheTokenCertificateChosenOnTheDesktop) {
  ASSERT_NO_FATAL_FAILURE(storeAndTokenCertificates());
  ASSERT_NO_FATAL_FAILURE(session_.start());
  DriveOptions o;
  o.grantedHosts = {kBankHost};
  o.buttons = {"sign", "p7sign"};
  o.waitMs = kCallMs;
  auto driver = session_.startDrive(o);
  {
    SCOPED_TRACE("Vyr_Sign");
    ASSERT_NO_FATAL_FAILURE(chooseTokenAndTypePin(session_.server()));
  }
  {
    SCOPED_TRACE("Vyr_P7_Sign");
    ASSERT_NO_FATAL_FAILURE(chooseTokenAndTypePin(session_.server()));
  }
  auto views = session_.finishDrive(std::move(driver));
  {
    SCOPED_TRACE("Vyr_Sign");
    ASSERT_NO_FATAL_FAILURE(expectSignedBy(views["sign"], "token"));
    writeFile(file("text.txt"), views["sign"]["text"]);
    runOk("openssl dgst -sha1 -verify " + file("token.pub.pem") + " -signature " +
          decodeToFile(views["sign"]["signData"], "raw.sig") + " " + file("text.txt"));
  }
  {
    SCOPED_TRACE("Vyr_P7_Sign");
    ASSERT_NO_FATAL_FAILURE(expectSignedBy(views["p7sign"], "token"));
    const std::string p7 = decodeToFile(views["p7sign"]["signData"], "p7.der");
    runOk("openssl cms -verify -inform DER -binary -noverify -in " + p7 + " -out " + file("content.out"));
    EXPECT_EQ(views["p7sign"]["text"], readFile(file("content.out")));
    // The signer in the PKCS#7 is the token's certificate too.
    runOk("openssl cms -verify -inform DER -binary -noverify -in " + p7 + " -signer " + file("p7.signer.pem") +
          " -out /dev/null");
    runOk("openssl x509 -in " + file("p7.signer.pem") + " -outform DER -out " + file("p7.signer.der"));
    EXPECT_EQ(readFile(file("token.der")), readFile(file("p7.signer.der")));
  }
  session_.server().stop();
}

// Another site, the loopback permission granted all the same: the server refuses its origin
// before any method runs, so no dialog is drawn while the page waits, nor after.
TEST_F(BrowserDesktop, OriginNotAllowedShowsNoDialogAndGetsNoSignature) {
  ASSERT_NO_FATAL_FAILURE(storeAndTokenCertificates());
  ASSERT_NO_FATAL_FAILURE(session_.start());
  DriveOptions o;
  o.host = kOtherHost;
  o.grantedHosts = {kOtherHost};
  o.buttons = {"sign"};
  std::map<std::string, PageView> views;
  std::atomic<bool> driven{false};
  std::thread drive([&] {
    views = session_.drive(o);
    driven = true;
  });
  bool dialogSeen = false;
  while (!driven) {
    dialogSeen = dialogSeen || dialogShown();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  drive.join();
  // A dialog opened late, after the refusal, would show within this time.
  dialogSeen = dialogSeen || x_session::waitFor(dialogShown, 4);
  EXPECT_FALSE(dialogSeen) << "a dialog for a refused origin";

  PageView& view = views["sign"];
  EXPECT_EQ("403", view["serverHttp"]);
  EXPECT_EQ(0u, view["status"].rfind("blocked", 0)) << view["status"];
  EXPECT_EQ("", view["signData"]);
  EXPECT_EQ("", view["answer"]);
  session_.server().stop();
  const std::string log = signingLog();
  EXPECT_NE(std::string::npos, log.find("forbidden: Host")) << log;
  EXPECT_NE(std::string::npos, log.find("Origin " + session_.origin(kOtherHost))) << log;
  EXPECT_EQ(std::string::npos, log.find("method=Vyr_Sign")) << "no method runs for a refused origin\n" << log;
}

// The software SKF token with one RSA certificate (so no chooser): a wrong PIN refused by the
// token brings the PIN dialog back, with the tries left, and the right one then signs.
TEST_F(BrowserDesktop, WrongPinOnTheDesktopAsksAgainAndTheRightOneSigns) {
  const auto onToken = testing_support::makeCert(testing_support::KeyKind::Rsa, certSpec("5B01", "SKF Signer"));
  onToken.writeFiles(root_.path(), "skf");
  writeFile(root_ / "token.conf", "[device dev1]\n[application dev1/app]\npin = 123456\nretries = 6\n"
                                  "[container dev1/app/rsa]\ntype = 1\nsign_cert = " + file("skf.der") +
                                      "\nsign_key = " + file("skf.key.pem") + "\n");
  const ScopedEnv config("VELMO_SOFT_SKF_CONFIG", file("token.conf"));
  const ScopedEnv callLog("VELMO_SOFT_SKF_CALLS", file("skf.calls"));
  ASSERT_NO_FATAL_FAILURE(testing_support::setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\SKF\\Provider\\soft", "SKFImagePath",
                                          VELMO_SOFT_SKF));
  ASSERT_NO_FATAL_FAILURE(session_.start());
  DriveOptions o;
  o.grantedHosts = {kBankHost};
  o.buttons = {"sign"};
  o.waitMs = kCallMs;
  auto driver = session_.startDrive(o);

  const std::string first = x_session::waitForWindow(kPinEn, kFirstDialogSeconds);
  ASSERT_FALSE(first.empty()) << "no PIN dialog\n" << session_.server().stderrText();
  typeAndEnter(first, "654321");
  const std::string again = waitForAnotherWindow(kPinEn, first);
  ASSERT_FALSE(again.empty()) << "no second PIN dialog after the wrong PIN\n" << session_.server().stderrText();
  typeAndEnter(again, "123456");
  EXPECT_TRUE(x_session::windowGone(kPinEn));

  auto views = session_.finishDrive(std::move(driver));
  ASSERT_NO_FATAL_FAILURE(expectSignedBy(views["sign"], "skf"));
  writeFile(file("text.txt"), views["sign"]["text"]);
  runOk("openssl dgst -sha1 -verify " + file("skf.pub.pem") + " -signature " +
        decodeToFile(views["sign"]["signData"], "raw.sig") + " " + file("text.txt"));
  session_.server().stop();
  // The token itself judged more than one PIN (the wrong one among them) before its only
  // signature.
  const std::string calls = readFile(file("skf.calls"));
  EXPECT_GE(occurrences(calls, "SKF_VerifyPIN"), 2u) << calls;
  EXPECT_EQ(1u, occurrences(calls, "SKF_RSASignData")) << calls;
}

}  // namespace
