/*
 * Tests how signing certificates are gathered from the certificate stores and from token modules
 * listed in the registry. Provider tables are read from machine keys under the PKCS#11 and SKF
 * list paths. getAllSignCerts builds a list of ptq_acx_signcert entries filtered by algorithm, and
 * the PKCS#11 path runs against a software token module. The fixture builds on the platform test
 * base and unloads all PKCS#11 modules in TearDown before the base tears down, so no loaded module
 * carries over to the next case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "morv/vcore_array.h"
#include "platform/registry.h"
#include "platform_testing/codepage.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx_log_text.h"
#include "support/test_support.h"
#include "morv/vutil_pkcs11.h"
#include "ptq_acx/ptq_acx_cert.h"
#include "ptq_acx/ptq_acx_gather.h"
#include "support/pkcs11_fixture.h"
#include "support/vwcyt_fixture.h"

using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::setMachineValue;

namespace {

// Frees a found list and, through its element free, each entry in it.
struct ListDeleter {
  void operator()(vcore_array* a) const { vcore_array_free(a); }
};
using ListPtr = std::unique_ptr<vcore_array, ListDeleter>;

const ptq_acx_signcert* at(const vcore_array* list, int i) {
  return static_cast<const ptq_acx_signcert*>(vcore_array_get(list, i));
}

// Registry paths under which each provider is a subkey; the gather code reads each module path
// from a value there.
constexpr char kP11List[] = "SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider";
constexpr char kSkfList[] = "SOFTWARE\\VELMO_II\\Cryptography\\SKF\\Provider";

CertSpec spec(const std::string& serial, const std::string& subject) {
  CertSpec s;
  s.serialHex = serial;
  s.subject = subject;
  return s;
}

class Gather : public vwcyt_test::CapiTest {
 protected:
  // Modules are unloaded first, while the base's platform state still exists.
  void TearDown() override {
    vutil_pkcs11_unloadAll();
    CapiTest::TearDown();
  }
};

}  // namespace

TEST_F(Gather, ProviderTablesTakeSixteenAndPackThePaths) {
  // Registers twenty PKCS#11 providers, p00 to p19, though the tables hold at most
  // kPtqAcxMaxProviders.
  for (int i = 0; i < 20; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "p%02d", i);
    // p03 has no module path: it is logged and left out of the path table.
    setMachineValue(std::string(kP11List) + "\\" + name, i == 3 ? "" : "P11ImagePath", "/opt/" + std::string(name) + ".so");
  }
  char names[kPtqAcxMaxProviders][kPtqAcxProviderSlot];
  // The name table is capped at 16 although 20 providers are registered.
  ASSERT_EQ(ptq_acx_getPkcs11ProviderNamesByWow(names, 1), 16);
  char paths[kPtqAcxMaxProviders][kPtqAcxProviderSlot];
  const int n = ptq_acx_getPkcs11ProvidersByWow(paths, 1);
  // The paths come from the same 16 names less p03, whose value name is empty, so 15 paths are
  // returned, packed with no gap.
  ASSERT_EQ(n, 15);
  std::vector<std::string> got(paths, paths + n);
  for (const std::string& p : got) EXPECT_NE(p, "/opt/p03.so");
  // With no SKF list key, the name table returns -1035.
  EXPECT_EQ(ptq_acx_getSkfProviderNamesByWow(names, 1), -1035) << "no SKF list key";
  char out[256];
  // An empty provider name gives -1001 and an unregistered one gives -1034.
  EXPECT_EQ(ptq_acx_getSkfProviderByWow("", 1, out, 255), -1001);
  EXPECT_EQ(ptq_acx_getSkfProviderByWow("none", 1, out, 255), -1034);
}

TEST_F(Gather, StoresByAlgorithm) {
  vcore_array* raw = nullptr;
  // With no certificates anywhere the call returns -3011 and leaves the out list null, so there is
  // nothing to free.
  EXPECT_EQ(ptq_acx_getAllSignCerts(nullptr, &raw), -3011) << "nothing anywhere";
  EXPECT_EQ(raw, nullptr);

  const PkiCert rsa = makeCert(KeyKind::Rsa, spec("0101", "/CN=Store RSA"));
  const PkiCert sm2 = makeCert(KeyKind::Sm2, spec("0202", "/CN=Store SM2"));
  // The RSA certificate is placed in container rsa-c, and its MY store entry names that container.
  vwcyt_test::putIntoContainer(vwcyt_test::kAesName, "rsa-c", AT_KEYEXCHANGE, rsa);
  vwcyt_test::putIntoStore("MY", rsa, vwcyt_test::kAesName, "rsa-c");
  vwcyt_test::putIntoStore("LUMBANK", sm2);
  vwcyt_test::putIntoStore("MY", rsa);  // the same certificate again: listed once

  struct Row {
    const char* alg;
    int count;
    const char* firstAlg;
    const char* why;
  };
  const Row rows[] = {
      {nullptr, 2, "RSA", "any algorithm: both stores, MY first"},
      {"rsa", 1, "RSA", "RSA only, any case"},
      {"SM2", 1, "SM2", "SM2 only"},
  };
  for (const Row& row : rows) {
    vcore_array* list = nullptr;
    // The count is the number of entries in the list returned, and the algorithm filter ignores
    // case.
    EXPECT_EQ(ptq_acx_getAllSignCerts(row.alg, &list), row.count) << row.why;
    ListPtr owner(list);
    ASSERT_GE(vcore_array_count(list), 1) << row.why;
    EXPECT_STREQ(at(list, 0)->type, "CSP") << row.why;
    EXPECT_STREQ(at(list, 0)->algName, row.firstAlg) << row.why;
  }

  // Each found certificate is found again by its serial number.
  vcore_array* list = nullptr;
  // An empty algorithm acts like null and lists both certificates.
  ASSERT_EQ(ptq_acx_getAllSignCerts("", &list), 2);
  ListPtr owner(list);
  ptq_acx_certinfo rec{};
  // Index 1 is the SM2 store entry, listed after MY's RSA one.
  EXPECT_EQ(ptq_acx_findCertBySn(list, "0202", &rec), 1);
  EXPECT_STREQ(rec.subjectCn, "Store SM2");
  ptq_acx_certinfo_clear(&rec);
  vcore_array* none = nullptr;
  EXPECT_EQ(ptq_acx_getSignCertByType(nullptr, "csp", nullptr, &none), -3021) << "type compared exactly";
}

// Only RSA signs on the PKCS#11 path, so an SM2 or a P-256 certificate on a token is never
// offered (it would ask for the PIN, then fail to sign).
TEST_F(Gather, Pkcs11OffersOnlyRsaCertificates) {
  testing_support::SoftHsmStore store;
  store.addToken("velmo");
  store.import("velmo", makeCert(KeyKind::Rsa, spec("0A01", "/CN=Token RSA")), "01");
  store.import("velmo", makeCert(KeyKind::Sm2, spec("0A02", "/CN=Token SM2")), "02", false);  // SoftHSM2 takes no SM2 key
  store.import("velmo", makeCert(KeyKind::EcP256, spec("0A03", "/CN=Token P-256")), "03");
  // Registers the software token module as a PKCS#11 provider, so the gather loads it and lists
  // its certificates.
  setMachineValue(std::string(kP11List) + "\\softhsm", "P11ImagePath", testing_support::softHsmModule());

  vcore_array* list = nullptr;
  // Of the three certificates on the token, only the RSA one is listed.
  ASSERT_EQ(ptq_acx_getAllSignCerts(nullptr, &list), 1);
  ListPtr owner(list);
  EXPECT_STREQ(at(list, 0)->type, "PKCS11");
  EXPECT_STREQ(at(list, 0)->algName, "RSA");
  EXPECT_EQ(std::string(at(list, 0)->moduleName), testing_support::softHsmModule());
  ptq_acx_certinfo rec{};
  // Loads the certificate through the PKCS#11 entry; the record is cleared afterwards to release
  // it.
  ASSERT_EQ(ptq_acx_certinfo_parse(at(list, 0), &rec), 0);
  EXPECT_STREQ(rec.subjectCn, "Token RSA");
  ptq_acx_certinfo_clear(&rec);

  vcore_array* rsaOnly = nullptr;
  ASSERT_EQ(ptq_acx_getAllSignCerts("RSA", &rsaOnly), 1);
  ListPtr rsaOwner(rsaOnly);
  EXPECT_STREQ(at(rsaOnly, 0)->algName, "RSA");
  vcore_array* sm2 = nullptr;
  EXPECT_EQ(ptq_acx_getAllSignCerts("SM2", &sm2), -3011) << "PKCS#11 is not asked for SM2";
  // Asking the PKCS#11 path directly for SM2 gives -2034, and a module that cannot be loaded gives
  // -1041.
  EXPECT_EQ(ptq_acx_getP11SignCert(testing_support::softHsmModule().c_str(), "SM2", &sm2), -2034);
  EXPECT_EQ(ptq_acx_getP11SignCert("/nonexistent/module.so", "", &sm2), -1041);
}

// The log is UTF-8, like the certificates' names in it. A module path is read in the ANSI code
// page: under a GBK locale its Chinese folder name stays readable in the log (as UTF-8) rather
// than showing as escaped GBK bytes, and what GBK cannot decode is escaped byte by byte.
TEST_F(Gather, LogShowsAnsiPathsAsUtf8) {
  const struct {
    const char* locale;
    std::string ansi;
    std::string logged;
  } cases[] = {
      {"C.UTF-8", "/opt/模块\x1B\xC2\x9B\xFF", "/opt/模块\\x1B\\xC2\\x9B\\xFF"},
      {"zh_CN.GBK", "/opt/\xC4\xA3\xBF\xE9\x1B", "/opt/模块\\x1B"},
      {"zh_CN.GBK", "/opt/\xC4\xA3\xFF\xBF\xE9\xC4", "/opt/模\\xFF块\\xC4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // Switches the ANSI code page for the scope of one case.
    platform_testing::AnsiCodePageLocale locale(c.locale);
    ASSERT_TRUE(locale.available());
    // The path is converted to UTF-8 under the current code page, and each byte that cannot be
    // decoded is written as a \x escape.
    EXPECT_EQ(c.logged, ptq_acx::ansiTextForLog(c.ansi.c_str()));
  }
  platform_testing::AnsiCodePageLocale gbk("zh_CN.GBK");
  ASSERT_TRUE(gbk.available());
  // A provider whose module file does not exist is registered, so the failed look-up writes its
  // path to the log.
  setMachineValue(std::string(kP11List) + "\\missing", "P11ImagePath", "/nonexistent/模块/p11.so");
  const std::string log = (root_ / "sign.log").string();
  ASSERT_EQ(0, ptq_acx_setLog(log.c_str(), 0));
  vcore_array* list = nullptr;
  // The module cannot be loaded, so no certificate is found and the failure goes to the log.
  EXPECT_EQ(ptq_acx_getAllSignCerts("RSA", &list), -3011);
  ListPtr owner(list);
  // Resetting the log closes it before the file is read.
  ptq_acx_log_reset();
  const std::string text = testing_support::readFile(log);
  EXPECT_NE(std::string::npos, text.find("find PKCS11 certs with /nonexistent/模块/p11.so failed")) << text;
}
