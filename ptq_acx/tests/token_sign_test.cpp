// Signing through the token modules: SoftHSM2 over PKCS#11 and the software SKF token,
// found by the gatherers and judged by the openssl command line.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core_recheck.h"
#include "morv/vcore_array.h"
#include "morv/vcore_codec.h"
#include "morv/vutil_pkcs11.h"
#include "morv/vutil_skf.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "ptq_acx/ptq_acx_cert.h"
#include "ptq_acx/ptq_acx_gather.h"
#include "ptq_acx/ptq_acx_sign.h"
#include "ptq_acx_hash_setting.h"
#include "support/pkcs11_fixture.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "sm2_prehash.h"
#include "sign_test_support.h"
#include "support/vwcyt_fixture.h"
#include "token_fixture.h"

using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::runOk;
using testing_support::setMachineValue;

using sign_test::fromBase64;
using sign_test::digestOf;
using sign_test::writeBytes;

namespace {

// Builds the certificate request each test uses: the serial, in hex, is what `select()` and
// `ptq_acx_findCertBySn` match later, and the common name is placed under the fixed C=CN, O=Velmo
// subject prefix.
CertSpec spec(const std::string& serial, const std::string& cn) {
  CertSpec s;
  s.serialHex = serial;
  s.subject = "/C=CN/O=Velmo/CN=" + cn;
  return s;
}

// Pairs a hash id of the core with the name that `digestOf` and the openssl command line use for
// the same hash, so one row drives both the signer and its judge.
struct Digest {
  int id;
  const char* openssl;
};
// Ids 101 to 105 as the core takes them in `ptq_acx_setHashAlg` and `ptq_acx_signHash`; note that
// 104 is sha512 and 105 is sha384, not the other way round.
const Digest kDigests[] = {{101, "md5"}, {102, "sha1"}, {103, "sha256"}, {104, "sha512"}, {105, "sha384"}};

// Adds the openssl judges and the one message every test signs. Both judges read files under
// `root_`, so a test must first write data.bin and, for RSA, the signer's files under the name
// "signer".
class TokenSign : public sign_test::TokenFixture {
 protected:
  // Decodes the core's Base64 into raw.sig and has `openssl dgst` verify it over data.bin with the
  // named digest. This passes only when the hash chosen by the setting is the one inside the
  // PKCS#1 signature.
  void verifyRawRsa(const std::string& openssl, const char* b64) {
    writeBytes(file("raw.sig"), fromBase64(b64));
    runOk("openssl dgst -" + openssl + " -verify " + file("signer.pub.pem").string() + " -signature " +
          file("raw.sig").string() + " " + file("data.bin").string());
  }
  // `-noverify` leaves the signer's certificate chain unchecked, so a test certificate without a
  // CA is enough. `-binary` keeps the content bytes as they are. A detached SignedData gets its
  // content from data.bin. Comparing out.bin with `data_` proves that an attached one carries
  // exactly the signed bytes.
  void verifyCms(const char* b64, bool detached) {
    writeBytes(file("p7.der"), fromBase64(b64));
    runOk("openssl cms -verify -inform DER -binary -noverify -in " + file("p7.der").string() +
          (detached ? " -content " + file("data.bin").string() : std::string()) + " -out " + file("out.bin").string());
    EXPECT_EQ(readFile(file("out.bin")), data_);
  }

  // The message signed throughout; `bytes()` and `len()` give it in the pointer and int form the
  // core takes, and data.bin must hold the same bytes for the openssl judges.
  const std::string data_ = "signed by the core on a token";
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data_.data()); }
  int len() const { return static_cast<int>(data_.size()); }
};

}  // namespace

