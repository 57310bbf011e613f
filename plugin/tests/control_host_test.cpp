// The library as a browser sees it: loaded by path, its class made through its factory and
// driven through IDispatch and vtable slots.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "com_host.h"
#include "plugin_test_support.h"

using testing_com::Arg;
using testing_com::LoadedServer;
using testing_com::Variant;
using testing_support::PlatformRoot;

namespace {

// nm lists the dynamic symbols the library defines and awk keeps the name column. The sorted list
// must match these seven exactly, so any extra or missing export fails.
TEST(PluginLibrary, ExportsExactlyTheSevenEntryPoints) {
  const std::string out = testing_support::runOk(std::string("nm -D --defined-only ") + VELMO_PLUGIN_LIBRARY +
                                                 " | awk '{print $3}' | sort");
  EXPECT_EQ("DllCanUnloadNow\nDllGetClassObject\nDllRegisterServer\nDllUnregisterServer\n"
            "NP_GetEntryPoints\nNP_Initialize\nNP_Shutdown\n",
            out);
}

// Vyr_GetVersion occupies vtable slot 7. The same answer must come back by direct slot call and by
// name.
TEST(PluginLibrary, SlotSevenAnswersTheVersion) {
  PlatformRoot root;
  plugin_test::allowOrigins(plugin_test::kAllowedOrigin);
  LoadedServer server(VELMO_PLUGIN_LIBRARY);
  ASSERT_TRUE(server.loaded());
  auto control = server.create(testing_com::kPtqAcxCtrlClsid);
  ASSERT_TRUE(control);
  // Without an allowed page the control refuses the call, so setPage comes before either call.
  ASSERT_EQ(S_OK, control->setPage(plugin_test::kAllowedPage));
  auto viaSlot = control->callSlot(7, {});
  EXPECT_EQ(S_OK, viaSlot.hr);
  ASSERT_EQ(VT_BSTR, viaSlot.ret.type());
  EXPECT_EQ("3.0.25", viaSlot.ret.utf8Text());
  // An all-lowercase spelling still resolves, because name lookup ignores case.
  auto viaName = control->invoke(u"vyr_getversion", {});
  EXPECT_EQ(S_OK, viaName.hr);
  EXPECT_EQ("3.0.25", viaName.ret.utf8Text());
}

TEST(PluginLibrary, OnlyItsOwnClassIsMade) {
  LoadedServer server(VELMO_PLUGIN_LIBRARY);
  ASSERT_TRUE(server.loaded());
  // An arbitrary class ID that differs from the control's.
  const CLSID other = {0x5B3E91D2, 0x7A40, 0x4C6F, {0x9E, 0x18, 0x2D, 0x07, 0xC4, 0xA8, 0xF6, 0x32}};
  HRESULT failure = S_OK;
  EXPECT_FALSE(server.create(other, &failure));
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, failure);
}

