// The server program itself on its real ports, judged by curl and a strict JSON parser: over
// plain HTTP without a credential, over HTTPS once the installation command has run.
#include <gtest/gtest.h>

#include <string>

#include "server_process.h"
#include "support/pkcs11_fixture.h"
#include "support/test_support.h"

namespace {

using testing_support::runCommand;

const std::string kVersion = R"({"version":"3.0.26","err":"0"})";
const std::string kPost = "--data-binary 'method=Vyr_GetVersion&' ";

std::string headWithOrigin(const std::string& allowOrigin) {
  return "HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=UTF-8\r\n"
         "Cache-Control:no-cache, must-revalidate\r\nConnection:close\r\n" +
         allowOrigin + "Content-Length:30\r\n\r\n";
}

std::string bodyOf(const std::string& response) {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

void expectJson(const testing_support::TempDir& dir, const std::string& body) {
  testing_support::writeFile(dir / "body.json", body);
  const auto r = runCommand("python3 -m json.tool " + (dir / "body.json").string() + " >/dev/null");
  EXPECT_EQ(0, r.exitCode) << body << "\n" << r.output;
}

// Checks a server that has no allowed origins (HTTP) or https://bank.example (HTTPS).
void judge(const testing_support::TempDir& dir, const std::string& curl, const std::string& url, bool withOrigin) {
  const std::string body = runCommand(curl + kPost + url).output;
  EXPECT_EQ(kVersion, body);
  expectJson(dir, body);

  std::string r = runCommand(curl + "-i " + kPost + url).output;
  EXPECT_EQ(headWithOrigin("Access-Control-Allow-Origin:*\r\n") + kVersion, r);

  r = runCommand(curl + "-i -H 'Origin: https://evil.example' " + kPost + url).output;
  EXPECT_EQ(0u, r.find("HTTP/1.1 403 Forbidden\r\n")) << r;
  EXPECT_EQ(std::string::npos, r.find("Access-Control")) << r;
  EXPECT_EQ(R"({"err":"403"})", bodyOf(r));
  expectJson(dir, bodyOf(r));

  r = runCommand(curl + "-i -H 'Host: attacker.example' " + kPost + url).output;
  EXPECT_EQ(0u, r.find("HTTP/1.1 403 Forbidden\r\n")) << r;
  EXPECT_EQ(std::string::npos, r.find("Access-Control")) << r;
  expectJson(dir, bodyOf(r));

  if (withOrigin) {
    r = runCommand(curl + "-i -H 'Origin: https://bank.example' " + kPost + url).output;
    EXPECT_EQ(headWithOrigin("Access-Control-Allow-Origin:https://bank.example\r\nVary:Origin\r\n") + kVersion, r);
    expectJson(dir, bodyOf(r));
  }
  // Still serving after the refusals.
  EXPECT_EQ(kVersion, runCommand(curl + kPost + url).output);
}

TEST(ServerProcess, HttpWithoutCredential) {
  testing_support::PlatformRoot root;
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  judge(root, "curl -sS --max-time 20 ", server.url("http"), false);
  server.stop();
}

TEST(ServerProcess, HttpsOnceInstalled) {
  testing_support::PlatformRoot root;
  const std::string ca = server_process::install(root, " --origin https://bank.example");
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  judge(root, "curl -sS --max-time 20 --cacert " + ca + " ", server.url("https"), true);
  // Plain HTTP is not served once the credential is there.
  EXPECT_NE(0, runCommand("curl -sS --max-time 10 " + kPost + server.url("http")).exitCode);
  server.stop();
}

}  // namespace

// At start the server once says its dialogs' language and names a registered token module
// that does not load; without the latter a token's certificates were simply absent.
TEST(ServerProcess, StartTellsTheDialogLanguageAndModulesThatDoNotLoad) {
  testing_support::PlatformRoot root;
  testing_support::setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\Gone", "P11ImagePath",
                                   (root / "no-such-module.so").string());
  testing_support::setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\SKF\\Provider\\Soft", "SKFImagePath",
                                   VELMO_SOFT_SKF);
  const testing_support::ScopedEnv traditional("LC_ALL", std::string("zh_TW.UTF-8"));
  const testing_support::ScopedEnv noDisplay("DISPLAY", std::nullopt);
  const testing_support::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  server.stop();
  const std::string told = server.stderrText();
  EXPECT_NE(std::string::npos, told.find("; dialogs in Traditional Chinese\n")) << told;
  const std::string gone = "the registered PKCS#11 module " + (root / "no-such-module.so").string() + " does not load";
  const size_t at = told.find(gone);
  EXPECT_NE(std::string::npos, at) << told;
  EXPECT_EQ(std::string::npos, told.find(gone, at + 1)) << "named more than once: " << told;
  EXPECT_EQ(std::string::npos, told.find("SKF module")) << "a module that loads is named: " << told;
}

// --help names every setting the server reads; the token modules' own variables and the
// provider keys were missing, so a token the server could not see gave no clue.
TEST(ServerProcess, HelpNamesWhatItReads) {
  const auto help = runCommand(std::string(VELMO_SERVER_PROGRAM) + " --help");
  EXPECT_EQ(0, help.exitCode);
  for (const char* setting : {"VELMO_PLATFORM_ROOT", "SignLogPath", "MaxRequestBytes",
                              "Cryptography\\PKCS11\\Provider\\<name> P11ImagePath",
                              "Cryptography\\SKF\\Provider\\<name> SKFImagePath", "SOFTHSM2_CONF",
                              "VELMO_SOFT_SKF_CONFIG", "LC_ALL, LC_MESSAGES, LANG", "DISPLAY"})
    EXPECT_NE(std::string::npos, help.output.find(setting)) << setting << " is not named:\n" << help.output;
}
