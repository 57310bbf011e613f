// The COM road as a page script meets it: script values reach the control as a browser's
// script engine converts them for IDispatch, and a refused Invoke is a script exception.
#include <gtest/gtest.h>

#include <string>

#include "page_fixture.h"
#include "support/test_support.h"

namespace page_test {
namespace {

using plugin_host::Road;

class ComRoad : public PageScripts {
 protected:
  // The script's completion value, or its exception prefixed with "threw ".
  std::string eval(const std::string& script, const char* url = kPageUrl) {
    std::string error;
    auto page = plugin(Road::Com).open({url, "velmo page test"}, error);
    if (!page) return "no page: " + error;
    const auto outcome = page->run({{"page.js", script}});
    return outcome.ok ? outcome.value : "threw " + outcome.error;
  }
};

struct EvalCase {
  const char* why;
  const char* script;
  const char* result;
};

TEST_F(ComRoad, ValuesAndFailuresAsAScriptEngineHasThem) {
  const EvalCase kCases[] = {
      {"a text result", "plugin.Vyr_GetVersion()", "3.0.25"},
      {"names match without regard to case, as GetIDsOfNames does", "plugin.vyr_getVERSION()", "3.0.25"},
      {"a number result", "typeof plugin.Vyr_SetAlgType(1)", "number"},
      {"an integral number goes as VT_I4", "plugin.Vyr_SetAlgType(6)", "-2035"},
      {"a fraction goes as VT_R8 and is rounded half to even", "plugin.Vyr_SetAlgType(1.5) + ',' + "
       "plugin.Vyr_CreateHashData('abc').length", "0,24"},
      {"a number beyond 32 bits goes as VT_R8 and overflows", "plugin.Vyr_SetAlgType(2147483648)",
       "threw Error: Vyr_SetAlgType: Overflow (0x8002000A), argument 1"},
      {"NaN goes as VT_R8 and is refused", "plugin.Vyr_SetAlgType(NaN)",
       "threw Error: Vyr_SetAlgType: Overflow (0x8002000A), argument 1"},
      {"a numeric text goes as VT_BSTR and converts", "plugin.Vyr_SetAlgType(' 4 ')", "0"},
      {"true goes as VT_BOOL (-1)", "plugin.Vyr_SetAlgType(true)", "-2035"},
      {"null goes as VT_NULL, which no parameter takes", "plugin.Vyr_Sign(null)",
       "threw Error: Vyr_Sign: Type mismatch (0x80020005), argument 1"},
      {"undefined goes as VT_EMPTY: an empty message", "plugin.Vyr_Sign(undefined) + ',' + plugin.Vyr_GetLastError()",
       "0,1009"},
      {"an object is refused before the call", "plugin.Vyr_Sign({})",
       "threw Error: Vyr_Sign: Type mismatch (0x80020005), argument 1"},
      {"a missing argument", "plugin.Vyr_Sign()",
       "threw Error: Vyr_Sign: Wrong number of arguments or invalid property assignment (0x8002000E)"},
      {"an extra argument", "plugin.Vyr_GetVersion(1, 2)",
       "threw Error: Vyr_GetVersion: Wrong number of arguments or invalid property assignment (0x8002000E)"},
      {"an unknown name is undefined", "typeof plugin.Vyr_NoSuchMethod", "undefined"},
      {"the in operator asks GetIDsOfNames", "('Vyr_InitEx' in plugin) + ',' + ('Vyr_Nothing' in plugin)",
       "true,false"},
      {"a null text result", "plugin.Vyr_GetSignData()", "null"},
      {"non-ASCII text both ways", "plugin.Vyr_CreateHashData('中文') === plugin.Vyr_CreateHashData('\\u4e2d\\u6587')",
       "true"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.result, eval(c.script));
    EXPECT_EQ("", plugin(Road::Com).leftovers());
  }
}

TEST_F(ComRoad, ThePageOriginComesFromTheSite) {
  EXPECT_EQ("3.0.25", eval("plugin.Vyr_GetVersion()"));
  EXPECT_EQ("-4010", eval("plugin.Vyr_GetVersion()", "https://evil.example/page.html"));
}

TEST_F(ComRoad, TheCommandRunsPageScriptsOnTheChosenRoad) {
  testing_support::writeFile(root_ / "first.js", "var greeting = 'version ';\n");
  testing_support::writeFile(root_ / "second.js", "print(greeting + plugin.Vyr_GetVersion());\n");
  const std::string command = std::string(VELMO_PLUGIN_PAGE) + " --road com --url " + kPageUrl + " " +
                              VELMO_PLUGIN_LIBRARY + " " + path("first.js") + " " + path("second.js") + " 2>&1";
  const auto ran = testing_support::runCommand(command);
  EXPECT_EQ(0, ran.exitCode) << ran.output;
  EXPECT_EQ("version 3.0.25\n", ran.output);
  const auto refused = testing_support::runCommand(std::string(VELMO_PLUGIN_PAGE) + " --road activex " +
                                                   VELMO_PLUGIN_LIBRARY + " " + path("first.js") + " 2>&1");
  EXPECT_EQ(2, refused.exitCode) << refused.output;
}

}  // namespace
}  // namespace page_test
