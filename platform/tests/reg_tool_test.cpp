// The admin command velmo_reg end to end: what the README's set-up steps do with it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

using testing_support::PlatformRoot;
using testing_support::runCommand;
using testing_support::runOk;

namespace {

const std::string kTool = std::string(VELMO_REG_TOOL) + " ";
// Quoted registry paths for the shell.
std::string quoted(const std::string& path) { return "'" + path + "'"; }
const std::string kProviders = "HKLM\\SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider";
const std::string kModule = kProviders + "\\MyToken";

struct DeleteCase {
  const char* why;
  std::string arguments;
  int exitCode;
  const char* keysAfter;  // what "keys" of the provider list prints afterwards
};

}  // namespace

// A registered module with a value and a subkey of its own beside another module; each row
// deletes something.
TEST(RegTool, DeletesValuesAndKeys) {
  const DeleteCase cases[] = {
      {"a value goes, its key stays", "delete " + quoted(kModule) + " P11ImagePath", 0, "MyToken\nOther\n"},
      {"a key goes with the keys below it", "delete " + quoted(kModule), 0, "Other\n"},
      {"a missing value is an error", "delete " + quoted(kModule) + " NoSuchValue", 1, "MyToken\nOther\n"},
      {"a missing key is an error", "delete " + quoted(kModule + "\\NoSuchKey"), 1, "MyToken\nOther\n"},
      {"a hive's root is never deleted", "delete HKLM", 2, "MyToken\nOther\n"},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.why);
    PlatformRoot root;
    runOk(kTool + "set " + quoted(kModule) + " P11ImagePath sz /usr/lib/softhsm/libsofthsm2.so");
    runOk(kTool + "set " + quoted(kModule + "\\Slot0") + " Label sz token");
    runOk(kTool + "set " + quoted(kProviders + "\\Other") + " P11ImagePath sz /x.so");
    const auto result = runCommand(kTool + c.arguments);
    EXPECT_EQ(c.exitCode, result.exitCode) << result.output;
    EXPECT_EQ(c.keysAfter, runOk(kTool + "keys " + quoted(kProviders)));
  }
}

TEST(RegTool, AMissingKeyOrValueIsNamedAsSuch) {
  PlatformRoot root;
  const auto keys = runCommand(kTool + "keys " + quoted(kProviders));
  EXPECT_EQ(1, keys.exitCode);
  EXPECT_NE(std::string::npos, keys.output.find("no such key or value")) << keys.output;
  runOk(kTool + "set " + quoted(kModule) + " P11ImagePath sz /m.so");
  const auto value = runCommand(kTool + "get " + quoted(kModule) + " SKFImagePath");
  EXPECT_EQ(1, value.exitCode);
  EXPECT_NE(std::string::npos, value.output.find("no such key or value")) << value.output;
}

TEST(RegTool, HelpSaysWhereTheRegistryIs) {
  const auto help = runCommand(kTool + "--help");
  EXPECT_EQ(0, help.exitCode);
  EXPECT_NE(std::string::npos, help.output.find("$VELMO_PLATFORM_ROOT")) << help.output;
  EXPECT_NE(std::string::npos, help.output.find("32-bit view")) << help.output;
}

namespace {

const std::string kValueKey = "HKCU\\SOFTWARE\\VELMO_II\\Log";

std::string hiveOf(const PlatformRoot& root) { return testing_support::readFile(root / "registry/HKEY_CURRENT_USER.reg"); }

}  // namespace

// The command refuses, naming the path and the command that mends it, and writes nothing.
TEST(RegTool, RefusesADataFolderAnotherAccountCouldHaveFilled) {
  const struct {
    const char* why;
    const char* below;  // "" for the data folder itself
    uid_t owner;
    mode_t mode;
    const char* told;
  } cases[] = {
      {"the data folder is another account's", "", 65534, 0700, "chown -R root "},
      {"every account may write registry/", "registry", 0, 0777, "chmod 700 "},
      {"the group may write the hive", "registry/HKEY_CURRENT_USER.reg", 0, 0620, "chmod 600 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PlatformRoot root;
    runOk(kTool + "set " + quoted(kValueKey) + " SignLogPath sz /a/");
    const std::string before = hiveOf(root);
    const auto spoiled = std::string(c.below).empty() ? root.path() : root / c.below;
    ASSERT_EQ(0, ::chown(spoiled.c_str(), c.owner, c.owner));
    ASSERT_EQ(0, ::chmod(spoiled.c_str(), c.mode));
    for (const std::string& command : {"get " + quoted(kValueKey) + " SignLogPath", "set " + quoted(kValueKey) + " SignLogPath sz /b/"}) {
      const auto result = runCommand(kTool + command);
      EXPECT_EQ(1, result.exitCode) << result.output;
      EXPECT_NE(std::string::npos, result.output.find("velmo_reg: " + spoiled.string() + ": ")) << result.output;
      EXPECT_NE(std::string::npos, result.output.find(c.told + spoiled.string())) << result.output;
      EXPECT_EQ(std::string::npos, result.output.find("/a/")) << result.output;
    }
    EXPECT_EQ(before, hiveOf(root));
    ::chown(spoiled.c_str(), 0, 0);
  }
}

// A file another account left in a key container has a name of its choosing: the refusal
// names it escaped, so no control sequence of it reaches the terminal.
TEST(RegTool, NamesAnotherAccountsFileEscaped) {
  PlatformRoot root;
  runOk(kTool + "set " + quoted(kValueKey) + " SignLogPath sz /a/");
  const auto container = root / "csp/Microsoft Enhanced RSA and AES Cryptographic Provider/box";
  std::filesystem::create_directories(container);
  ASSERT_EQ(0, ::chmod((root / "csp").c_str(), 0700));
  const auto planted = container / "x\x1b[2J\xc2\x9b\r\ny";
  testing_support::writeFile(planted, "");
  ASSERT_EQ(0, ::chown(planted.c_str(), 65534, 65534));
  const auto result = runCommand(kTool + "get " + quoted(kValueKey) + " SignLogPath");
  EXPECT_EQ(1, result.exitCode) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("/box/x\\x1B[2J\\xC2\\x9B\\r\\ny: ")) << result.output;
  EXPECT_EQ(std::string::npos, result.output.find_first_of("\x1b\r")) << result.output;
  EXPECT_EQ(std::string::npos, result.output.find("\xc2\x9b")) << result.output;
}

