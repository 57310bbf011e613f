// The library's NPAPI exports and NPP entry points, called as a browser calls them. The
// table sizes are this platform's: the end of the last entry written (setvalue) or copied
// (pluginthreadasynccall); a table reporting less is refused before anything is touched.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "browser.h"
#include "plugin_instance.h"
#include "plugin_test_support.h"

namespace plugin_test {
namespace {

// Each end is the offset just past the last entry the library writes or copies. On this platform's
// layout that is 120 bytes for the plug-in table and 360 for the browser's. The assertion stops
// the build if the layout moves, so the figures in the case tables keep their meaning.
constexpr size_t kPluginFuncsEnd = offsetof(NPPluginFuncs, setvalue) + sizeof(void*);
constexpr size_t kBrowserFuncsEnd = offsetof(NPNetscapeFuncs, pluginthreadasynccall) + sizeof(void*);
static_assert(kPluginFuncsEnd == 120 && kBrowserFuncsEnd == 360);

class NpExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol at load, so a library with an unresolved import fails here
    // rather than partway through a test. RTLD_LOCAL keeps its symbols out of the global
    // namespace.
    handle_ = dlopen(VELMO_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle_) << dlerror();
    getEntryPoints_ = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(handle_, "NP_GetEntryPoints"));
    initialize_ = reinterpret_cast<NP_InitializeFunc>(dlsym(handle_, "NP_Initialize"));
    shutdown_ = reinterpret_cast<NP_ShutdownFunc>(dlsym(handle_, "NP_Shutdown"));
    // An ASSERT in SetUp ends the test before its body runs, so no test calls through a null
    // export.
    ASSERT_TRUE(getEntryPoints_ && initialize_ && shutdown_);
  }
  // The library is closed before the counters are read, so anything its unload frees has been
  // freed. Each counter kept by the browser host must then be back at zero.
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
    EXPECT_EQ(0u, plugin_host::liveBlocks());
    EXPECT_EQ(0u, plugin_host::liveObjects());
    EXPECT_EQ(0u, plugin_host::strayReferences());
  }

  // The library's NPP entries, with the browser's full table handed over.
  NPPluginFuncs start() {
    NPPluginFuncs funcs{};
    // The size claims the whole structure, so every entry up to and including setvalue is written.
    funcs.size = sizeof(funcs);
    EXPECT_EQ(NPERR_NO_ERROR, getEntryPoints_(&funcs));
    // The table is kept in the fixture so tests can later release objects through the same table
    // the library was given.
    browser_ = plugin_host::browserFunctions();
    EXPECT_EQ(NPERR_NO_ERROR, initialize_(&browser_));
    return funcs;
  }

  void* handle_ = nullptr;
  NP_GetEntryPointsFunc getEntryPoints_ = nullptr;
  NP_InitializeFunc initialize_ = nullptr;
  NP_ShutdownFunc shutdown_ = nullptr;
  NPNetscapeFuncs browser_{};
};

// A table exactly as large as its size field says, in its own heap block: the sanitizer
// catches a read or write past its end.
template <class Table>
struct TightTable {
  explicit TightTable(size_t size) : bytes(size) {}
  Table* table() { return reinterpret_cast<Table*>(bytes.data()); }
  std::vector<unsigned char> bytes;
};

struct SizeCase {
  const char* why;
  size_t size;
  NPError expected;
};

