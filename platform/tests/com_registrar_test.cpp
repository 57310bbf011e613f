#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com_registrar.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "support/test_support.h"

using platform::com::KeyFlag;
using platform::com::ScriptKey;
using testing_support::PlatformRoot;

namespace {

bool keyExists(HKEY root, const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::u16string stringValue(HKEY root, const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
  char16_t data[512] = {};
  DWORD size = sizeof data - 2;
  DWORD type = 0;
  const LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return u"<no value>";
  return data;
}

const std::vector<ScriptKey> kScript = {
    {HKEY_CLASSES_ROOT, u"Parent", KeyFlag::NoRemove, {}},
    {HKEY_CLASSES_ROOT, u"Parent\\Plain", KeyFlag::None, {{u"", u"at %MODULE%"}}},
    {HKEY_CLASSES_ROOT, u"Parent\\Forced", KeyFlag::ForceRemove, {{u"Path", u"%MODULE%"}}},
    {HKEY_CLASSES_ROOT, u"Parent\\Forced\\Child", KeyFlag::None, {}},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\%NAME%", KeyFlag::None, {{u"Kind", u"x"}}},
};
const platform::com::Replacements kReplacements = {{u"%MODULE%", u"/opt/lib/x.so"}, {u"%NAME%", u"Named"}};

TEST(Registrar, RegistersReplacingNamesAndForceRemoveStartsClean) {
  PlatformRoot root;
  // Left-overs below a ForceRemove key go; those below a plain key stay.
  ASSERT_EQ(ERROR_SUCCESS, platform::com::registerScript(
                               std::vector<ScriptKey>{{HKEY_CLASSES_ROOT, u"Parent\\Forced\\Stale", KeyFlag::None, {}},
                                                      {HKEY_CLASSES_ROOT, u"Parent\\Plain\\Kept", KeyFlag::None, {}}},
                               {}));
  ASSERT_EQ(ERROR_SUCCESS, platform::com::registerScript(kScript, kReplacements));
  EXPECT_EQ(u"at /opt/lib/x.so", stringValue(HKEY_CLASSES_ROOT, u"Parent\\Plain", nullptr));
  EXPECT_EQ(u"/opt/lib/x.so", stringValue(HKEY_CLASSES_ROOT, u"Parent\\Forced", u"Path"));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, u"Parent\\Forced\\Stale"));
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, u"Parent\\Forced\\Child"));
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, u"Parent\\Plain\\Kept"));
  EXPECT_EQ(u"x", stringValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Named", u"Kind"));
  // The class view's writes land in the machine's classes.
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Parent\\Plain"));
}

TEST(Registrar, UnregisteringLeavesOnlyNoRemoveKeys) {
  PlatformRoot root;
  ASSERT_EQ(ERROR_SUCCESS, platform::com::registerScript(kScript, kReplacements));
  ASSERT_EQ(ERROR_SUCCESS, platform::com::unregisterScript(kScript, kReplacements));
  EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, u"Parent"));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, u"Parent\\Plain"));
  EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, u"Parent\\Forced"));
  EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vendor\\Named"));
  // Twice is no error: what is gone stays gone.
  EXPECT_EQ(ERROR_SUCCESS, platform::com::unregisterScript(kScript, kReplacements));
}

TEST(Registry, ClassViewReadsTheUsersClassesFirst) {
  PlatformRoot root;
  testing_support::setRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Shared", "v", "machine", KEY_WOW64_64KEY);
  EXPECT_EQ(u"machine", stringValue(HKEY_CLASSES_ROOT, u"Shared", u"v"));
  testing_support::setRegistryString(HKEY_CURRENT_USER, "SOFTWARE\\Classes\\Shared", "v", "user");
  EXPECT_EQ(u"user", stringValue(HKEY_CLASSES_ROOT, u"Shared", u"v"));
  // Both views share the machine's classes.
  EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Shared"));
  EXPECT_EQ(0u, platform::registry::openHandleCount());
}

TEST(Registry, DeleteTreeTakesEverythingBelow) {
  PlatformRoot root;
  testing_support::setRegistryString(HKEY_CURRENT_USER, "SOFTWARE\\T\\a\\b\\c", "v", "1");
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_CURRENT_USER, u"SOFTWARE\\T\\a"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, u"SOFTWARE\\T\\a"));
  EXPECT_FALSE(keyExists(HKEY_CURRENT_USER, u"SOFTWARE\\T\\a"));
  EXPECT_TRUE(keyExists(HKEY_CURRENT_USER, u"SOFTWARE\\T"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteTreeW(HKEY_CURRENT_USER, u"SOFTWARE\\T\\a"));
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, RegDeleteTreeW(HKEY_CURRENT_USER, nullptr));
}

}  // namespace
