// The server program with a data folder it must not trust, a damaged machine hive or a TLS
// credential that does not open: it says why, in its output and its signing log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "server_process.h"
#include "support/pkcs11_fixture.h"
#include "support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runCommand;

const std::string kProviderKey = "SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\Planted";

}  // namespace

// Another account that could write the data folder planted a machine hive naming its own
// PKCS#11 module, and the server loaded it at start. The server now refuses to start, names
// the path and the command that mends it, and loads nothing. A key container another account
// could have filled started the server without a word.
TEST(ServerDataFolder, RefusesAFolderAnotherAccountCouldHaveFilled) {
  const struct {
    const char* why;
    const char* below;  // "" for the data folder itself
    uid_t owner;
    mode_t mode;
    const char* told;
  } cases[] = {
      {"the data folder is another account's", "", 65534, 0700, "chown -R root "},
      {"every account may write registry/", "registry", 0, 0777, "chmod 700 "},
      {"the machine hive is another account's", "registry/HKEY_LOCAL_MACHINE.reg", 65534, 0644, "chown root "},
      {"every account may write a key container", "csp/Microsoft RSA/page", 0, 0777, "chmod 700 "},
      {"a key container is another account's", "csp/Velmo SM2 Cryptographic Service Provider/page", 65534, 0700,
       "chown -R root "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing_support::PlatformRoot root;
    testing_support::setMachineValue(kProviderKey, "P11ImagePath", VELMO_MARKER_MODULE);
    const auto marker = root / "loaded";
    const testing_support::ScopedEnv markerFile("VELMO_MARKER_FILE", marker.string());
    const auto spoiled = std::string(c.below).empty() ? root.path() : root / c.below;
    if (std::string(c.below).starts_with("csp/")) {
      for (auto folder = spoiled; folder != root.path(); folder = folder.parent_path()) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
      }
    }
    // A path with a blank is quoted for the shell in the command that mends it.
    const std::string word =
        spoiled.string().find(' ') == std::string::npos ? spoiled.string() : "'" + spoiled.string() + "'";
    ASSERT_EQ(0, ::chown(spoiled.c_str(), c.owner, c.owner));
    ASSERT_EQ(0, ::chmod(spoiled.c_str(), c.mode));
    // A server that starts anyway is ended after a while: the case then fails on its status.
    const auto run = runCommand("timeout -s KILL 60 " + std::string(VELMO_SERVER_PROGRAM) + " </dev/null 2>&1");
    EXPECT_EQ(1, run.exitCode) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("velmo_local_sign_server_hxpr: " + spoiled.string() + ": "))
        << run.output;
    EXPECT_NE(std::string::npos, run.output.find(c.told + word)) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("not started")) << run.output;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the planted module was loaded";
    ::chown(spoiled.c_str(), 0, 0);
  }
}

// A damaged machine hive or a credential that does not open made the server serve plain
// HTTP without a word. It says why, on standard error and in the signing log.
TEST(ServerDataFolder, SaysWhyItServesPlainHttp) {
  const struct {
    const char* why;
    void (*spoil)(const testing_support::PlatformRoot& root);
    const char* told;
  } cases[] = {
      {"no installation", [](const testing_support::PlatformRoot&) {}, "there is no installation"},
      {"a bad hex digit in the machine hive",
       [](const testing_support::PlatformRoot& root) {
         const auto hive = root / "registry" / "HKEY_LOCAL_MACHINE.reg";
         std::string text = readFile(hive);
         const size_t id = text.find("\"InstallationId\"=\"");
         text.replace(id, text.find('\n', id) - id, "\"InstallationId\"=hex:0g");
         testing_support::writeFile(hive, text);
       },
       "HKEY_LOCAL_MACHINE.reg: line "},
      {"a password that does not open the credential",
       [](const testing_support::PlatformRoot&) {
         testing_support::setMachineValue("SOFTWARE\\VELMO_II\\LocalSignServer", "TlsCredentialPassword", "wrong");
       },
       "does not open with its password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing_support::PlatformRoot root;
    std::filesystem::create_directory(root / "log");
    testing_support::setSignLogPath((root / "log").string() + "/");
    if (std::string(c.why) != "no installation") server_process::install(root);
    c.spoil(root);
    server_process::Process server(root);
    ASSERT_NE(0, server.port()) << server.stderrText();
    EXPECT_NE(std::string::npos, runCommand("curl -sS --max-time 20 --data-binary 'method=Vyr_GetVersion&' " +
                                            server.url("http")).output.find("\"err\":\"0\""));
    server.stop();
    const std::string told = server.stderrText();
    EXPECT_NE(std::string::npos, told.find("velmo_local_sign_server_hxpr: serving plain HTTP only: ")) << told;
    EXPECT_NE(std::string::npos, told.find(c.told)) << told;
    const std::string log = readFile(root / "log" / "velmo_local_sign_server_hxpr_server.txt");
    EXPECT_NE(std::string::npos, log.find("serving plain HTTP only:")) << log;
    EXPECT_NE(std::string::npos, log.find(c.told)) << log;
  }
}
