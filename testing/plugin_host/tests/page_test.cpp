// The browser host against the tests' own plug-in: a page script's values reach the plug-in
// as a browser converts them and come back the same way, exceptions become script errors,
// and when the page closes nothing of the plug-in is left: no block of the browser's
// allocator and no object.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "browser.h"
#include "page.h"
#include "plugin_library.h"

namespace plugin_host {
namespace {

// Each test starts with one instance of the tests' plug-in whose scriptable object is bound in a
// fresh page under the name plugin; TearDown closes the page and requires every leftover counter
// to be zero.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    library_ = PluginLibrary::load(VELMO_FAKE_NP_PLUGIN, error);
    ASSERT_TRUE(library_) << error;
    instance_ = PluginInstance::create(*library_, {"https://bank.example/sign.html", "agent"}, error);
    ASSERT_TRUE(instance_) << error;
    page_ = std::make_unique<Page>();
    NPObject* object = instance_->scriptableObject();
    ASSERT_NE(nullptr, object);
    page_->bind("plugin", object, instance_->npp());
    // Gives back the reference scriptableObject returned; from here the object is held only by the
    // instance and the page, which is why a later test counts 2 plus any reference it asks for.
    browserFunctions().releaseobject(object);
  }

  // Closes the page as a browser does: the scripts' references, the instance, the library.
  void closePage() {
    // The page goes first, so the script's references are released while the instance and the
    // library whose code the objects run still exist; then the instance, then the library.
    page_.reset();
    instance_.reset();
    library_.reset();
  }

  void TearDown() override {
    // A test may already have called closePage; resetting unique_ptrs that are already empty does
    // nothing.
    closePage();
    EXPECT_EQ(0u, liveBlocks()) << "blocks of the browser's allocator left";
    EXPECT_EQ(0u, liveObjects()) << "objects left";
    EXPECT_EQ(0u, strayFrees());
    EXPECT_EQ(0u, strayReferences());
  }

  // The script's completion value, or its exception prefixed with "threw ".
  std::string eval(const std::string& script) {
    Page::Outcome outcome = page_->run(script);
    // The prefix keeps a thrown error from ever comparing equal to a normal completion value.
    return outcome.ok ? outcome.value : "threw " + outcome.error;
  }

  std::unique_ptr<PluginLibrary> library_;
  std::unique_ptr<PluginInstance> instance_;
  std::unique_ptr<Page> page_;
};

struct ConversionCase {
  const char* why;
  const char* argument;  // script expression
  const char* seen;      // what the plug-in received
};

constexpr ConversionCase kToPlugin[] = {
    {"an integral number is an Int32", "7", "argc=1;Int32:7"},
    {"a fraction stays a Double (the plug-in truncates, not the browser)", "7.9", "argc=1;Double:7.9"},
    {"the largest Int32", "2147483647", "argc=1;Int32:2147483647"},
    {"2^31 does not fit an Int32", "Math.pow(2, 31)", "argc=1;Double:2147483648"},
    {"the smallest Int32", "-2147483648", "argc=1;Int32:-2147483648"},
    {"below the smallest Int32", "-2147483649", "argc=1;Double:-2147483649"},
    {"NaN is a Double", "NaN", "argc=1;Double:nan"},
    {"an infinity is a Double", "-Infinity", "argc=1;Double:-inf"},
    {"1e300 is a Double", "1e300", "argc=1;Double:1e+300"},
    {"Chinese text as UTF-8 with its byte length", "'中文'", "argc=1;String:6:中文"},
    {"a character outside the BMP from an escape pair", "'\\uD83D\\uDE00'", "argc=1;String:4:😀"},
    {"a lone surrogate becomes U+FFFD", "'a\\uD800b'", "argc=1;String:5:a\xEF\xBF\xBD" "b"},
    {"the empty text", "''", "argc=1;String:0:"},
    {"a numeric text stays a text", "'12abc'", "argc=1;String:5:12abc"},
    {"null", "null", "argc=1;Null"},
    {"an explicit undefined is an argument of type Void", "undefined", "argc=1;Void"},
    {"true", "true", "argc=1;Bool:true"},
    {"false", "false", "argc=1;Bool:false"},
    {"a script object", "({})", "argc=1;Object"},
    {"the plug-in's own object goes back as itself", "plugin", "argc=1;Object:self"},
    {"a method read off it is a script function, not the object", "plugin.echo", "argc=1;Object"},
};

TEST_F(PageTest, ScriptValuesReachThePluginAsABrowserConvertsThem) {
  for (const auto& c : kToPlugin) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.seen, eval(std::string("plugin.describe(") + c.argument + ")"));
  }
  // Arguments are described in order after their count, and a call without arguments gives only
  // the count.
  EXPECT_EQ("argc=0", eval("plugin.describe()"));
  EXPECT_EQ("argc=3;Int32:1;String:1:a;Null", eval("plugin.describe(1, 'a', null)"));
}

struct ReturnCase {
  const char* why;
  const char* script;
  const char* value;  // typeof and value, as the script sees them
};

