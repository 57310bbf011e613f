// The browser's function table on its own: what a plug-in that calls it directly observes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "browser.h"

namespace plugin_host {
namespace {

// A shorter name for the browser's table, which every test below calls through.
const NPNetscapeFuncs& npn() { return browserFunctions(); }

// The size must equal this build's struct, the major version must be 0 and the minor must match
// the header; every listed service must be filled, while the Java entries stay empty.
TEST(BrowserFunctions, TableHasThisPlatformsSizeAndEveryServiceAPluginCopies) {
  const NPNetscapeFuncs& t = npn();
  EXPECT_EQ(sizeof(NPNetscapeFuncs), t.size);
  EXPECT_EQ(0, t.version >> 8) << "major version";
  EXPECT_EQ(NP_VERSION_MINOR, t.version & 0xFF);
  const std::vector<std::pair<const char*, const void*>> entries = {
      {"geturl", reinterpret_cast<const void*>(t.geturl)},
      {"posturl", reinterpret_cast<const void*>(t.posturl)},
      {"requestread", reinterpret_cast<const void*>(t.requestread)},
      {"newstream", reinterpret_cast<const void*>(t.newstream)},
      {"write", reinterpret_cast<const void*>(t.write)},
      {"destroystream", reinterpret_cast<const void*>(t.destroystream)},
      {"status", reinterpret_cast<const void*>(t.status)},
      {"uagent", reinterpret_cast<const void*>(t.uagent)},
      {"memalloc", reinterpret_cast<const void*>(t.memalloc)},
      {"memfree", reinterpret_cast<const void*>(t.memfree)},
      {"memflush", reinterpret_cast<const void*>(t.memflush)},
      {"reloadplugins", reinterpret_cast<const void*>(t.reloadplugins)},
      {"geturlnotify", reinterpret_cast<const void*>(t.geturlnotify)},
      {"posturlnotify", reinterpret_cast<const void*>(t.posturlnotify)},
      {"getvalue", reinterpret_cast<const void*>(t.getvalue)},
      {"setvalue", reinterpret_cast<const void*>(t.setvalue)},
      {"invalidaterect", reinterpret_cast<const void*>(t.invalidaterect)},
      {"invalidateregion", reinterpret_cast<const void*>(t.invalidateregion)},
      {"forceredraw", reinterpret_cast<const void*>(t.forceredraw)},
      {"getstringidentifier", reinterpret_cast<const void*>(t.getstringidentifier)},
      {"getstringidentifiers", reinterpret_cast<const void*>(t.getstringidentifiers)},
      {"getintidentifier", reinterpret_cast<const void*>(t.getintidentifier)},
      {"identifierisstring", reinterpret_cast<const void*>(t.identifierisstring)},
      {"utf8fromidentifier", reinterpret_cast<const void*>(t.utf8fromidentifier)},
      {"intfromidentifier", reinterpret_cast<const void*>(t.intfromidentifier)},
      {"createobject", reinterpret_cast<const void*>(t.createobject)},
      {"retainobject", reinterpret_cast<const void*>(t.retainobject)},
      {"releaseobject", reinterpret_cast<const void*>(t.releaseobject)},
      {"invoke", reinterpret_cast<const void*>(t.invoke)},
      {"invokeDefault", reinterpret_cast<const void*>(t.invokeDefault)},
      {"evaluate", reinterpret_cast<const void*>(t.evaluate)},
      {"getproperty", reinterpret_cast<const void*>(t.getproperty)},
      {"setproperty", reinterpret_cast<const void*>(t.setproperty)},
      {"removeproperty", reinterpret_cast<const void*>(t.removeproperty)},
      {"hasproperty", reinterpret_cast<const void*>(t.hasproperty)},
      {"hasmethod", reinterpret_cast<const void*>(t.hasmethod)},
      {"releasevariantvalue", reinterpret_cast<const void*>(t.releasevariantvalue)},
      {"setexception", reinterpret_cast<const void*>(t.setexception)},
      {"pluginthreadasynccall", reinterpret_cast<const void*>(t.pluginthreadasynccall)},
  };
  // The message names the empty entry.
  for (const auto& [name, entry] : entries) EXPECT_NE(nullptr, entry) << name;
  EXPECT_EQ(nullptr, t.getJavaEnv) << "no Java";
  EXPECT_EQ(nullptr, t.getJavaPeer) << "no Java";
}

// Every block from memalloc is counted until it is freed, and a zero-byte request still gets a
// distinct non-null block.
TEST(BrowserFunctions, TheAllocatorTracksEveryBlock) {
  const size_t before = liveBlocks();
  void* a = npn().memalloc(16);
  void* empty = npn().memalloc(0);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, empty) << "a zero-byte block is a block of its own";
  EXPECT_NE(a, empty);
  EXPECT_EQ(before + 2, liveBlocks());
  npn().memfree(a);
  npn().memfree(empty);
  EXPECT_EQ(before, liveBlocks());
  // Freeing null does nothing and is not counted as stray.
  npn().memfree(nullptr);
  EXPECT_EQ(0u, strayFrees()) << "freeing none is allowed";