// A damaged hive read as an empty registry, and so did one cut inside its first lines (36
// bytes: inside the header; 60 and 100: inside the notice after it), which the next set
// replaced with a fresh hive. The command names the file as cut off and leaves it as it is.
TEST(RegTool, NamesADamagedHiveAndLeavesItAsItIs) {
  PlatformRoot root;
  runOk(kTool + "set " + quoted(kValueKey) + " SignLogPath sz /a/");
  runOk(kTool + "set " + quoted(kModule) + " P11ImagePath sz /m.so");
  const std::string whole = hiveOf(root);
  for (const size_t length : {size_t{36}, size_t{60}, size_t{100}, whole.find("/a/")}) {
    SCOPED_TRACE("the first " + std::to_string(length) + " bytes");
    const std::string cut = whole.substr(0, length);
    testing_support::writeFile(root / "registry/HKEY_CURRENT_USER.reg", cut);
    for (const std::string& command : {"get " + quoted(kValueKey) + " SignLogPath", "set " + quoted(kValueKey) + " Other sz x"}) {
      const auto result = runCommand(kTool + command);
      EXPECT_EQ(1, result.exitCode) << result.output;
      EXPECT_NE(std::string::npos, result.output.find((root / "registry/HKEY_CURRENT_USER.reg").string() + ": it is cut off"))
          << result.output;
      EXPECT_EQ(std::string::npos, result.output.find("no such key or value")) << result.output;
    }
    EXPECT_EQ(cut, hiveOf(root));
  }
}

// Killed writers left their copies of the hive behind, each a whole copy of its values. A copy
// that a writer killed before its rename left goes with the next write.
TEST(RegTool, AKilledWritersCopyDoesNotOutliveTheNextWrite) {
  PlatformRoot root;
  runOk(kTool + "set " + quoted(kValueKey) + " SignLogPath sz /a/");
  const std::string killAtRename = "strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 "
                                   "-e inject=rename,renameat,renameat2:signal=KILL ";
  for (int i = 0; i < 3; ++i) {
    const auto killed = runCommand(killAtRename + kTool + "set " + quoted(kValueKey) + " Secret sz s" + std::to_string(i));
    EXPECT_NE(0, killed.exitCode) << killed.output;
  }
  const auto copies = [&] {
    return runCommand("ls -A " + (root / "registry").string() + " | grep -c '^HKEY_CURRENT_USER\\.reg.'").output;
  };
  ASSERT_NE("0\n", copies()) << "the fixture did not kill the writers where they leave their copies";
  runOk(kTool + "set " + quoted(kValueKey) + " SignLogPath sz /b/");
  EXPECT_EQ("0\n", copies());
  EXPECT_EQ("/b/\n", runOk(kTool + "get " + quoted(kValueKey) + " SignLogPath"));
  EXPECT_NE(0, runCommand(kTool + "get " + quoted(kValueKey) + " Secret").exitCode);
}

// A full disk read as "error 5" (access denied). In a small tmpfs of its own the command names
// the hive and the full disk, and the hive keeps what it held.
TEST(RegTool, AFullDiskIsNamedWithTheHive) {
  PlatformRoot root;
  const std::string folder = root.path().string();
  const std::string script =
      "set -e; mount -t tmpfs -o size=64k,mode=0700 velmo-full " + folder + "; " +
      kTool + "set " + quoted(kValueKey) + " SignLogPath sz /a/; "
      "dd if=/dev/zero of=" + folder + "/filler bs=4k count=64 2>/dev/null || true; " +
      kTool + "set " + quoted(kValueKey) + " Big binary " + std::string(8192, 'a') + " && exit 9 || echo exit=$?; " +
      kTool + "get " + quoted(kValueKey) + " SignLogPath; "
      "ls -A " + folder + "/registry";
  const testing_support::TempDir scripts;
  testing_support::writeFile(scripts / "full-disk.sh", script);
  const auto result = runCommand("unshare -m --propagation private sh " + (scripts / "full-disk.sh").string() + " 2>&1");
  EXPECT_EQ(0, result.exitCode) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("velmo_reg: RegSetValueExW failed: " + folder +
                                                  "/registry/HKEY_CURRENT_USER.reg: the disk is full"))
      << result.output;
  EXPECT_NE(std::string::npos, result.output.find("exit=1\n/a/\nHKEY_CURRENT_USER.lock\nHKEY_CURRENT_USER.reg\n"))
      << result.output;
}