// RSA on a SoftHSM token found over PKCS#11: for each digest, raw and attached PKCS#7 signatures
// over the data, then raw and detached PKCS#7 signatures over a digest made outside the core.
TEST_F(TokenSign, SoftHsmRsaEveryDigest) {
  testing_support::SoftHsmStore store;
  store.addToken("velmo");
  const PkiCert pki = makeCert(KeyKind::Rsa, spec("6B01", "HSM signer"));
  store.import("velmo", pki, "01");
  pki.writeFiles(root_.path(), "signer");
  testing_support::writeFile(file("data.bin"), data_);
  // The module path under the PKCS#11 provider key is what lets the gathering in `select()` reach
  // the token, so it must be set before `select`.
  setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\softhsm", "P11ImagePath",
                  testing_support::softHsmModule());
  ASSERT_NO_FATAL_FAILURE(select("6B01"));
  EXPECT_STREQ(rec_.type, "PKCS11");
  int retries = -1;
  // With no PIN set, `verifyPin` still returns 0: for PKCS#11 the PIN is only tried at signing
  // time, which is why the wrong PIN shows up as `ptq_acx_sign` returning -1007.
  EXPECT_EQ(ptq_acx_certinfo_verifyPin(&rec_, &retries), 0) << "PKCS#11 receives the PIN when it signs";
  std::vector<char> out(16384);
  ASSERT_EQ(ptq_acx_certinfo_setPin(&rec_, "000000"), 0);
  EXPECT_EQ(ptq_acx_sign(&rec_, bytes(), len(), out.data(), 1024), -1007) << "wrong PIN";
  ASSERT_EQ(ptq_acx_certinfo_setPin(&rec_, testing_support::kTokenUserPin), 0);
  for (const Digest& d : kDigests) {
    SCOPED_TRACE(d.openssl);
    ptq_acx_setHashAlg(d.id);
    // 344 Base64 characters are 86 groups of four, that is 256 signature bytes, the modulus length
    // of this RSA key.
    ASSERT_EQ(ptq_acx_sign(&rec_, bytes(), len(), out.data(), 1024), 344);
    verifyRawRsa(d.openssl, out.data());
    // The core checks its own output against the certificate DER; 0 means it accepted it.
    EXPECT_EQ(0, core_recheck::raw(data_, pki.der(), out.data()));
    ASSERT_GT(ptq_acx_p7sign(&rec_, bytes(), len(), 0, out.data(), static_cast<int>(out.size())), 0);
    verifyCms(out.data(), false);
    EXPECT_EQ(0, core_recheck::p7(data_, out.data(), false));
    // The caller's side of a hash signature: the digest of the data under the same algorithm as
    // `d.id`, which `signHash` must be given together with that id.
    const auto md = digestOf(d.openssl, data_);
    ASSERT_EQ(ptq_acx_signHash(&rec_, d.id, md.data(), static_cast<int>(md.size()), out.data(), 1024), 344);
    writeBytes(file("hash.bin"), md);
    writeBytes(file("hash.sig"), fromBase64(out.data()));
    // `pkeyutl` with `digest:` checks the PKCS#1 block over the given hash bytes, including the
    // algorithm in its DigestInfo, so the id passed to `signHash` must have been encoded into the
    // signature.
    runOk("openssl pkeyutl -verify -pubin -inkey " + file("signer.pub.pem").string() + " -pkeyopt digest:" +
          d.openssl + " -in " + file("hash.bin").string() + " -sigfile " + file("hash.sig").string());
    // The raw recheck over `data_` succeeds because hashing `data_` gives exactly the digest that
    // was signed.
    EXPECT_EQ(0, core_recheck::raw(data_, pki.der(), out.data())) << "over the data the digest was made from";
    // A SignedData made from a hash carries no content, so it is judged as detached, with data.bin
    // as the content.
    ASSERT_GT(ptq_acx_p7signHash(&rec_, d.id, md.data(), static_cast<int>(md.size()), out.data(), 8192), 0);
    verifyCms(out.data(), true);
    EXPECT_EQ(0, core_recheck::p7(data_, out.data(), true));
  }
}

