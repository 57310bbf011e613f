// The certificate search over devices, applications and containers: what it finds, what it
// skips, that it closes what it opens, and what a hostile token gets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "skf_token_fixture.h"
#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "morv/vutil_errors.h"
#include "morv/vutil_skf.h"

namespace {

using skftest::Bytes;
using skftest::EntryArray;
using skftest::entryOf;
using skftest::SkfTokenTest;
using testing_support::DiagnosticsRecorder;

// Copies the entry's first certLen bytes out of its fixed cert field, so certificates compare as
// byte vectors in EXPECT_EQ and a failure prints them.
Bytes certOf(const vutil_skf_entry* entry) { return Bytes(entry->cert, entry->cert + entry->certLen); }

// "dev/con/usage" of every entry, in order.
std::vector<std::string> placesOf(const EntryArray& entries) {
  // Each place has four parts, the application between device and container, e.g. "dev1/app/sm2/0"
  // for dev1's SM2 encryption certificate; the order of the vector is the order of the array.
  std::vector<std::string> places;
  for (int i = 0; i < vcore_array_count(entries.get()); ++i) {
    const vutil_skf_entry* e = skftest::entryAt(entries, i);
    places.push_back(std::string(e->devName) + "/" + e->appName + "/" + e->conName + "/" + std::to_string(e->usage));
  }
  return places;
}

// The fixture's standard token has two devices, each with one application "app" holding an "rsa"
// and an "sm2" container, which is why the plain search gives 2 × 2 = 4 entries.
TEST_F(SkfTokenTest, TwoDevicesGiveFourEntriesAndEverythingIsClosedAgain) {
  const int id = load();
  // raw starts null; on success the search stores an array there, which EntryArray then owns and
  // releases.
  vcore_array* raw = nullptr;
  // The form without a kind yields the same four places as kVutilSkfKindSign in the next test, so
  // it searches signature certificates only.
  ASSERT_EQ(4, vutil_skf_findAllCerts(id, &raw)) << "the server's form: signature certificates";
  EntryArray entries(raw);
  EXPECT_EQ((std::vector<std::string>{"dev1/app/rsa/1", "dev1/app/sm2/1", "dev2/app/rsa/1", "dev2/app/sm2/1"}),
            placesOf(entries));
  for (int i = 0; i < 4; ++i) {
    const vutil_skf_entry* entry = entryAt(entries, i);
    SCOPED_TRACE(entry->conName);
    // The container name fixes the expectations: conType 1 and the RSA certificate for "rsa",
    // conType 2 and the SM2 certificate for "sm2".
    const bool isRsa = std::string(entry->conName) == "rsa";
    EXPECT_EQ(id, entry->moduleId);
    EXPECT_EQ(isRsa ? 1 : 2, entry->conType);
    EXPECT_EQ(isRsa ? rsa.der() : sm2.der(), certOf(entry));
    // A found entry carries no session: no holders beyond the array, an empty PIN and no device,
    // application or container handle, so the search hands back nothing that is still open.
    EXPECT_EQ(0, entry->refCount);
    EXPECT_STREQ("", entry->pin);
    EXPECT_EQ(nullptr, entry->hDev);
    EXPECT_EQ(nullptr, entry->hApp);
    EXPECT_EQ(nullptr, entry->hCon);
    // A freshly found entry must already pass the same check that guards open, close and signing.
    EXPECT_EQ(0, vutil_skf_entry_check(entry));
  }
  // openHandles asks the soft token how many of its handles are still open; zero means every
  // connect and open of the search was matched by a close.
  EXPECT_EQ(0, openHandles());
  // Compared with each other rather than with a number, so the check holds however often a device
  // is connected during the walk.
  EXPECT_EQ(calls("SKF_ConnectDev").size(), calls("SKF_DisConnectDev").size());
  // One open and one close per container: 2 devices × 2 containers = 4.
  EXPECT_EQ(4u, calls("SKF_OpenContainer").size());
  EXPECT_EQ(4u, calls("SKF_CloseContainer").size());

  // Passing the same raw again adds to the array EntryArray already owns instead of replacing it:
  // 4 + 4 = 8 entries.
  ASSERT_EQ(4, vutil_skf_findAllCerts(id, kVutilSkfKindSign, &raw)) << "a second search appends";
  EXPECT_EQ(8, vcore_array_count(entries.get()));
}

TEST_F(SkfTokenTest, KindsChooseTheCertificates) {
  const struct {
    const char* why;
    int kind;
    std::vector<std::string> places;
  } cases[] = {
      {"both: signature first, a container without an encryption certificate gives one",
       kVutilSkfKindBoth,
       {"dev1/app/rsa/1", "dev1/app/sm2/1", "dev1/app/sm2/0", "dev2/app/rsa/1", "dev2/app/sm2/1", "dev2/app/sm2/0"}},
      {"signature certificates", kVutilSkfKindSign, {"dev1/app/rsa/1", "dev1/app/sm2/1", "dev2/app/rsa/1", "dev2/app/sm2/1"}},
      {"encryption certificates", kVutilSkfKindEncrypt, {"dev1/app/sm2/0", "dev2/app/sm2/0"}},
      {"kind 3 exports nothing", 3, {}},
      {"a negative kind exports nothing", -1, {}},
  };
  // Each case clears the call log first, so the export check below sees only this case's search.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    clearCalls();
    EntryArray entries = find(c.kind);
    EXPECT_EQ(c.places, placesOf(entries));
    // For a kind that matches nothing (3 or -1) the token must not even be asked for a
    // certificate.
    if (c.places.empty()) EXPECT_TRUE(calls("SKF_ExportCertificate").empty());
    // Only kinds that include encryption give this entry; when present it must hold the separate
    // SM2 encryption certificate, not the signature one.
    if (const vutil_skf_entry* enc = entryOf(entries, "dev1", "sm2", kVutilSkfUsageEncrypt)) {
      EXPECT_EQ(sm2Enc.der(), certOf(enc));
    }
    // Every kind, including the ones that find nothing, must close what the walk opened.
    EXPECT_EQ(0, openHandles());
  }
}