// canUnloadNow reports S_OK only when no factory, object or server lock is outstanding. Each step
// below drops one of them.
TEST(PluginLibrary, UnloadIsAllowedOnlyWithNothingOutstanding) {
  LoadedServer server(VELMO_PLUGIN_LIBRARY);
  ASSERT_TRUE(server.loaded());
  EXPECT_EQ(S_OK, server.canUnloadNow());
  IClassFactory* factory = nullptr;
  ASSERT_EQ(S_OK, server.classFactory(testing_com::kPtqAcxCtrlClsid, &factory));
  // A factory that has been handed out is enough to keep the library loaded.
  EXPECT_EQ(S_FALSE, server.canUnloadNow());
  IDispatch* first = nullptr;
  IDispatch* second = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&first)));
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&second)));
  ASSERT_EQ(S_OK, factory->LockServer(TRUE));
  factory->Release();
  EXPECT_EQ(S_FALSE, server.canUnloadNow());  // two objects and a lock
  first->Release();
  EXPECT_EQ(S_FALSE, server.canUnloadNow());  // one object and the lock
  second->Release();
  EXPECT_EQ(S_FALSE, server.canUnloadNow());  // the lock
  // The lock is released through a fresh factory. Releasing that factory leaves nothing
  // outstanding.
  ASSERT_EQ(S_OK, server.classFactory(testing_com::kPtqAcxCtrlClsid, &factory));
  ASSERT_EQ(S_OK, factory->LockServer(FALSE));
  factory->Release();
  EXPECT_EQ(S_OK, server.canUnloadNow());
  // Aggregation is not offered.
  ASSERT_EQ(S_OK, server.classFactory(testing_com::kPtqAcxCtrlClsid, &factory));
  IUnknown* inner = nullptr;
  // Passing a non-null outer unknown asks for aggregation. The refusal must leave no object
  // behind, so unloading is allowed again.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(factory, IID_IUnknown, reinterpret_cast<void**>(&inner)));
  factory->Release();
  EXPECT_EQ(S_OK, server.canUnloadNow());
}

// Once the server's handle is closed at the end of the scope, the library must still be mapped.
TEST(PluginLibrary, StaysLoadedAfterTheBrowserFreesIt) {
  PlatformRoot root;
  plugin_test::allowOrigins(plugin_test::kAllowedOrigin);
  {
    LoadedServer server(VELMO_PLUGIN_LIBRARY);
    ASSERT_TRUE(server.loaded());
    auto control = server.create(testing_com::kPtqAcxCtrlClsid);
    ASSERT_TRUE(control);
    ASSERT_EQ(S_OK, control->setPage(plugin_test::kAllowedPage));
    EXPECT_EQ(S_OK, control->invoke(u"Vyr_SelectCertBySn", {Variant::utf8("01")}).hr);  // opens the stores
  }
  // The process-long tables of the stores it opened stay with the library.
  void* resident = dlopen(VELMO_PLUGIN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(nullptr, resident);
  if (resident != nullptr) dlclose(resident);
}

struct PageCase {
  const char* why;
  const char16_t* page;  // null: no site at all
  bool runs;
};

// Each case gets a fresh control. A refused page still yields S_OK, with the refusal carried as a
// VT_I4 number in the result.
TEST(PluginLibrary, OnlyPagesOnTheAllowListReachTheMethods) {
  PlatformRoot root;
  plugin_test::allowOrigins("http://127.0.0.1:8080 https://bank.example");
  const PageCase cases[] = {
      {"no site", nullptr, false},
      {"allowed origin", u"https://bank.example/a/b", true},
      {"allowed origin, default port written out", u"https://BANK.example:443/", true},
      {"allowed origin with its port", u"http://127.0.0.1:8080/page", true},
      {"same host, another port", u"http://127.0.0.1:8081/page", false},
      {"same host, another scheme", u"http://bank.example/", false},
      {"a look-alike host", u"https://bank.example.evil.test/", false},
      {"user information hiding the host", u"https://bank.example@evil.test/", false},
      {"a local file", u"file:///home/user/page.html", false},
      {"an empty URL", u"", false},
  };
  LoadedServer server(VELMO_PLUGIN_LIBRARY);
  ASSERT_TRUE(server.loaded());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto control = server.create(testing_com::kPtqAcxCtrlClsid);
    ASSERT_TRUE(control);
    // The no-site case skips setPage, so the control never gets a page at all.
    if (c.page != nullptr) ASSERT_EQ(S_OK, control->setPage(c.page));
    auto version = control->invoke(u"Vyr_GetVersion", {});
    EXPECT_EQ(S_OK, version.hr);
    if (c.runs) {
      EXPECT_EQ("3.0.25", version.ret.utf8Text());
    } else {
      ASSERT_EQ(VT_I4, version.ret.type());
      EXPECT_EQ(-4010, version.ret.number());
    }
  }
}

}  // namespace