// A software SKF token with one RSA container (type 1, PEM certificate) and one SM2 container
// (type 2, DER certificate). The configuration is written out here because it also sets a retry
// count of 6.
TEST_F(TokenSign, SoftSkfRsaAndSm2) {
  const PkiCert rsa = makeCert(KeyKind::Rsa, spec("7C01", "SKF RSA"));
  const PkiCert sm2 = makeCert(KeyKind::Sm2, spec("7C02", "SKF SM2"));
  rsa.writeFiles(root_.path(), "signer");
  sm2.writeFiles(root_.path(), "sm2");
  testing_support::writeFile(file("data.bin"), data_);
  const std::string config = "[device dev1]\n[application dev1/app]\npin = 123456\nretries = 6\n"
                             "[container dev1/app/rsa]\ntype = 1\nsign_cert = " + file("signer.pem").string() +
                             "\nsign_key = " + file("signer.key.pem").string() +
                             "\n[container dev1/app/sm2]\ntype = 2\nsign_cert = " + file("sm2.der").string() +
                             "\nsign_key = " + file("sm2.key.pem").string() + "\n";
  testing_support::writeFile(file("token.conf"), config);
  // The environment variable tells the soft SKF module where its configuration is; the registry
  // value points the SKF gatherer at the module.
  setenv("VELMO_SOFT_SKF_CONFIG", file("token.conf").c_str(), 1);
  setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\SKF\\Provider\\soft", "SKFImagePath", VELMO_SOFT_SKF);

  // PIN wrong, then right.
  ASSERT_NO_FATAL_FAILURE(select("7C01"));
  EXPECT_STREQ(rec_.type, "SKF");
  int retries = -1;
  ASSERT_EQ(ptq_acx_certinfo_setPin(&rec_, "654321"), 0);
  // Unlike PKCS#11, the SKF token checks the PIN at `verifyPin`: a wrong PIN gives -1040 and the
  // count falls from the configured 6 to 5.
  EXPECT_EQ(ptq_acx_certinfo_verifyPin(&rec_, &retries), -1040);
  EXPECT_EQ(retries, 5);
  ASSERT_EQ(ptq_acx_certinfo_setPin(&rec_, "123456"), 0);
  ASSERT_EQ(ptq_acx_certinfo_verifyPin(&rec_, &retries), 0);

  std::vector<char> out(16384);
  ptq_acx_setHashAlg(103);
  ASSERT_EQ(ptq_acx_sign(&rec_, bytes(), len(), out.data(), 1024), 344);
  verifyRawRsa("sha256", out.data());
  EXPECT_EQ(0, core_recheck::raw(data_, rsa.der(), out.data()));
  // Detached this time, so the CMS judge takes its content from data.bin.
  ASSERT_GT(ptq_acx_p7sign(&rec_, bytes(), len(), 1, out.data(), static_cast<int>(out.size())), 0);
  verifyCms(out.data(), true);
  EXPECT_EQ(0, core_recheck::p7(data_, out.data(), true));
  const auto md = digestOf("sha256", data_);
  ASSERT_EQ(ptq_acx_signHash(&rec_, 103, md.data(), static_cast<int>(md.size()), out.data(), 1024), 344);
  writeBytes(file("hash.bin"), md);
  writeBytes(file("hash.sig"), fromBase64(out.data()));
  runOk("openssl pkeyutl -verify -pubin -inkey " + file("signer.pub.pem").string() +
        " -pkeyopt digest:sha256 -in " + file("hash.bin").string() + " -sigfile " + file("hash.sig").string());
  EXPECT_EQ(0, core_recheck::raw(data_, rsa.der(), out.data())) << "over the data the digest was made from";

  // SM2: the token's DER signature over the data with SM3 and the default id, whatever the setting.
  ptq_acx_certinfo_clear(&rec_);
  // The record was released first and is now filled with the SM2 container's entry; its PIN has to
  // be set and verified again for this new record.
  ASSERT_NO_FATAL_FAILURE(select("7C02"));
  EXPECT_STREQ(rec_.algName, "SM2");
  ASSERT_EQ(ptq_acx_certinfo_setPin(&rec_, "123456"), 0);
  ASSERT_EQ(ptq_acx_certinfo_verifyPin(&rec_, &retries), 0);
  // Only a positive length is required, because a DER SM2 signature varies in length with the
  // sizes of r and s.
  ASSERT_GT(ptq_acx_sign(&rec_, bytes(), len(), out.data(), 1024), 0);
  writeBytes(file("sm2.sig"), fromBase64(out.data()));
  // Verified with SM3 and the default id even though the setting is still 103, so the setting
  // plays no part for SM2.
  runOk("openssl pkeyutl -verify -pubin -inkey " + file("sm2.pub.pem").string() +
        " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + file("data.bin").string() + " -sigfile " +
        file("sm2.sig").string());
  EXPECT_EQ(0, core_recheck::raw(data_, sm2.der(), out.data()));

  // `e` = SM3(Z || M). That openssl accepts the result over the data itself shows the token signs
  // `e` as it is, without hashing it again.
  const std::vector<uint8_t> e = sm2Prehash(sm2.key.get(), data_);
  ASSERT_GT(ptq_acx_signHash(&rec_, 103, e.data(), static_cast<int>(e.size()), out.data(), 1024), 0);
  writeBytes(file("sm2h.sig"), fromBase64(out.data()));
  runOk("openssl pkeyutl -verify -pubin -inkey " + file("sm2.pub.pem").string() +
        " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + file("data.bin").string() + " -sigfile " +
        file("sm2h.sig").string());
  EXPECT_EQ(0, core_recheck::raw(data_, sm2.der(), out.data())) << "the value signed was made from the data";

  // PKCS#7 over the data: the encryptedDigest (the SignedData's last OCTET STRING) is the
  // token's signature over the content it carries.
  ptq_acx_setHashAlg(102);
  // The setting is now 102, yet the check below expects SM3 in the SignedData.
  ASSERT_GT(ptq_acx_p7sign(&rec_, bytes(), len(), 0, out.data(), static_cast<int>(out.size())), 0);
  writeBytes(file("sm2.p7"), fromBase64(out.data()));
  const std::string parsed = runOk("openssl asn1parse -inform DER -in " + file("sm2.p7").string());
  EXPECT_NE(parsed.find(":sm3"), std::string::npos) << "SM3 whatever the setting";
  EXPECT_NE(parsed.find(":" + data_), std::string::npos) << "attached";
  // The same extraction as `sign_test::encryptedDigestOf`: the `':'` ending the marker comes right
  // before the hex of the last OCTET STRING, which is read up to the end of that line.
  const size_t last = parsed.rfind("OCTET STRING      [HEX DUMP]:");
  ASSERT_NE(last, std::string::npos) << parsed;
  const size_t start = parsed.find(':', last) + 1;
  writeBytes(file("sm2p7.sig"), testing_support::fromHex(parsed.substr(start, parsed.find('\n', start) - start)));
  // Passes only if the encryptedDigest is the DER SM2 signature over data.bin's bytes with SM3 and
  // the default id.
  runOk("openssl pkeyutl -verify -pubin -inkey " + file("sm2.pub.pem").string() +
        " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + file("data.bin").string() + " -sigfile " +
        file("sm2p7.sig").string());
  EXPECT_EQ(0, core_recheck::p7(data_, out.data(), false));
}

