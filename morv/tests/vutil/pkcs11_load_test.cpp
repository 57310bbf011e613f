// Loading and unloading PKCS#11 modules, with SoftHSM2 behind the forwarding module.
#include <string>

#include "pkcs11_helpers.h"
#include "morv/vcore_errors.h"
#include "morv/vutil_errors.h"

using namespace pkcs11_test;

TEST_F(Pkcs11Test, FailedLoadsLeaveNothingBehind) {
  // The file exists and has a library's name but holds plain text, so opening it succeeds and
  // loading it fails.
  testing_support::writeFile(store_.dir() / "not_a_module.so", "plain text");
  // One slash and 255 characters make 256, one more than a path may have.
  const std::string longPath = "/" + std::string(255, 'm');
  struct Case {
    const char* why;
    const char* path;
    const char* inject;
    int code;
    const char* line;
  };
  const std::string notAModule = (store_.dir() / "not_a_module.so").string();
  const std::string missing = (store_.dir() / "missing.so").string();
  const std::string noTokenInfo = forwardModule(ForwardBuild::NoTokenInfo);
  const std::string full = forwardModule();
  const Case cases[] = {
      {"no path", nullptr, "", VCORE_ERR_ARG, "arg path is NULL or length 0"},
      {"empty path", "", "", VCORE_ERR_ARG, "arg path is NULL or length 0"},
      {"a path that would have to be cut", longPath.c_str(), "", VCORE_ERR_ARG, "longer than 255"},
      {"no such file", missing.c_str(), "", VCORE_ERR_NO_FILE, "does not open"},
      {"not a shared library", notAModule.c_str(), "", VUTIL_ERR_P11_LOAD, "LoadLibrary"},
      {"C_GetTokenInfo missing", noTokenInfo.c_str(), "", VUTIL_ERR_P11_ENTRY_POINT, "get func (No.5) addr failed "},
      {"C_Initialize fails", full.c_str(), "C_Initialize=0x6", VUTIL_ERR_P11_INITIALIZE,
       "[PKCS11] c_initialize failed        6"},
  };
  // Each failure gives its own code and log line, and no module is registered under the path. This
  // holds for the null path as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    forward_.inject(c.inject);
    EXPECT_EQ(c.code, vutil_pkcs11_load(c.path));
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(nullptr, vutil_pkcs11_module_findByPath(c.path));
  }
  forward_.clearRules();
  // The first successful load still gets 2000, so no failed case used up an id.
  EXPECT_EQ(2000, vutil_pkcs11_load(full.c_str())) << "a failed load takes no id and the path loads again";
  // There are two initialisations: the case made to fail and this load.
  EXPECT_EQ(2u, forward_.calls("C_Initialize").size());
}

TEST_F(Pkcs11Test, EachPathLoadsAndInitialisesOnce) {
  const std::string forwarder = forwardModule();
  // Loading the same path a second time returns the same id without initialising again.
  EXPECT_EQ(2000, vutil_pkcs11_load(forwarder.c_str()));
  EXPECT_EQ(2000, vutil_pkcs11_load(forwarder.c_str()));
  EXPECT_EQ(1u, forward_.calls("C_Initialize").size());
  // SoftHSM2 is already initialised through the forwarder: its own C_Initialize answers
  // CKR_CRYPTOKI_ALREADY_INITIALIZED, which loads normally.
  EXPECT_EQ(2001, vutil_pkcs11_load(softHsmModule().c_str()));

  // A module record is found both by id and by path, and both lookups return the same object. On a
  // full forwarder, C_Sign is resolved.
  const vutil_pkcs11_module* first = vutil_pkcs11_module_findById(2000);
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ(forwarder.c_str(), first->path);
  EXPECT_EQ(first, vutil_pkcs11_module_findByPath(forwarder.c_str()));
  EXPECT_NE(nullptr, first->funcs.C_Sign);
  EXPECT_EQ(nullptr, vutil_pkcs11_module_findById(2002));
}

TEST_F(Pkcs11Test, UnloadingFinalisesAndRetiresTheIds) {
  store_.addToken("velmo");
  store_.import("velmo", makeCert(KeyKind::Rsa, certSpec("01", kSigningUsage)), "01");
  const int id = vutil_pkcs11_load(forwardModule().c_str());
  ASSERT_EQ(2000, id);
  int rc = 0;
  Entries entries = listCerts(id, &rc);
  ASSERT_EQ(1, rc);
  // The array still holds this entry after the unload below. Signing with it can therefore be
  // tried against a module that is gone.
  vutil_pkcs11_entry* entry = entriesOf(entries)[0];
  std::snprintf(entry->pin, sizeof entry->pin, "%s", kTokenUserPin);

  // Unloading calls C_Finalize once and drops the module. Listing or signing with the old id then
  // gives VUTIL_ERR_P11_NO_MODULE.
  EXPECT_EQ(0, vutil_pkcs11_unloadAll());
  EXPECT_EQ(1u, forward_.calls("C_Finalize").size());
  EXPECT_EQ(nullptr, vutil_pkcs11_module_findById(id));
  vcore_array* none = nullptr;
  EXPECT_EQ(VUTIL_ERR_P11_NO_MODULE, vutil_pkcs11_findAllCerts(id, 0, 1, &none));
  unsigned char out[1024];
  const unsigned char data[] = "data";
  EXPECT_EQ(VUTIL_ERR_P11_NO_MODULE, vutil_pkcs11_signData(entry, data, 4, 103, out, sizeof out));
  EXPECT_EQ(0, vutil_pkcs11_unloadAll()) << "unloading an empty list";

  // unloadAll does not restart the ids, unlike TearDown. The next load gets 2001, and id 2000
  // stays unknown.
  EXPECT_EQ(2001, vutil_pkcs11_load(forwardModule().c_str())) << "ids are not reused";
  EXPECT_EQ(VUTIL_ERR_P11_NO_MODULE, vutil_pkcs11_findAllCerts(id, 0, 1, &none));
  EXPECT_EQ(nullptr, none);
}

TEST_F(Pkcs11Test, ListingNeedsAnArrayAndAKnownModule) {
  // No module is loaded, yet a null array gives VCORE_ERR_ARG. The argument is checked before the
  // module is looked up.
  EXPECT_EQ(VCORE_ERR_ARG, vutil_pkcs11_findAllCerts(2000, 0, 1, nullptr));
  int rc = 0;
  EXPECT_EQ(nullptr, listCerts(2000, &rc));
  EXPECT_EQ(VUTIL_ERR_P11_NO_MODULE, rc);
}