// One failing call is logged and skipped; the rest of the token is still searched, and what
// was opened is closed.
TEST_F(SkfTokenTest, FailuresArePassedOver) {
  const struct {
    const char* why;
    const char* function;
    // Without "@object" the fault hits every call of the function, so a failing application list
    // on both devices leaves 0 entries; with "@sm2" only that object's call fails, leaving the
    // other container kind's 2 entries.
    const char* fault;  // code[@object]
    // How many entries the search still returns, e.g. dev1 not connecting leaves dev2's two
    // signature entries.
    int found;
    // The diagnostic prints the code in lower-case hex without "0x" or leading zeros: the fault
    // "0x0A00001C" appears as "a00001c".
    const char* line;
  } cases[] = {
      {"certificate export of one container kind", "SKF_ExportCertificate", "0x0A00001C@sm2", 2,
       "skf_exportCertificate sign sm2 failed  a00001c, continue"},
      {"one device does not connect", "SKF_ConnectDev", "0x0A000023@dev1", 2, "skf_connectDev dev1 failed  a000023, continue"},
      {"application list of every device", "SKF_EnumApplication", "0x0A000001", 0,
       "vutil_skf_findDevCerts  dev1 failed -160142, continue"},
      {"application does not open", "SKF_OpenApplication", "0x0A00002E", 0, "skf_openApplication app failed  a00002e, continue"},
      {"container list", "SKF_EnumContainer", "0x0A000001", 0, "vutil_skf_findAppCerts  app failed -160143, continue"},
      {"one container does not open", "SKF_OpenContainer", "0x0A000006@rsa", 2, "skf_openContainer rsa failed  a000006, continue"},
      {"container type unreadable", "SKF_GetContainerType", "0x0A000001@sm2", 2,
       "skf_getContainerType sm2 failed  a000001, continue"},
  };
  const int id = load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The soft token reads its faults from an environment variable named after the SKF function,
    // e.g. VELMO_SOFT_SKF_FAULT_SKF_ConnectDev.
    const std::string variable = std::string("VELMO_SOFT_SKF_FAULT_") + c.function;
    setenv(variable.c_str(), c.fault, 1);
    // A recorder per case, so contains() looks only at what this case's search logged.
    DiagnosticsRecorder diagnostics;
    vcore_array* raw = nullptr;
    // A skipped failure still gives a count, not an error, even when the count is 0.
    EXPECT_EQ(c.found, vutil_skf_findAllCerts(id, kVutilSkfKindSign, &raw));
    EntryArray entries(raw);
    EXPECT_TRUE(diagnostics.contains(c.line)) << c.line;
    // Even with a step failing midway, whatever was opened before it must be closed again.
    EXPECT_EQ(0, openHandles());
    // Removed at the end of the case so the next case's search runs with only its own fault set.
    unsetenv(variable.c_str());
  }
}

