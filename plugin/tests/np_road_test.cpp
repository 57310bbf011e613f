// The scriptable object as a page's scripts see it through the browser: the arguments a
// script passes, as the methods receive them; the refusals and their exception texts; the
// member list; the page check; and, after every scenario, nothing of the plug-in left.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "np_page.h"
#include "platform/com.h"

using plugin_host::liveBlocks;

namespace plugin_test {
namespace {

struct PassedCase {
  const char* why;
  const char* argument;  // script expression
  int received;          // the number the method must have received
};

// Vyr_SetAlgType takes indexes 0-5 (SHA1, SHA256, MD5, SHA384, SHA512, SM3) and refuses any
// other; the digest that Vyr_CreateHashData then writes tells which index was set.
constexpr PassedCase kPassedNumbers[] = {
    {"a fraction is truncated, not rounded", "1.9", 1},
    {"a fraction above the indexes stays above them", "7.9", 7},
    {"a negative fraction truncates toward zero", "-0.5", 0},
    {"the leading digits of a text", "'2abc'", 2},
    {"leading digits beyond the indexes", "'12abc'", 12},
    {"blanks and a sign before the digits", "' \\t+3'", 3},
    {"a text without digits", "'abc'", 0},
    {"the empty text", "''", 0},
    {"true", "true", 1},
    {"false", "false", 0},
    {"a negative number", "-1", -1},
    {"NaN", "NaN", INT32_MIN},
    {"a double beyond 32 bits", "1e300", INT32_MIN},
    {"an infinity", "-Infinity", INT32_MIN},
    {"digits beyond 32 bits saturate", "'99999999999999999999'", INT32_MAX},
};

TEST_F(NpPage, NumbersReachTheMethodsAsTheBrowserConvertsThem) {
  openPage();
  const std::string probe = "; [plugin.Vyr_SetAlgType(%), plugin.Vyr_CreateHashData('abc')].join('|')";
  const auto run = [&](const std::string& argument) {
    std::string script = "plugin.Vyr_SetAlgType(4)" + probe;
    script.replace(script.find('%'), 1, argument);
    return eval(script);
  };
  for (const auto& c : kPassedNumbers) {
    SCOPED_TRACE(c.why);
    const std::string seen = run(c.argument);
    EXPECT_EQ(run(std::to_string(c.received)), seen);
    EXPECT_EQ(std::string::npos, seen.find("threw")) << seen;
    EXPECT_EQ(0u, liveBlocks());
  }
}

struct RefusedCase {
  const char* why;
  const char* call;
};

constexpr RefusedCase kRefused[] = {
    {"a number for a text", "plugin.Vyr_Sign(5)"},
    {"an explicit undefined for a text", "plugin.Vyr_SetLog(undefined, 1)"},
    {"an object for a text", "plugin.Vyr_Sign({})"},
    {"a bad third argument after two good ones", "plugin.Vyr_Verify('a', 'b', true)"},
    {"null for a number", "plugin.Vyr_P7_Sign('data', null)"},
    {"an explicit undefined for a number", "plugin.Vyr_P7_Sign('data', undefined)"},
    {"an object for a number", "plugin.Vyr_P7_Verify('a', 'b', {})"},
};

// Every refused argument raises "Bad Argument type!" before the method runs: the last error
// (which each of these methods would set) and the outputs stay as they were.
TEST_F(NpPage, RefusedArgumentsRaiseAndRunNothing) {
  openPage();
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ("0", eval("plugin.Vyr_Set_oriData_Type(0)"));
    EXPECT_EQ("threw Error: Bad Argument type!", eval(c.call));
    EXPECT_EQ("0|null", eval("plugin.Vyr_GetLastError() + '|' + plugin.Vyr_GetSignData()"));
    EXPECT_EQ(0u, liveBlocks());
  }
  // The same methods with null texts do run.
  EXPECT_EQ("0", eval("plugin.Vyr_SetLog(null, 1)"));
  EXPECT_NE("0", eval("plugin.Vyr_GetLastError()"));
}

TEST_F(NpPage, MissingArgumentsRunAsNone) {
  openPage();
  EXPECT_EQ("0|1009", eval("[plugin.Vyr_Sign(), plugin.Vyr_GetLastError()].join('|')"));
  EXPECT_EQ("3.0.25", eval("plugin.Vyr_GetVersion(1, 2)")) << "extra arguments are not looked at";
}

TEST_F(NpPage, OnlyTheExactNamesAreMethods) {
  openPage();
  const char* absent[] = {"vyr_getversion", "VYR_GETVERSION", "Vyr_Getversion", "Vyr_SetSignHash",
                          "Vyr_P7_GetB64OriData", "Vyr_InitEx"};
  for (const char* name : absent) {
    SCOPED_TRACE(name);
    EXPECT_EQ("false|undefined", eval(std::string("['") + name + "' in plugin, typeof plugin." + name + "].join('|')"));
    EXPECT_EQ("threw TypeError", eval(std::string("plugin.") + name + "()").substr(0, 15));
  }
  EXPECT_EQ("true|function", eval("['Vyr_GetVersion' in plugin, typeof plugin.Vyr_GetVersion].join('|')"));
}

// The registrations written down in their order, independently of the library's table.
const std::vector<std::string> kRegistered = {
    "Vyr_GetLastError", "Vyr_GetCspLastError", "Vyr_CreateHashData", "Vyr_P7_Sign", "Vyr_GetSignData",
    "Vyr_P7_GetOriData", "Vyr_P7_GetCert", "Vyr_SelectCertByDn", "Vyr_SelectCertBySn", "Vyr_Sign",
    "Vyr_CreatHash", "Vyr_GetSignCert", "Vyr_GetCertSubject", "Vyr_GetCertSubjectInfo", "Vyr_GetSerialNumber",
    "Vyr_GetVersion", "Vyr_SelectCertByCspProvider", "Vyr_SetAlgType", "Vyr_FileHashSign", "Vyr_P7_FileHashSign",
    "Vyr_SelectSM2CertBySn", "Vyr_SelectSM2CertByDn", "Vyr_SelectRSACertBySn", "Vyr_SelectRSACertByDn",
    "Vyr_P7_SM2_Sign", "Vyr_P7_RSA_Sign", "Vyr_SM2_Sign", "Vyr_RSA_Sign", "Vyr_Clean", "Vyr_Init",
    "Vyr_CreatHashEx", "Vyr_FileHashSignEx", "Vyr_P7_FileHashSignEx", "Vyr_SetLog", "Vyr_SetLog",
    "Vyr_FileSign", "Vyr_SelectKeyByName", "Vyr_P7_FileSign", "Vyr_SelectRSACertByRdn", "Vyr_SelectCertByRdn",
    "Vyr_SelectSM2CertByRdn", "Vyr_ListCSP", "Vyr_Sign_Hash", "Vyr_P7_Sign_Hash", "Vyr_Set_oriData_Type",
    "Vyr_P7_Verify", "Vyr_Verify"};

TEST_F(NpPage, EnumerationListsEachMethodOnceNewestFirst) {
  ASSERT_EQ(47u, kRegistered.size());
  std::string expected;
  for (auto it = kRegistered.rbegin(); it != kRegistered.rend(); ++it) {
    if (*it == "Vyr_SetLog" && expected.find("Vyr_SetLog") != std::string::npos) continue;
    expected += (expected.empty() ? "" : ",") + *it;
  }
  openPage();
  EXPECT_EQ(expected, eval("Object.getOwnPropertyNames(plugin).join(',')"));
  EXPECT_EQ("46", eval("Object.getOwnPropertyNames(plugin).length"));
}

struct OutOfMemoryCase {
  const char* why;
  size_t blocks;  // blocks the browser still hands out
  const char* call;
  const char* exception;
};

constexpr OutOfMemoryCase kOutOfMemory[] = {
    {"no copy of a text argument", 0, "plugin.Vyr_FileSign('abc')", "Memory Error!"},
    {"no copy of an empty text argument", 0, "plugin.Vyr_FileSign('')", "Memory Error!"},
    {"no wide form of a text argument", 1, "plugin.Vyr_FileSign('abc')", "Memory Error!"},
    {"the second text argument after the first was made", 2, "plugin.Vyr_Verify('a', 'b', 'c')", "Memory Error!"},
    {"no text for the result (the page's URL took the last block)", 1, "plugin.Vyr_GetVersion()", "Memory Error!"},
    {"no identifier list", 0, "Object.getOwnPropertyNames(plugin)", "Memory out!"},
};

// Whatever the call had made so far is freed; nothing of a refused call ran. (Data that a
// method reads as UTF-8, Vyr_Sign's message among them, takes no memory of the browser.)
TEST_F(NpPage, OutOfMemoryRaisesAndFreesWhatWasMade) {
  openPage();
  // A browser that cannot even name the page: the control refuses, as for a foreign page.
  plugin_host::limitAllocations(0);
  EXPECT_EQ("-4010", eval("plugin.Vyr_GetVersion()"));
  plugin_host::limitAllocations(std::nullopt);
  EXPECT_EQ(0u, liveBlocks());
  for (const auto& c : kOutOfMemory) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ("0", eval("plugin.Vyr_Set_oriData_Type(0)"));
    plugin_host::limitAllocations(c.blocks);
    EXPECT_EQ(std::string("threw Error: ") + c.exception, eval(c.call));
    plugin_host::limitAllocations(std::nullopt);
    EXPECT_EQ("0", eval("plugin.Vyr_GetLastError()"));
    EXPECT_EQ(0u, liveBlocks());
  }
}

