// DllRegisterServer and DllUnregisterServer against a fresh registry: the dump of the
// machine's hive holds exactly the keys of the module and class scripts and the type
// library, and after unregistration only the parents that are never removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "com_host.h"
#include "plugin_test_support.h"

using testing_com::LoadedServer;
using testing_support::PlatformRoot;

namespace {

// The machine hive's keys, without the comment lines the registry writes after the header
// and at the end (they mark a whole file).
std::string machineHive(const PlatformRoot& root) {
  const std::string text = testing_support::readFile(root.path() / "registry" / "HKEY_LOCAL_MACHINE.reg");
  std::string keys;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    if (text[at] != ';') keys += text.substr(at, end - at);
    at = end;
  }
  return keys;
}

std::string escapedPath(std::string path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string replaced(std::string text, const std::string& name, const std::string& value) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
    text.replace(at, name.size(), value);
  return text;
}

// Scripts 101 and 102 and the type library's keys, key by key, as the registry file writes them.
constexpr char kRegistered[] = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE]

[HKEY_LOCAL_MACHINE\SOFTWARE]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\AppID]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\AppID\ptq_acx_v3.DLL]
"AppID"="{7F3A0B58-E6C1-4B27-9D40-58C2E1A76B03}"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\AppID\{7F3A0B58-E6C1-4B27-9D40-58C2E1A76B03}]
@="ptq_acx_v3"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{5B3E91D2-7A40-4C6F-9E18-2D07C4A8F631}]
@="PtqAcxCtrl Class"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{5B3E91D2-7A40-4C6F-9E18-2D07C4A8F631}\InprocServer32]
@="<MODULE>"
"ThreadingModel"="Apartment"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{5B3E91D2-7A40-4C6F-9E18-2D07C4A8F631}\ProgID]
@="ptq_acx_v3.PtqAcxCtrl.1"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{5B3E91D2-7A40-4C6F-9E18-2D07C4A8F631}\Programmable]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{5B3E91D2-7A40-4C6F-9E18-2D07C4A8F631}\TypeLib]
@="{2E94C7A0-5D13-4F8B-8C26-A1B37E0D5F92}"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID\{5B3E91D2-7A40-4C6F-9E18-2D07C4A8F631}\VersionIndependentProgID]
@="ptq_acx_v3.PtqAcxCtrl"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface\{C81D4E06-3B72-4A95-A7D3-60E5F2B9184C}]
@="IPtqAcxCtrl"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface\{C81D4E06-3B72-4A95-A7D3-60E5F2B9184C}\ProxyStubClsid32]
@="{00020424-0000-0000-C000-000000000046}"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface\{C81D4E06-3B72-4A95-A7D3-60E5F2B9184C}\TypeLib]
@="{2E94C7A0-5D13-4F8B-8C26-A1B37E0D5F92}"
"Version"="1.0"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\ptq_acx_v3.PtqAcxCtrl]
@="PtqAcxCtrl Class"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\ptq_acx_v3.PtqAcxCtrl\CLSID]
@="{5B3E91D2-7A40-4C6F-9E18-2D07C4A8F631}"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\ptq_acx_v3.PtqAcxCtrl\CurVer]
@="ptq_acx_v3.PtqAcxCtrl.1"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\ptq_acx_v3.PtqAcxCtrl.1]
@="PtqAcxCtrl Class"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\ptq_acx_v3.PtqAcxCtrl.1\CLSID]
@="{5B3E91D2-7A40-4C6F-9E18-2D07C4A8F631}"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{2E94C7A0-5D13-4F8B-8C26-A1B37E0D5F92}]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{2E94C7A0-5D13-4F8B-8C26-A1B37E0D5F92}\1.0]
@="ptq_acx_v3 1.0 类型库"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{2E94C7A0-5D13-4F8B-8C26-A1B37E0D5F92}\1.0\0]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{2E94C7A0-5D13-4F8B-8C26-A1B37E0D5F92}\1.0\0\win32]
@="<MODULE>"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{2E94C7A0-5D13-4F8B-8C26-A1B37E0D5F92}\1.0\FLAGS]
@="0"

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib\{2E94C7A0-5D13-4F8B-8C26-A1B37E0D5F92}\1.0\HELPDIR]
@="<FOLDER>"

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node]

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\MozillaPlugins]

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\MozillaPlugins\@velmo.local/hxprPlugin,version=3.0]
"Description"="hxpr 3.0 Plugin"
"Path"="<MODULE>"
"Vendor"="hxpr, Inc."

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\MozillaPlugins\@velmo.local/hxprPlugin,version=3.0\MimeTypes]

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\MozillaPlugins\@velmo.local/hxprPlugin,version=3.0\MimeTypes\application/hxpr-signer-plugin]
"Description"="hxprPlugin"

)";

// What unregistration leaves: the parents marked NoRemove.
constexpr char kUnregistered[] = R"(Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE]

[HKEY_LOCAL_MACHINE\SOFTWARE]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\AppID]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\CLSID]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\Interface]

[HKEY_LOCAL_MACHINE\SOFTWARE\Classes\TypeLib]

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node]

[HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\MozillaPlugins]

)";

TEST(PluginRegistration, DumpAfterRegisterAndUnregisterMatchesTheScripts) {
  PlatformRoot root;
  LoadedServer server(VELMO_PLUGIN_LIBRARY);
  ASSERT_TRUE(server.loaded());
  const auto module = std::filesystem::canonical(VELMO_PLUGIN_LIBRARY);
  const std::string expected = replaced(replaced(kRegistered, "<MODULE>", escapedPath(module.string())), "<FOLDER>",
                                        escapedPath(module.parent_path().string()));
  ASSERT_EQ(S_OK, server.registerServer());
  EXPECT_EQ(expected, machineHive(root));
  // A second registration changes nothing (ForceRemove keys are rewritten the same).
  ASSERT_EQ(S_OK, server.registerServer());
  EXPECT_EQ(expected, machineHive(root));

  ASSERT_EQ(S_OK, server.unregisterServer());
  EXPECT_EQ(kUnregistered, machineHive(root));
  ASSERT_EQ(S_OK, server.unregisterServer());
  EXPECT_EQ(kUnregistered, machineHive(root));
}

}  // namespace