// Every store at once: each certificate gathered is found by its serial and signs.
TEST_F(TokenSign, AllStoresAtOnce) {
  // The software CSPs must be registered before a container can be created in one of them.
  ASSERT_TRUE(platform_testing::registerSoftwareCsps());
  const PkiCert capi = makeCert(KeyKind::Rsa, spec("4D01", "Store signer"));
  vwcyt_test::putIntoContainer(vwcyt_test::kAesName, "all", AT_KEYEXCHANGE, capi);
  // The certificate is linked to container "all" in the MY store, so the store gatherer finds it
  // and signs with the container's key.
  vwcyt_test::putIntoStore("MY", capi, vwcyt_test::kAesName, "all");
  testing_support::SoftHsmStore store;
  store.addToken("velmo");
  const PkiCert hsm = makeCert(KeyKind::Rsa, spec("4D02", "HSM signer"));
  store.import("velmo", hsm, "02");
  setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\softhsm", "P11ImagePath",
                  testing_support::softHsmModule());
  const PkiCert skfRsa = makeCert(KeyKind::Rsa, spec("4D03", "SKF RSA"));
  const PkiCert skfSm2 = makeCert(KeyKind::Sm2, spec("4D04", "SKF SM2"));
  skfRsa.writeFiles(root_.path(), "skfrsa");
  skfSm2.writeFiles(root_.path(), "skfsm2");
  testing_support::writeFile(file("token.conf"),
                             "[device dev1]\n[application dev1/app]\npin = 123456\nretries = 6\n"
                             "[container dev1/app/rsa]\ntype = 1\nsign_cert = " + file("skfrsa.pem").string() +
                                 "\nsign_key = " + file("skfrsa.key.pem").string() +
                                 "\n[container dev1/app/sm2]\ntype = 2\nsign_cert = " + file("skfsm2.der").string() +
                                 "\nsign_key = " + file("skfsm2.key.pem").string() + "\n");
  setenv("VELMO_SOFT_SKF_CONFIG", file("token.conf").c_str(), 1);
  // The SKF module is registered here under the HS provider key rather than the SKF provider key
  // used in the other tests; the loop below expects its containers to come first.
  setMachineValue("SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\HS", "SKFImagePath", VELMO_SOFT_SKF);
  testing_support::writeFile(file("data.bin"), data_);

  struct Row {
    const char* serial;
    const PkiCert* cert;
    const char* type;
    const char* pin;
  };
  const Row rows[] = {
      {"4D03", &skfRsa, "SKF", "123456"},
      {"4D04", &skfSm2, "SKF", "123456"},
      {"4D01", &capi, "CSP", nullptr},
      {"4D02", &hsm, "PKCS11", testing_support::kTokenUserPin},
  };
  vcore_array* list = nullptr;
  // Exactly four: one certificate each from the store and SoftHSM, and one for each of the two SKF
  // containers.
  const int found = ptq_acx_getAllSignCerts(nullptr, &list);
  // The deleter frees the list on every exit, `ASSERT` failures included; its type matches
  // `vcore_array_free`, which returns int.
  const std::unique_ptr<vcore_array, int (*)(vcore_array*)> owner(list, vcore_array_free);
  ASSERT_EQ(found, 4);
  for (int i = 0; i < 4; ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.serial);
    // The found list keeps the order: SKF (the HS module), the stores, PKCS#11.
    ptq_acx_certinfo_clear(&rec_);
    ptq_acx_certinfo& rec = rec_;  // released by the fixture on any exit
    // `findCertBySn` returns the index it matched, so row `i` must sit at position `i` of the
    // gathered list.
    ASSERT_EQ(ptq_acx_findCertBySn(list, row.serial, &rec), i);
    EXPECT_STREQ(rec.type, row.type);
    // The CSP row has no PIN: nothing is set, and `verifyPin` must still return 0.
    if (row.pin != nullptr) ASSERT_EQ(ptq_acx_certinfo_setPin(&rec, row.pin), 0);
    int retries = -1;
    ASSERT_EQ(ptq_acx_certinfo_verifyPin(&rec, &retries), 0);
    ptq_acx_setHashAlg(103);
    char out[1024];
    ASSERT_GT(ptq_acx_sign(&rec, bytes(), len(), out, sizeof out), 0);
    // Overwritten on each pass so that judge.pub.pem always holds the key of the current row.
    row.cert->writeFiles(root_.path(), "judge");
    writeBytes(file("sig.bin"), fromBase64(out));
    // SM2 is judged with SM3 and the default id, RSA with sha256, as setting 103 selects.
    if (ptq_acx_certinfo_isSm2(&rec) == 1) {
      runOk("openssl pkeyutl -verify -pubin -inkey " + file("judge.pub.pem").string() +
            " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + file("data.bin").string() + " -sigfile " +
            file("sig.bin").string());
    } else {
      runOk("openssl dgst -sha256 -verify " + file("judge.pub.pem").string() + " -signature " +
            file("sig.bin").string() + " " + file("data.bin").string());
    }
    EXPECT_EQ(0, core_recheck::raw(data_, row.cert->der(), out));
    // Released at the end of each pass; the fixture's `TearDown` releases it again if an `ASSERT`
    // leaves the loop early.
    ptq_acx_certinfo_clear(&rec);
  }
}