TEST_F(NpExports, EntryPointsNeedRoomUpToSetValue) {
  const SizeCase cases[] = {
      {"the 32-bit figure", 60, NPERR_INVALID_FUNCTABLE_ERROR},
      {"one byte short of setvalue's end", kPluginFuncsEnd - 1, NPERR_INVALID_FUNCTABLE_ERROR},
      {"up to setvalue's end", kPluginFuncsEnd, NPERR_NO_ERROR},
      {"the whole structure", sizeof(NPPluginFuncs), NPERR_NO_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The block is always large enough for the size and version fields that come before newp, so
    // the two writes below stay inside it whatever size is claimed.
    TightTable<NPPluginFuncs> tight(std::max(c.size, offsetof(NPPluginFuncs, newp)));
    tight.table()->size = static_cast<uint16_t>(c.size);
    // A marker the library must leave alone; a successful call checks that it still reads 27.
    tight.table()->version = 27;
    EXPECT_EQ(c.expected, getEntryPoints_(tight.table()));
    if (c.expected != NPERR_NO_ERROR) {
      // Only a block that reaches destroy contains all of newp. A refusal must then have left newp
      // as the zero-filled vector made it.
      if (c.size >= offsetof(NPPluginFuncs, destroy)) EXPECT_EQ(nullptr, tight.table()->newp) << "nothing written";
      continue;
    }
    EXPECT_NE(nullptr, tight.table()->newp);
    EXPECT_NE(nullptr, tight.table()->setvalue);
    EXPECT_EQ(27, tight.table()->version);
  }
  // A null table is refused the same way as a short one.
  EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, getEntryPoints_(nullptr));
}

struct BrowserCase {
  const char* why;
  uint16_t version;
  size_t size;
  NPError expected;
};