TEST_F(SkfTokenTest, CloseFailuresAreOnlyLogged) {
  const int id = load();
  const struct {
    const char* function;
    const char* line;
  } cases[] = {
      {"SKF_CloseContainer", "skf_closeContainer rsa failed  a000001, continue"},
      {"SKF_CloseApplication", "skf_closeApplication app failed  a000001, continue"},
      {"SKF_DisConnectDev", "skf_disConnectDev dev1 failed  a000001, continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    // The fault has no "@object", so every close of this kind fails during the search.
    setenv((std::string("VELMO_SOFT_SKF_FAULT_") + c.function).c_str(), "0x0A000001", 1);
    DiagnosticsRecorder diagnostics;
    vcore_array* raw = nullptr;
    // All 4 entries are still found: a failing close is logged and the walk goes on with what it
    // had read.
    EXPECT_EQ(4, vutil_skf_findAllCerts(id, kVutilSkfKindSign, &raw));
    EntryArray entries(raw);
    // The line names the first object closed (rsa, app, dev1); the later failing closes are not
    // checked.
    EXPECT_TRUE(diagnostics.contains(c.line)) << c.line;
    unsetenv((std::string("VELMO_SOFT_SKF_FAULT_") + c.function).c_str());
  }
}

// Unlike the skipped failures above, a failing device list ends the search with an error code
// instead of a count.
TEST_F(SkfTokenTest, DeviceListFailureFailsTheSearch) {
  setenv("VELMO_SOFT_SKF_FAULT_SKF_EnumDev", "0x0A000001", 1);
  DiagnosticsRecorder diagnostics;
  vcore_array* raw = nullptr;
  EXPECT_EQ(VUTIL_ERR_SKF_ENUM_DEV, vutil_skf_findAllCerts(load(), kVutilSkfKindSign, &raw));
  // The failed search leaves the caller's pointer untouched, so there is no array to release.
  EXPECT_EQ(nullptr, raw);
  EXPECT_TRUE(diagnostics.contains("skf_enumDev failed  a000001"));
}

TEST_F(SkfTokenTest, HiddenDeviceIsNotSearched) {
  // "present = 0" hides dev2 from the token's device list, so only dev1's two signature entries
  // remain.
  useConfig(device("dev1") + device("dev2", "present = 0\n"));
  EntryArray entries = find();
  EXPECT_EQ((std::vector<std::string>{"dev1/app/rsa/1", "dev1/app/sm2/1"}), placesOf(entries));
}

TEST_F(SkfTokenTest, ArgumentChecks) {
  const int id = load();
  const vutil_skf_module* module = vutil_skf_module_findById(id);
  vcore_array* raw = nullptr;
  // 256 bytes is one more than the longest name the name-list parser keeps (255), so a device name
  // this long could not be stored whole.
  const std::string name256(256, 'd');
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_findAllCerts(id, kVutilSkfKindSign, nullptr));
  // id + 1 was never handed out by load, so it resolves to no module.
  EXPECT_EQ(VUTIL_ERR_SKF_MODULE_ID, vutil_skf_findAllCerts(id + 1, kVutilSkfKindSign, &raw));
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_findDevCerts(nullptr, nullptr, "dev1", &raw));
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_findDevCerts(nullptr, module, name256.c_str(), &raw)) << "would be cut";
  // An empty application name is refused like a missing one.
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_findAppCerts(module, "dev1", "", nullptr, &raw));
  EXPECT_EQ(VCORE_ERR_ARG, vutil_skf_findAppCerts(module, "dev1", "app", nullptr, nullptr));
  // None of the refused calls wrote to raw.
  EXPECT_EQ(nullptr, raw);
}