// A token that reports a signature shorter than its modulus, or none, gave no signature:
// every form fails with the token's signing code and nothing is encoded.
TEST_F(TokenSign, ShortTokenSignaturesAreFailures) {
  testing_support::SoftHsmStore store;
  store.addToken("velmo");
  const PkiCert hsm = makeCert(KeyKind::Rsa, spec("5E01", "HSM signer"));
  store.import("velmo", hsm, "01");
  // Only the forward module is registered for PKCS#11 here, so serial 5E01 is reached through it,
  // and its tamper rules can change the length that C_Sign reports.
  testing_support::ForwardControl forward;
  setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\forward", "P11ImagePath",
                  testing_support::forwardModule());
  const PkiCert skf = makeCert(KeyKind::Rsa, spec("5E02", "SKF RSA"));
  skf.writeFiles(root_.path(), "skf");
  useSoftSkf({{"rsa", 1, file("skf.pem").string(), file("skf.key.pem").string()}});

  struct Row {
    const char* why;
    const char* serial;
    const char* pin;
    const char* reported;  // the signature length the token reports
  };
  // Each token is made to report 16 bytes and then 0 bytes; both lengths are shorter than the
  // 256-byte modulus.
  const Row rows[] = {
      {"PKCS#11, 16 bytes", "5E01", testing_support::kTokenUserPin, "16"},
      {"PKCS#11, no bytes", "5E01", testing_support::kTokenUserPin, "0"},
      {"SKF, 16 bytes", "5E02", sign_test::kSkfPin, "16"},
      {"SKF, no bytes", "5E02", sign_test::kSkfPin, "0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ptq_acx_certinfo_clear(&rec_);
    ASSERT_NO_FATAL_FAILURE(select(row.serial));
    ASSERT_EQ(ptq_acx_certinfo_setPin(&rec_, row.pin), 0);
    int retries = -1;
    ASSERT_EQ(ptq_acx_certinfo_verifyPin(&rec_, &retries), 0);
    // Both manipulations are set on every row; each one affects only its own kind of token.
    forward.tamper(std::string("C_Sign=") + row.reported);
    setenv("VELMO_SOFT_SKF_RSA_SIG_LEN", row.reported, 1);
    std::vector<char> out(16384, 'x');
    EXPECT_EQ(ptq_acx_sign(&rec_, bytes(), len(), out.data(), 1024), -1007);
    // With no buffer and a zero length, the call must also fail rather than report a length.
    EXPECT_EQ(ptq_acx_sign(&rec_, bytes(), len(), nullptr, 0), -1007) << "no length either";
    EXPECT_EQ(ptq_acx_p7sign(&rec_, bytes(), len(), 0, out.data(), static_cast<int>(out.size())), -1007);
    const auto md = digestOf("sha1", data_);
    // Digest id 102 matches the sha1 digest made just above.
    EXPECT_EQ(ptq_acx_signHash(&rec_, 102, md.data(), static_cast<int>(md.size()), out.data(), 1024), -1007);
    EXPECT_EQ(ptq_acx_p7signHash(&rec_, 102, md.data(), static_cast<int>(md.size()), out.data(), 8192), -1007);
    forward.clearRules();
    unsetenv("VELMO_SOFT_SKF_RSA_SIG_LEN");
    // Once the manipulations are removed, the same record gives the full 344 characters, so the
    // earlier failures came from the reported length alone.
    EXPECT_EQ(ptq_acx_sign(&rec_, bytes(), len(), out.data(), 1024), 344) << "the whole signature is taken";
  }
}