TEST_F(NpExports, BrowserTableNeedsAKnownVersionAndRoomUpToTheLastEntryCopied) {
  const BrowserCase cases[] = {
      {"major version 1", 0x0100, sizeof(NPNetscapeFuncs), NPERR_INCOMPATIBLE_VERSION_ERROR},
      {"the version is checked before the size", 0x0100, 8, NPERR_INCOMPATIBLE_VERSION_ERROR},
      {"the 32-bit figure", 0x001B, 192, NPERR_INVALID_FUNCTABLE_ERROR},
      {"one byte short of pluginthreadasynccall's end", 0x001B, kBrowserFuncsEnd - 1, NPERR_INVALID_FUNCTABLE_ERROR},
      {"up to pluginthreadasynccall's end", 0x001B, kBrowserFuncsEnd, NPERR_NO_ERROR},
      {"the whole structure", 0x001B, sizeof(NPNetscapeFuncs), NPERR_NO_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    NPNetscapeFuncs full = plugin_host::browserFunctions();
    full.size = static_cast<uint16_t>(c.size);
    full.version = c.version;
    // The block always covers the fields before geturl, so the copied size and version are present
    // in it.
    TightTable<NPNetscapeFuncs> tight(std::max(c.size, offsetof(NPNetscapeFuncs, geturl)));
    // Only the block's bytes are copied. Any entry past the claimed size therefore lies outside
    // the block, and reading it is reported by the sanitizer.
    std::memcpy(tight.bytes.data(), &full, tight.bytes.size());
    EXPECT_EQ(c.expected, initialize_(tight.table()));
  }
  EXPECT_EQ(NPERR_INVALID_FUNCTABLE_ERROR, initialize_(nullptr));
  // Shutdown follows the initialisations that succeeded.
  EXPECT_EQ(NPERR_NO_ERROR, shutdown_());
}

TEST_F(NpExports, InstanceEntryPointsAnswerAsTheyShould) {
  const NPPluginFuncs f = start();
  NPP_t npp{};
  plugin_host::PageContext page{"https://bank.example/", std::string(200, 'a')};
  // The instance reaches its page context through ndata; the 200-byte user agent tests the cut
  // below.
  npp.ndata = &page;
  char type[] = "application/hxpr-signer-plugin";
  ASSERT_EQ(NPERR_NO_ERROR, f.newp(type, &npp, NP_EMBED, 0, nullptr, nullptr, nullptr));
  auto* self = static_cast<plugin::np::CPluginInstance*>(npp.pdata);
  ASSERT_NE(nullptr, self);
  EXPECT_EQ(std::string(127, 'a'), self->userAgent) << "a long user agent is cut to 127 bytes";
  EXPECT_FALSE(self->initialised);
  // A null window is enough to mark the instance initialised.
  EXPECT_EQ(NPERR_NO_ERROR, f.setwindow(&npp, nullptr));
  EXPECT_TRUE(self->initialised);

  // Stream data is accepted whole: up to 0x0FFFFFFF bytes are offered, and all 100 of 100 bytes
  // are taken.
  EXPECT_EQ(0x0FFFFFFF, f.writeready(&npp, nullptr));
  char buffer[100] = {};
  EXPECT_EQ(100, f.write(&npp, nullptr, 0, 100, buffer));
  EXPECT_EQ(0, f.event(&npp, nullptr));

  const char* text = nullptr;
  EXPECT_EQ(NPERR_NO_ERROR, f.getvalue(&npp, NPPVpluginNameString, &text));
  EXPECT_STREQ("ZEDOZEDADAZOvezaro", text);
  EXPECT_EQ(NPERR_NO_ERROR, f.getvalue(&npp, NPPVpluginDescriptionString, &text));
  EXPECT_STREQ("VELMO MIRRAL Plugins v1.0", text);
  void* other = nullptr;
  // Variables the instance does not answer give a generic error, not an invalid-instance error.
  EXPECT_EQ(NPERR_GENERIC_ERROR, f.getvalue(&npp, NPPVpluginNeedsXEmbed, &other));
  EXPECT_EQ(NPERR_GENERIC_ERROR, f.getvalue(&npp, NPPVpluginWindowBool, &other));

  NPObject* first = nullptr;
  NPObject* second = nullptr;
  ASSERT_EQ(NPERR_NO_ERROR, f.getvalue(&npp, NPPVpluginScriptableNPObject, &first));
  ASSERT_EQ(NPERR_NO_ERROR, f.getvalue(&npp, NPPVpluginScriptableNPObject, &second));
  ASSERT_NE(nullptr, first);
  // Both requests get the same object, each adding one reference: 1 for the instance plus 2
  // requests makes 3.
  EXPECT_EQ(first, second);
  EXPECT_EQ(3u, first->referenceCount) << "the instance's own and one per request";
  browser_.releaseobject(first);
  browser_.releaseobject(second);
  // With both requests released, only the instance's reference is left, and it goes with destroy.
  EXPECT_EQ(1u, plugin_host::liveObjects());
  EXPECT_EQ(NPERR_NO_ERROR, f.destroy(&npp, nullptr));
  EXPECT_EQ(0u, plugin_host::liveObjects()) << "the instance released its reference";
  plugin_host::forgetInstance(&npp);
}

TEST_F(NpExports, AnInstanceNeverAskedForItsObjectIsDestroyedWithoutARelease) {
  const NPPluginFuncs f = start();
  NPP_t npp{};
  char type[] = "application/hxpr-signer-plugin";
  ASSERT_EQ(NPERR_NO_ERROR, f.newp(type, &npp, NP_EMBED, 0, nullptr, nullptr, nullptr));
  // With ndata left null there is no page to read, so the user agent stays empty.
  EXPECT_EQ('\0', static_cast<plugin::np::CPluginInstance*>(npp.pdata)->userAgent[0]);
  EXPECT_EQ(NPERR_NO_ERROR, f.destroy(&npp, nullptr));
  // The object was never made, so destroy must release nothing it did not retain.
  EXPECT_EQ(0u, plugin_host::strayReferences());
  plugin_host::forgetInstance(&npp);
}

TEST_F(NpExports, EveryEntryPointRefusesAMissingInstance) {
  const NPPluginFuncs f = start();
  char type[] = "application/hxpr-signer-plugin";
  void* value = nullptr;
  uint16_t stype = 0;
  // Every entry refuses a null NPP even where its other pointers are null too, so none of them is
  // read.
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.newp(type, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.destroy(nullptr, nullptr));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.setwindow(nullptr, nullptr));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.newstream(nullptr, type, nullptr, 0, &stype));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.destroystream(nullptr, nullptr, 0));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.writeready(nullptr, nullptr));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.write(nullptr, nullptr, 0, 100, nullptr));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.getvalue(nullptr, NPPVpluginNameString, &value));
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.setvalue(nullptr, NPNVWindowNPObject, &value));
  NPP_t empty{};
  // For an NPP with no pdata, setwindow and getvalue answer with different errors.
  EXPECT_EQ(NPERR_INVALID_INSTANCE_ERROR, f.setwindow(&empty, nullptr)) << "no instance object";
  EXPECT_EQ(NPERR_GENERIC_ERROR, f.getvalue(&empty, NPPVpluginNameString, &value)) << "no instance object";
}

}  // namespace
}  // namespace plugin_test
