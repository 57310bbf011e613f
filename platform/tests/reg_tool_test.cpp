// The admin command velmo_reg end to end: what the README's set-up steps do with it.
#include <gtest/gtest.h>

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