// A container without a known key type is not offered; an entry whose type check fails is
// told as a container failure, not as a wrong PIN or a failed signature.
TEST_F(TokenSign, SkfContainerOfUnknownTypeIsNeitherOfferedNorAWrongPin) {
  const PkiCert rsa = makeCert(KeyKind::Rsa, spec("6F01", "SKF RSA"));
  const PkiCert empty = makeCert(KeyKind::Rsa, spec("6F02", "SKF empty"));
  rsa.writeFiles(root_.path(), "rsa");
  empty.writeFiles(root_.path(), "empty");
  // The type-0 container has a certificate but no key; only the type-1 container is a real signer.
  useSoftSkf({{"empty", 0, file("empty.pem").string(), ""},
              {"rsa", 1, file("rsa.pem").string(), file("rsa.key.pem").string()}});

  for (const char* alg : {static_cast<const char*>(nullptr), "RSA", "SM2"}) {
    SCOPED_TRACE(alg != nullptr ? alg : "any");
    vcore_array* list = nullptr;
    // The module path is passed in directly, so no registry entry is needed. With no filter or
    // with RSA, one certificate is found; with SM2, none.
    const int found = ptq_acx_getSKFSignCert(VELMO_SOFT_SKF, alg, &list);
    const std::unique_ptr<vcore_array, int (*)(vcore_array*)> owner(list, vcore_array_free);
    EXPECT_EQ(found, alg != nullptr && std::string(alg) == "SM2" ? 0 : 1);
    ptq_acx_certinfo probe{};
    // A negative index means the serial is not in the list; `probe` is released either way.
    EXPECT_LT(ptq_acx_findCertBySn(list, "6F02", &probe), 0) << "the type-0 container is not offered";
    ptq_acx_certinfo_clear(&probe);
  }

  ASSERT_NO_FATAL_FAILURE(select("6F01"));
  ASSERT_EQ(ptq_acx_certinfo_setPin(&rec_, sign_test::kSkfPin), 0);
  // For an SKF record `token` holds the module's container entry; setting `conType` to 0 makes the
  // entry's own type check fail from here on.
  auto* entry = static_cast<vutil_skf_entry*>(rec_.token);
  entry->conType = 0;  // the entry's own check refuses it from here on
  int retries = -1;
  // -1042 is kept apart from -1040 for a wrong PIN and from -1007 for a failed signature, in
  // `verifyPin`, `sign` and `p7sign` alike.
  EXPECT_EQ(ptq_acx_certinfo_verifyPin(&rec_, &retries), -1042);
  std::vector<char> out(16384);
  EXPECT_EQ(ptq_acx_sign(&rec_, bytes(), len(), out.data(), 1024), -1042);
  EXPECT_EQ(ptq_acx_p7sign(&rec_, bytes(), len(), 1, out.data(), static_cast<int>(out.size())), -1042);
}