constexpr ReturnCase kToScript[] = {
    {"an Int32", "plugin.echo(7)", "number 7"},
    {"a Double", "plugin.echo(7.9)", "number 7.9"},
    {"NaN", "plugin.echo(NaN)", "number NaN"},
    {"a text with its UTF-16 length", "plugin.echo('中文')", "string 中文 2"},
    {"null", "plugin.echo(null)", "object null"},
    {"Void is undefined", "plugin.echo(undefined)", "undefined undefined"},
    {"a boolean", "plugin.echo(true)", "boolean true"},
    {"a text holding a zero byte keeps its length", "plugin.withZero()", "string a\\u0000b 3"},
    {"bytes that are not UTF-8 become U+FFFD", "plugin.badUtf8()", "string \xEF\xBF\xBD(x 3"},
    {"a property", "plugin.version", "string 1.0 3"},
    {"an object the plug-in made", "plugin.makeChild().name()", "string child 5"},
    {"the page's URL through window.location", "plugin.origin()",
     "string https://bank.example/sign.html 30"},
};

TEST_F(PageTest, PluginValuesReachTheScriptAsABrowserConvertsThem) {
  for (const auto& c : kToScript) {
    SCOPED_TRACE(c.why);
    const std::string script = "var v = " + std::string(c.script) +
                               "; var s = typeof v + ' ' + (typeof v === 'string' ? "
                               "JSON.stringify(v).slice(1, -1) + ' ' + v.length : String(v)); s";
    EXPECT_EQ(c.value, eval(script));
  }
}

// A plug-in call that fails without setting an exception text gets the generic message "Error
// calling method on NPObject."; member names match case-sensitively.
TEST_F(PageTest, ExceptionsBecomeScriptErrorsWithTheirText) {
  constexpr struct {
    const char* why;
    const char* script;
    const char* outcome;
  } kCases[] = {
      {"the plug-in's exception text", "plugin.fail('Bad Argument type!')", "threw Error: Bad Argument type!"},
      {"non-ASCII exception text", "plugin.fail('参数错误')", "threw Error: 参数错误"},
      {"a refused call without an exception", "plugin.refuse()", "threw Error: Error calling method on NPObject."},
      {"caught by the page", "try { plugin.fail('x'); } catch (e) { 'caught ' + e.message }", "caught x"},
      {"a name that differs in letter case is no member", "typeof plugin.Describe", "undefined"},
      {"calling it is the engine's own error", "try { plugin.Describe(1); 'ran' } catch (e) { e.name }", "TypeError"},
      {"a missing member is no member", "'nothing' in plugin", "false"},
      {"a member is seen by 'in'", "'describe' in plugin", "true"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.outcome, eval(c.script));
  }
  // An exception does not outlive the call that raised it.
  EXPECT_EQ("argc=0", eval("try { plugin.fail('x') } catch (e) {} plugin.describe()"));
}

TEST_F(PageTest, WrappersHoldOneReferenceEachUntilCollected) {
  // The scriptable object: the instance's own reference and the page's.
  NPObject* object = instance_->scriptableObject();
  ASSERT_NE(nullptr, object);
  EXPECT_EQ(3u, object->referenceCount);  // instance, page, and the one just asked for
  browserFunctions().releaseobject(object);

  // The child lives while the script variable c holds it; the object count drops by exactly one
  // only after c is cleared and the page collects garbage.
  EXPECT_EQ("child", eval("var c = plugin.makeChild(); c.name()"));
  const size_t withChild = liveObjects();
  EXPECT_EQ("null", eval("c = null; null"));
  page_->collectGarbage();
  EXPECT_EQ(withChild - 1, liveObjects()) << "the child is deallocated once no script holds it";
}

TEST_F(PageTest, ObjectsLeftByTheScriptAreReleasedWhenThePageCloses) {
  // Two children kept in an array, and a method function kept in m, stay referenced by the script
  // until closePage; TearDown then checks that all were released.
  EXPECT_EQ("child", eval("var kept = [plugin.makeChild(), plugin.makeChild()]; kept[1].name()"));
  // A method read off the object stays callable on its own: m(7) returns 7.
  EXPECT_EQ("function 7", eval("var m = plugin.echo; typeof m + ' ' + m(7)"));
  closePage();  // TearDown checks that nothing is left
}

TEST_F(PageTest, TheObjectsMembersAreListedInItsOrder) {
  // The order is the one the plug-in's enumeration gives; the child object enumerates no members,
  // so its list joins to the empty string.
  EXPECT_EQ("describe,echo,fail,refuse,origin,makeChild,withZero,badUtf8",
            eval("Object.getOwnPropertyNames(plugin).join()"));
  EXPECT_EQ("", eval("Object.getOwnPropertyNames(plugin.makeChild()).join()")) << "no enumerate";
}

TEST_F(PageTest, ThePageScriptsPrintLines) {
  // print joins its arguments with spaces and ends each call with a newline, so print() adds an
  // empty line: "a 1 中文\n\n".
  EXPECT_EQ("undefined", eval("print('a', 1, plugin.echo('中文')); print(); undefined"));
  EXPECT_EQ("a 1 中文\n\n", page_->printed());
}

TEST_F(PageTest, ASyntaxErrorIsReportedWithoutRunning) {
  const std::string outcome = eval("plugin.describe(");
  // find returning 0 means the outcome starts with "threw SyntaxError".
  EXPECT_EQ(0u, outcome.find("threw SyntaxError")) << outcome;
}

}  // namespace
}  // namespace plugin_host
