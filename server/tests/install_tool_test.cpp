// The installation command and the credential check against a machine hive that is damaged,
// refused or holds a credential that does not open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/server_threads.h"
#include "support/test_support.h"

namespace {

using testing_support::readFile;
using testing_support::runCommand;

const std::string kInstall = VELMO_SERVER_INSTALL;

std::filesystem::path machineHive(const testing_support::PlatformRoot& root) {
  return root / "registry" / "HKEY_LOCAL_MACHINE.reg";
}

void installFor(const testing_support::PlatformRoot& root) {
  const auto r = runCommand(kInstall + " --origin https://bank.example --root-out " + (root / "root.pem").string());
  ASSERT_EQ(0, r.exitCode) << r.output;
}

// Spoils the value's text line into one bad hex digit.
void spoilValue(const testing_support::PlatformRoot& root, const std::string& name) {
  std::string text = readFile(machineHive(root));
  const size_t at = text.find("\"" + name + "\"=\"");
  ASSERT_NE(std::string::npos, at);
  text.replace(at, text.find('\n', at) - at, "\"" + name + "\"=hex:0g");
  testing_support::writeFile(machineHive(root), text);
}

// Cuts the machine hive to its first length bytes.
void cutHive(const testing_support::PlatformRoot& root, size_t length) {
  testing_support::writeFile(machineHive(root), readFile(machineHive(root)).substr(0, length));
}

}  // namespace

// --add-origin said "no installation" on a damaged machine hive, and so did both commands on
// one cut inside its first lines (36 bytes: inside the header; 60 and 100: inside the notice
// after it), where a new installation then replaced the hive. Each names the file and the
// damage, and leaves the file as it was.
TEST(InstallTool, NamesADamagedMachineHive) {
  const struct {
    const char* why;
    void (*spoil)(const testing_support::PlatformRoot& root);
    const char* told;
  } cases[] = {
      {"a bad hex digit", [](const testing_support::PlatformRoot& root) { spoilValue(root, "InstallationId"); }, ": line "},
      {"cut inside the header", [](const testing_support::PlatformRoot& root) { cutHive(root, 36); }, ": it is cut off"},
      {"cut inside the notice", [](const testing_support::PlatformRoot& root) { cutHive(root, 60); }, ": it is cut off"},
      {"cut further inside the notice", [](const testing_support::PlatformRoot& root) { cutHive(root, 100); },
       ": it is cut off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing_support::PlatformRoot root;
    installFor(root);
    c.spoil(root);
    const std::string damaged = readFile(machineHive(root));
    for (const char* arguments : {" --add-origin https://late.example", " --origin https://late.example"}) {
      SCOPED_TRACE(arguments);
      const auto r = runCommand(kInstall + std::string(arguments));
      EXPECT_EQ(1, r.exitCode) << r.output;
      EXPECT_NE(std::string::npos, r.output.find("velmo_server_install: " + machineHive(root).string() + c.told))
          << r.output;
      EXPECT_EQ(std::string::npos, r.output.find("no installation")) << r.output;
    }
    EXPECT_EQ(damaged, readFile(machineHive(root)));
  }
}

TEST(InstallTool, RefusesADataFolderOfAnotherAccount) {
  testing_support::PlatformRoot root;
  installFor(root);
  const std::string before = readFile(machineHive(root));
  ASSERT_EQ(0, ::chown(root.path().c_str(), 65534, 65534));
  const auto r = runCommand(kInstall + " --add-origin https://late.example");
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("chown -R root " + root.path().string())) << r.output;
  EXPECT_EQ(before, readFile(machineHive(root)));
  ::chown(root.path().c_str(), 0, 0);
}

// A file another account left in a key container has a name of its choosing: the refusal
// names it escaped, so no control sequence of it reaches the terminal.
TEST(InstallTool, NamesAnotherAccountsFileEscaped) {
  testing_support::PlatformRoot root;
  installFor(root);
  const auto container = root / "csp/Microsoft Enhanced RSA and AES Cryptographic Provider/box";
  std::filesystem::create_directories(container);
  const auto planted = container / "x\x1b]0;TITLE\x07\xc2\x9by";
  testing_support::writeFile(planted, "");
  ASSERT_EQ(0, ::chown(planted.c_str(), 65534, 65534));
  const auto r = runCommand(kInstall + " --add-origin https://late.example");
  EXPECT_EQ(1, r.exitCode) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("/box/x\\x1B]0;TITLE\\x07\\xC2\\x9By: ")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find_first_of("\x1b\x07")) << r.output;
  EXPECT_EQ(std::string::npos, r.output.find("\xc2\x9b")) << r.output;
}

// Why the server would serve plain HTTP, one reason per way the credential fails.
TEST(InstallTool, TheCredentialCheckSaysWhyItFails) {
  const struct {
    const char* why;
    void (*spoil)(const testing_support::PlatformRoot& root);
    const char* told;
  } cases[] = {
      {"installed", [](const testing_support::PlatformRoot&) {}, ""},
      {"damaged machine hive", [](const testing_support::PlatformRoot& root) { spoilValue(root, "AllowedOrigins"); },
       "HKEY_LOCAL_MACHINE.reg: line "},
      {"machine hive cut inside its header", [](const testing_support::PlatformRoot& root) { cutHive(root, 36); },
       "HKEY_LOCAL_MACHINE.reg: it is cut off"},
      {"no credential",
       [](const testing_support::PlatformRoot&) {
         testing_support::setMachineValue("SOFTWARE\\VELMO_II\\LocalSignServer", "TlsCredential", "");
       },
       "holds no TLS credential"},
      {"not Base64 of a PKCS#12",
       [](const testing_support::PlatformRoot&) {
         testing_support::setMachineValue("SOFTWARE\\VELMO_II\\LocalSignServer", "TlsCredential", "bm90IGEgcDEy");
       },
       "is not a PKCS#12"},
      {"wrong password",
       [](const testing_support::PlatformRoot&) {
         testing_support::setMachineValue("SOFTWARE\\VELMO_II\\LocalSignServer", "TlsCredentialPassword", "wrong");
       },
       "does not open with its password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing_support::PlatformRoot root;
    installFor(root);
    c.spoil(root);
    const std::string why = WhyNotHttps();
    if (*c.told == '\0') {
      EXPECT_EQ("", why);
      EXPECT_EQ(1, IsServerCertValid());
      continue;
    }
    EXPECT_NE(std::string::npos, why.find(c.told)) << why;
    EXPECT_EQ(0, IsServerCertValid());
  }
  testing_support::PlatformRoot empty;
  EXPECT_NE(std::string::npos, WhyNotHttps().find("there is no installation")) << WhyNotHttps();
}