// Hostile tokens: lists without terminators, sizes larger than the buffer, certificates
// larger than the field or not certificates at all. AddressSanitizer judges the reads.
TEST_F(SkfTokenTest, HostileTokensGetErrorsNeverReadsPastABuffer) {
  // 5000 bytes is larger than the 4096-byte certificate field named in the diagnostics below.
  std::string bigCert(5000, '\x30');
  testing_support::writeFile(root / "big.der", bigCert);
  testing_support::writeFile(root / "junk.der", "not a certificate at all");
  // A lone RSA container with its key; the certificate cases each append their own sign_cert to
  // it.
  const std::string rsaConfig = "[container dev1/app/rsa]\ntype = 1\nsign_key = " + file("rsa.key.pem");
  // 300 bytes is past the 255-byte limit on a name, so this device is dropped from the list while
  // dev1 is still searched.
  const std::string longName(300, 'L');
  const struct {
    const char* why;
    std::string config;
    // Either the entry count the search returns or the error code it fails with.
    int rc;
    const char* line;  // a diagnostic the failure must leave, or ""
  } cases[] = {
      {"names without terminators are bounded by the list", "[module]\nunterminated_lists = 1\n" + standardConfig(), 4, ""},
      {"lists claimed larger than the buffer are clamped", "[module]\noversize = lists\n" + standardConfig(), 4, ""},
      {"a list announced at 2 GiB is refused", "[module]\noversize = announce\n" + standardConfig(),
       VUTIL_ERR_SKF_ENUM_DEV, "skf name list of 2147483647 bytes refused"},
      {"every certificate claimed larger than the field", "[module]\noversize = cert\n" + standardConfig(), 0,
       "skf_exportCertificate sign rsa gave 8192 bytes, not a certificate within 4096 bytes, continue"},
      {"a certificate of 5000 bytes does not fit", "[device dev1]\n[application dev1/app]\n" + rsaConfig +
           "\nsign_cert = " + file("big.der") + "\n", 0, "skf_exportCertificate sign rsa failed  a000020, continue"},
      {"a certificate of 5000 bytes claimed in full",
       "[module]\noversize = cert\n[device dev1]\n[application dev1/app]\n" + rsaConfig + "\nsign_cert = " +
           file("big.der") + "\n",
       0, "not a certificate within 4096 bytes"},
      {"bytes that are no certificate", "[device dev1]\n[application dev1/app]\n" + rsaConfig + "\nsign_cert = " +
           file("junk.der") + "\n", 0, "not a certificate within 4096 bytes"},
      {"a device name of 300 bytes is skipped", "[device " + longName + "]\n" + device("dev1"), 2,
       "skf name of 300 bytes skipped"},
      {"everything at once", "[module]\nunterminated_lists = 1\noversize = lists cert pubkey digest signature\n" +
           standardConfig(), 0, ""},
  };
  // One load serves every case: useConfig changes the token behind the same module id.
  const int id = load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    useConfig(c.config);
    DiagnosticsRecorder diagnostics;
    vcore_array* raw = nullptr;
    EXPECT_EQ(c.rc, vutil_skf_findAllCerts(id, kVutilSkfKindSign, &raw));
    EntryArray entries(raw);
    // An empty line means the case only checks the return code and the open handles.
    if (*c.line != '\0') EXPECT_TRUE(diagnostics.contains(c.line)) << c.line;
    // AddressSanitizer watches the reads while this checks that every failure path still closed
    // its handles.
    EXPECT_EQ(0, openHandles());
  }
}

}  // namespace