// The program's clean-up names no kind of token: one call unloads the modules of each kind.
TEST_F(TokenSign, UnloadingTheTokensUnloadsTheModulesOfEveryKind) {
  const testing_support::SoftHsmStore store;
  const std::string p11 = testing_support::softHsmModule();
  // Both modules are loaded directly by path, without the gatherers, and `findByPath` confirms
  // that each one is registered as loaded.
  ASSERT_GE(vutil_pkcs11_load(p11.c_str()), 0);
  ASSERT_GE(vutil_skf_load(VELMO_SOFT_SKF), 0);
  ASSERT_NE(nullptr, vutil_pkcs11_module_findByPath(p11.c_str()));
  ASSERT_NE(nullptr, vutil_skf_module_findByPath(VELMO_SOFT_SKF));
  // One call with no token kind removes both the PKCS#11 and the SKF module, and calling it again
  // still returns 0.
  EXPECT_EQ(0, ptq_acx_unloadTokens());
  EXPECT_EQ(nullptr, vutil_pkcs11_module_findByPath(p11.c_str()));
  EXPECT_EQ(nullptr, vutil_skf_module_findByPath(VELMO_SOFT_SKF));
  EXPECT_EQ(0, ptq_acx_unloadTokens()) << "a second run finds nothing left";
}