struct PageCase {
  const char* why;
  const char* url;
  bool runs;
};

constexpr PageCase kPages[] = {
    {"the allowed page", kAllowedPageUrl, true},
    {"the allowed origin with its default port", "https://BANK.example:443/other", true},
    {"another origin", "https://evil.example/sign/page.html", false},
    {"the allowed host as a subdomain of another", "https://bank.example.evil.test/", false},
    {"a local file", "file:///home/user/page.html", false},
};

// The page is the window's location as the browser knows it; a foreign page gets the COM
// road's answer and nothing runs.
TEST_F(NpPage, OnlyPagesOnTheAllowListRunMethods) {
  for (const auto& c : kPages) {
    SCOPED_TRACE(c.why);
    openPage(c.url);
    if (c.runs) {
      EXPECT_EQ("3.0.25|0|1009", eval("[plugin.Vyr_GetVersion(), plugin.Vyr_Sign(), plugin.Vyr_GetLastError()].join('|')"));
    } else {
      EXPECT_EQ("-4010|-4010|-4010", eval("[plugin.Vyr_GetVersion(), plugin.Vyr_Sign(), plugin.Vyr_GetLastError()].join('|')"));
    }
    closePage();
    expectNothingLeft();
  }
}

// The object holds its control by a counted reference: once the browser released the object,
// the library may be unloaded.
TEST_F(NpPage, ReleasedObjectLetsTheLibraryUnload) {
  openPage();
  ASSERT_EQ("3.0.25", eval("plugin.Vyr_GetVersion()"));
  void* handle = dlopen(VELMO_PLUGIN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(nullptr, handle);
  auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(handle, "DllCanUnloadNow"));
  ASSERT_NE(nullptr, canUnload);
  EXPECT_EQ(S_FALSE, canUnload()) << "the page still holds the object";
  page_.reset();
  EXPECT_EQ(S_FALSE, canUnload()) << "the instance still holds the object";
  instance_.reset();
  EXPECT_EQ(S_OK, canUnload());
  dlclose(handle);
}

// The command a person tries the plug-in with runs a page script file on this road.
TEST_F(NpPage, PageCommandRunsAScriptAgainstThePlugin) {
  testing_support::writeFile(root_ / "page.js",
                             "print(plugin.Vyr_GetVersion());\n"
                             "print(Object.getOwnPropertyNames(plugin).length);\n"
                             "print(plugin.Vyr_Sign(), plugin.Vyr_GetLastError());\n");
  const auto quoted = [](const std::string& word) { return "'" + word + "'"; };
  const std::string command = quoted(VELMO_PLUGIN_PAGE) + " --url " + quoted(kAllowedPageUrl) + " " +
                              quoted(VELMO_PLUGIN_LIBRARY) + " " + quoted(path("page.js"));
  EXPECT_EQ("3.0.25\n46\n0 1009\n", testing_support::runOk(command));
}

}  // namespace
}  // namespace plugin_test
