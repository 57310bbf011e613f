// Loading SKF modules: ids, entry points, unloading.
#include <gtest/gtest.h>

#include <string>

#include "vutil/module_lists.h"
#include "skf_token_fixture.h"
#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "morv/vutil_errors.h"
#include "morv/vutil_skf.h"

namespace {

using skftest::EntryArray;
using skftest::entryOf;
using skftest::SkfTokenTest;
using testing_support::DiagnosticsRecorder;

// Guard for the tests without the fixture: at scope end it unloads every module and restarts the
// id counter, so each test sees 1000 as the first id.
struct Unload {
  ~Unload() { vutil::skf_unloadAllAndRestartIds(); }
};

TEST(SkfModule, OnePathOneIdAndTheCounterGoesUp) {
  Unload unload;
  // Ids start at 1000.
  ASSERT_EQ(1000, vutil_skf_load(VELMO_SOFT_SKF));
  // Loading a path that is already loaded gives its existing id and takes no new one.
  EXPECT_EQ(1000, vutil_skf_load(VELMO_SOFT_SKF)) << "the same path again";
  // This build lacks SKF_CloseHandle and still loads; its funcs entry for it stays null, as
  // checked below.
  ASSERT_EQ(1001, vutil_skf_load(VELMO_SOFT_SKF_NO_CLOSEHANDLE)) << "SKF_CloseHandle is not required";

  const vutil_skf_module* first = vutil_skf_module_findById(1000);
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ(VELMO_SOFT_SKF, first->path);
  EXPECT_EQ(first, vutil_skf_module_findByPath(VELMO_SOFT_SKF));
  EXPECT_NE(nullptr, first->funcs.SKF_CloseHandle);
  EXPECT_EQ(nullptr, vutil_skf_module_findById(1001)->funcs.SKF_CloseHandle);
  // 999 lies below the first id, so it resolves to nothing.
  EXPECT_EQ(nullptr, vutil_skf_module_findById(999));
  EXPECT_EQ(nullptr, vutil_skf_module_findByPath("/no/such/module.so"));
}

// Entry points are numbered 1 to 31 in the diagnostic; a library missing any one of them, even one
// never called, is refused.
TEST(SkfModule, MissingEntryPointIsTold) {
  Unload unload;
  const struct {
    const char* why;
    const char* path;
    int number;
  } cases[] = {
      {"the first one", VELMO_SOFT_SKF_NO_ENUMDEV, 1},
      {"one the library signs with", VELMO_SOFT_SKF_NO_RSASIGN, 13},
      {"one the library never calls", VELMO_SOFT_SKF_NO_UNBLOCK, 26},
      {"the last one", VELMO_SOFT_SKF_NO_DECRYPTFINAL, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    DiagnosticsRecorder diagnostics;
    EXPECT_EQ(VUTIL_ERR_SKF_ENTRY_POINT, vutil_skf_load(c.path));
    EXPECT_TRUE(diagnostics.contains("get func (No." + std::to_string(c.number) + ") addr failed "));
    // A refused library is not registered under its path.
    EXPECT_EQ(nullptr, vutil_skf_module_findByPath(c.path));
  }
  // None of the four refusals took an id, so the first good load still gets 1000.
  EXPECT_EQ(1000, vutil_skf_load(VELMO_SOFT_SKF)) << "a refused module takes no id";
}

TEST(SkfModule, LoadRefusals) {
  Unload unload;
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "not_a_module.so", "text");
  // "/" plus 255 bytes makes a 256-byte path, one more than is accepted.
  const std::string tooLong = "/" + std::string(255, 'p');
  const std::string notAModule = (dir / "not_a_module.so").string();
  const struct {
    const char* why;
    const char* path;
    int rc;
  } cases[] = {
      {"no path", nullptr, VCORE_ERR_ARG},
      {"empty path", "", VCORE_ERR_ARG},
      {"256 bytes would be cut", tooLong.c_str(), VCORE_ERR_ARG},
      {"no such file", "/no/such/module.so", VUTIL_ERR_SKF_LOAD},
      {"not a shared library", notAModule.c_str(), VUTIL_ERR_SKF_LOAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.rc, vutil_skf_load(c.path));
  }
  // The refused paths took no id either.
  EXPECT_EQ(1000, vutil_skf_load(VELMO_SOFT_SKF));
}

TEST_F(SkfTokenTest, UnloadAllLeavesOldIdsAndHeldEntriesUnresolved) {
  const int id = load();
  EntryArray entries = find();
  vutil_skf_entry* entry = entryOf(entries, "dev1", "sm2");
  ASSERT_NE(nullptr, entry);
  setPin(entry, skftest::kPin);
  // The PIN check opens the entry, so it holds device, application and container handles of the
  // module about to be unloaded.
  ASSERT_EQ(0, vutil_skf_verifyPin(entry, nullptr));

  EXPECT_EQ(0, vutil_skf_unloadAll());
  // Unloading removes the id from lookup.
  EXPECT_EQ(nullptr, vutil_skf_module_findById(id));
  vcore_array* more = nullptr;
  EXPECT_EQ(VUTIL_ERR_SKF_MODULE_ID, vutil_skf_findAllCerts(id, kVutilSkfKindSign, &more));
  // Every call made with the held entry now fails on its module id, since the entry's moduleId no
  // longer resolves.
  EXPECT_EQ(VUTIL_ERR_SKF_MODULE_ID, vutil_skf_verifyPin(entry, nullptr));
  const unsigned char data[1] = {0};
  unsigned char out[kVutilSkfSignatureSize];
  EXPECT_EQ(VUTIL_ERR_SKF_MODULE_ID, vutil_skf_sign(entry, data, 1, 110, out));
  EXPECT_EQ(VUTIL_ERR_SKF_MODULE_ID, vutil_skf_entry_close(entry));
  // Closing such an entry still clears its handles, without a module to call.
  EXPECT_EQ(nullptr, entry->hDev) << "handles of a module that is gone are dropped";

  // Ids only grow: the same path loaded again gets id + 1, not the old id.
  EXPECT_EQ(id + 1, vutil_skf_load(VELMO_SOFT_SKF)) << "ids are not reused";
  EXPECT_EQ(0, vutil_skf_unloadAll()) << "twice is harmless";
}

}  // namespace