  int notOurs = 0;
  // The expected counts of 0, 1 and 2 hold only when no stray free happened earlier in the
  // process, because nothing here resets the counter.
  npn().memfree(&notOurs);
  EXPECT_EQ(1u, strayFrees()) << "a block the allocator never gave is counted, not freed";
  void* twice = npn().memalloc(8);
  npn().memfree(twice);
  npn().memfree(twice);
  EXPECT_EQ(2u, strayFrees()) << "a second free is counted, not done";
}

// The same name always answers the same identifier, and names compare with letter case.
TEST(BrowserFunctions, IdentifiersAreInternedForTheProcess) {
  NPIdentifier sign = npn().getstringidentifier("Vyr_Sign");
  ASSERT_NE(nullptr, sign);
  EXPECT_EQ(sign, npn().getstringidentifier(std::string("Vyr_Sign").c_str())) << "same name, same identifier";
  EXPECT_NE(sign, npn().getstringidentifier("vyr_sign")) << "names compare with letter case";
  // A null name yields no identifier.
  EXPECT_EQ(nullptr, npn().getstringidentifier(nullptr));

  const NPUTF8* names[] = {"a", "Vyr_Sign", "中文"};
  NPIdentifier ids[3] = {};
  // The bulk form fills ids in the order of names, with the same identifiers the single form
  // gives.
  npn().getstringidentifiers(names, 3, ids);
  EXPECT_EQ(npn().getstringidentifier("a"), ids[0]);
  EXPECT_EQ(sign, ids[1]);
  EXPECT_EQ(npn().getstringidentifier("中文"), ids[2]);

  NPIdentifier seven = npn().getintidentifier(7);
  EXPECT_EQ(seven, npn().getintidentifier(7));
  // An integer identifier and a string identifier never coincide, even when the text matches the
  // number.
  EXPECT_NE(seven, npn().getstringidentifier("7")) << "an integer and a name are apart";
  EXPECT_EQ(7, npn().intfromidentifier(seven));
  // INT32_MIN round-trips, so the full int32 range is kept.
  EXPECT_EQ(INT32_MIN, npn().intfromidentifier(npn().getintidentifier(INT32_MIN)));
  EXPECT_TRUE(npn().identifierisstring(sign));
  EXPECT_FALSE(npn().identifierisstring(seven));
  EXPECT_EQ(nullptr, npn().utf8fromidentifier(seven)) << "an integer has no name";

  // The name is the caller's copy, from the browser's allocator.
  const size_t before = liveBlocks();
  // The two characters are six bytes of UTF-8, returned in one new allocator block that the caller
  // must free with memfree.
  NPUTF8* name = npn().utf8fromidentifier(ids[2]);
  ASSERT_NE(nullptr, name);
  EXPECT_STREQ("中文", name);
  EXPECT_EQ(before + 1, liveBlocks());
  npn().memfree(name);
  EXPECT_EQ(before, liveBlocks());
}

// A class that counts its deallocations and invalidations.
struct Counts {
  // Incremented by the counting class's deallocate hook.
  int deallocated = 0;
  // Incremented by the counting class's invalidate hook.
  int invalidated = 0;
};
Counts g_counts;
// A class that supplies deallocate must free the object itself, so the hook both counts and frees.
void countDeallocate(NPObject* o) {
  ++g_counts.deallocated;
  std::free(o);
}
void countInvalidate(NPObject*) { ++g_counts.invalidated; }
// Only deallocate and invalidate are set; allocate and every script hook are null.
NPClass g_countingClass{NP_CLASS_STRUCT_VERSION, nullptr, countDeallocate, countInvalidate,
                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(BrowserFunctions, ObjectsAreDeallocatedWhenTheirCountReachesZero) {
  g_counts = {};
  // A null instance ties the object to no page, so no forgetInstance ever invalidates it.
  NPObject* o = npn().createobject(nullptr, &g_countingClass);
  ASSERT_NE(nullptr, o);
  EXPECT_EQ(&g_countingClass, o->_class);
  // A new object starts with one reference; retainobject returns the same pointer with the count
  // raised.
  EXPECT_EQ(1u, o->referenceCount);
  EXPECT_EQ(o, npn().retainobject(o));
  EXPECT_EQ(2u, o->referenceCount);
  npn().releaseobject(o);
  EXPECT_EQ(0, g_counts.deallocated);
  EXPECT_TRUE(isLiveObject(o));
  npn().releaseobject(o);
  EXPECT_EQ(1, g_counts.deallocated);
  EXPECT_FALSE(isLiveObject(o));
  EXPECT_EQ(0u, liveObjects());

  // A release of an object already deallocated is counted as stray, and the memory is not touched.
  npn().releaseobject(o);  // gone: counted, not touched
  EXPECT_EQ(1u, strayReferences());
  EXPECT_EQ(1, g_counts.deallocated);
  EXPECT_EQ(0, g_counts.invalidated) << "an object released in time is not invalidated";
}

TEST(BrowserFunctions, ReleasingAVariantFreesWhatItHolds) {
  // The string's bytes come from the browser's allocator, which is why it shows up in liveBlocks
  // below.
  NPVariant text = stringVariant("中文");
  ASSERT_EQ(NPVariantType_String, text.type);
  EXPECT_EQ(6u, text.value.stringValue.UTF8Length);
  NPVariant object{};
  object.type = NPVariantType_Object;
  object.value.objectValue = npn().createobject(nullptr, &g_countingClass);
  // One block for the string and one object for the variant; an object from createobject is not
  // counted as a block, and the exact counts assume earlier tests left nothing behind.
  EXPECT_EQ(1u, liveBlocks());
  EXPECT_EQ(1u, liveObjects());
  // Releasing a variant frees its string or releases its object, and sets its type to Void.
  npn().releasevariantvalue(&text);
  npn().releasevariantvalue(&object);
  EXPECT_EQ(NPVariantType_Void, text.type);
  EXPECT_EQ(NPVariantType_Void, object.type);
  EXPECT_EQ(0u, liveBlocks());
  EXPECT_EQ(0u, liveObjects());
}

TEST(BrowserFunctions, TheWindowsLocationIsThePagesUrl) {
  PageContext page{"https://bank.example/a?b=1", "Agent/1.0"};
  // pdata is null and ndata is the page, which is where uagent and getvalue find the page's data.
  NPP_t npp{nullptr, &page};
  EXPECT_STREQ("Agent/1.0", npn().uagent(&npp));

  NPObject* window = nullptr;
  ASSERT_EQ(NPERR_NO_ERROR, npn().getvalue(&npp, NPNVWindowNPObject, &window));
  ASSERT_NE(nullptr, window);
  NPObject* again = nullptr;
  ASSERT_EQ(NPERR_NO_ERROR, npn().getvalue(&npp, NPNVWindowNPObject, &again));
  EXPECT_EQ(window, again) << "one window per page";
  // 3 = the page's own reference plus one for each of the two getvalue calls; releasing again and
  // then window leaves only the page's own.
  EXPECT_EQ(3u, window->referenceCount) << "the page's own and one per request";
  npn().releaseobject(again);

  NPVariant location{};
  ASSERT_TRUE(npn().getproperty(&npp, window, npn().getstringidentifier("location"), &location));
  ASSERT_EQ(NPVariantType_Object, location.type);
  NPVariant href{};
  ASSERT_TRUE(npn().getproperty(&npp, location.value.objectValue, npn().getstringidentifier("href"), &href));
  ASSERT_EQ(NPVariantType_String, href.type);
  EXPECT_EQ(page.url, std::string(href.value.stringValue.UTF8Characters, href.value.stringValue.UTF8Length));
  NPVariant text{};
  ASSERT_TRUE(npn().invoke(&npp, location.value.objectValue, npn().getstringidentifier("toString"), nullptr, 0, &text));
  EXPECT_EQ(page.url, std::string(text.value.stringValue.UTF8Characters, text.value.stringValue.UTF8Length));
  // Property names compare with letter case, so "Location" is not found.
  EXPECT_FALSE(npn().hasproperty(&npp, window, npn().getstringidentifier("Location")));
  npn().releasevariantvalue(&text);
  npn().releasevariantvalue(&href);
  npn().releasevariantvalue(&location);
  npn().releaseobject(window);

  g_counts = {};
  // An object created for the instance and still referenced when the instance goes away.
  NPObject* leftover = npn().createobject(&npp, &g_countingClass);
  // Forgetting the instance invalidates its remaining objects once and drops the page's window,
  // which leaves the leftover as the only live object.
  forgetInstance(&npp);
  EXPECT_EQ(1, g_counts.invalidated) << "an object still referenced after the instance is invalidated";
  EXPECT_EQ(1u, liveObjects()) << "the window is gone, the leftover stays until released";
  npn().releaseobject(leftover);
  EXPECT_EQ(0u, liveObjects());
  EXPECT_EQ(0u, liveBlocks());
}

// setexception stores the message until takeException takes it, after which nothing is pending.
TEST(BrowserFunctions, AnExceptionIsTakenOnce) {
  EXPECT_FALSE(takeException());
  npn().setexception(nullptr, "Memory Error!");
  EXPECT_EQ("Memory Error!", takeException().value_or("none"));
  EXPECT_FALSE(takeException());
}

TEST(BrowserFunctions, AsyncCallsRunInOrderBetweenScriptCalls) {
  // The callbacks are captureless lambdas so they convert to plain function pointers, which leaves
  // a static as the only place they can write to.
  static std::string order;
  order.clear();
  npn().pluginthreadasynccall(nullptr, [](void* d) { order += static_cast<const char*>(d); }, const_cast<char*>("1"));
  npn().pluginthreadasynccall(nullptr, [](void* d) { order += static_cast<const char*>(d); }, const_cast<char*>("2"));
  // The queued calls do not run until runAsyncCalls, and then they run in the order they were
  // queued.
  EXPECT_EQ("", order);
  runAsyncCalls();
  EXPECT_EQ("12", order);
}

}  // namespace
}  // namespace plugin_host
