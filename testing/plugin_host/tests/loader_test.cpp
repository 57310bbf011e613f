// Loading a plug-in library, and the page command a person runs by hand.
#include <gtest/gtest.h>

#include <string>

#include "browser.h"
#include "plugin_library.h"
#include "support/test_support.h"

namespace plugin_host {
namespace {

using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::writeFile;

// Each case must make load return null and leave an error that begins with the case's text;
// libm.so.6 loads as a library yet has no NP_GetEntryPoints.
TEST(PluginLibrary, SaysWhyALibraryDoesNotLoad) {
  constexpr struct {
    const char* why;
    const char* path;
    const char* error;
  } kCases[] = {
      {"no such file", "/nonexistent/libplugin.so", "cannot load /nonexistent/libplugin.so"},
      {"a library without the entry points", "libm.so.6", "libm.so.6 lacks NP_GetEntryPoints"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::string error;
    EXPECT_EQ(nullptr, PluginLibrary::load(c.path, error));
    // find returning 0 means the error starts with the expected text; a match anywhere else, or
    // npos, fails.
    EXPECT_EQ(0u, error.find(c.error)) << error;
  }
}

TEST(PluginLibrary, InstancesLiveFromNewToDestroy) {
  std::string error;
  auto library = PluginLibrary::load(VELMO_FAKE_NP_PLUGIN, error);
  ASSERT_TRUE(library) << error;
  {
    auto first = PluginInstance::create(*library, {"https://a.example/", ""}, error);
    auto second = PluginInstance::create(*library, {"https://b.example/", ""}, error);
    ASSERT_TRUE(first && second) << error;
    NPObject* a = first->scriptableObject();
    NPObject* b = second->scriptableObject();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b) << "one scriptable object per instance";
    EXPECT_EQ(2u, a->referenceCount) << "the instance's own and the caller's";
    // Gives back the callers' references, after which each object stays live, held by its instance
    // alone.
    browserFunctions().releaseobject(a);
    browserFunctions().releaseobject(b);
    EXPECT_EQ(2u, liveObjects());
  }
  // The closing brace destroyed both instances while the library, declared outside the block,
  // still lived; no object and no allocator block may remain.
  EXPECT_EQ(0u, liveObjects()) << "NPP_Destroy released each instance's object";
  EXPECT_EQ(0u, liveBlocks());
}

struct CommandCase {
  const char* why;
  const char* script;  // empty: no script file
  const char* flags;
  int exitCode;
  const char* output;  // a part of standard output and error
};

TEST(PluginPageCommand, RunsAPageScriptAgainstAPlugin) {
  const CommandCase kCases[] = {
      {"prints what the page writes", "print(plugin.origin(), plugin.describe('中文'))",
       "--url https://bank.example/p.html", 0, "https://bank.example/p.html argc=1;String:6:中文\n"},
      {"a script exception is the page's failure", "plugin.fail('Bad Argument type!')", "", 1,
       "Error: Bad Argument type!"},
      {"a missing script", nullptr, "", 2, "cannot read"},
      {"an unknown flag", "1", "--port 1", 2, "usage: velmo_plugin_page"},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // The same path serves every case, so the file is removed first; otherwise a case without a
    // script would find the previous case's file.
    const auto script = dir / "page.js";
    std::filesystem::remove(script);
    if (c.script != nullptr) writeFile(script, c.script);
    // 2>&1 folds standard error into the captured output, which is where the expected text is
    // searched.
    const auto result = runCommand(std::string(VELMO_PLUGIN_PAGE) + " " + c.flags + " " +
                                   VELMO_FAKE_NP_PLUGIN + " " + script.string() + " 2>&1");
    EXPECT_EQ(c.exitCode, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find(c.output)) << result.output;
  }
  // The last case left page.js holding "1", so here only the unloadable plug-in path makes the
  // command exit with 2.
  const auto missing = runCommand(std::string(VELMO_PLUGIN_PAGE) + " /nonexistent.so " +
                                  (dir / "page.js").string() + " 2>&1");
  EXPECT_EQ(2, missing.exitCode) << missing.output;
}

}  // namespace
}  // namespace plugin_host
