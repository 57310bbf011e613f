#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_pkcs12.h"
#include "morv/vopl_pkcs8.h"
#include "morv/vopl_sm2.h"
#include "morv/vopl_x509.h"
#include "vopl/internal.h"

using namespace testing_support;

namespace {

// Test passwords only; a real credential's password comes with the installation.
constexpr char kPass[] = "p12-test-pass";

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

std::string base64Of(const Bytes& der) {
  std::string text(((der.size() + 2) / 3) * 4, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der.data(), static_cast<int>(der.size()));
  return text;
}

struct Parsed {
  int rc = 0;
  vopl::X509Ptr cert;
  vopl::PkeyPtr key;
};

Parsed parse(PKCS12* p12, const char* pass) {
  X509* cert = reinterpret_cast<X509*>(1);
  EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(1);
  Parsed out;
  out.rc = vopl_p12_parse(p12, pass, &cert, &key);
  out.cert.reset(cert);
  out.key.reset(key);
  return out;
}

// The private scalar of an SM2 key, whichever type OpenSSL gave it.
std::string privateHex(EVP_PKEY* key) {
  BIGNUM* bn = nullptr;
  if (const EC_KEY* ec = vopl::borrowEcKey(key); ec != nullptr) bn = BN_dup(EC_KEY_get0_private_key(ec));
  else EXPECT_EQ(1, EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn));
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// The same key: RSA by OpenSSL's comparison, SM2 by the private scalar.
void expectSameKey(EVP_PKEY* expected, EVP_PKEY* actual) {
  ASSERT_NE(nullptr, actual);
  if (EVP_PKEY_get_id(expected) == EVP_PKEY_RSA) {
    EXPECT_EQ(1, EVP_PKEY_eq(expected, actual));
    return;
  }
  EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_get_id(actual));  // rebuilt on the library's curve
  EXPECT_EQ(privateHex(expected), privateHex(actual));
}

// A PKCS#12 made with OpenSSL's API from the given bags (keys unencrypted when keyNid is
// -1), one unencrypted safe, MAC with the test password.
vopl::Pkcs12Ptr makeP12(const std::vector<EVP_PKEY*>& keys, const std::vector<X509*>& certs, int keyNid) {
  STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
  for (EVP_PKEY* k : keys) EXPECT_NE(nullptr, PKCS12_add_key(&bags, k, 0, 2048, keyNid, kPass));
  for (X509* c : certs) EXPECT_NE(nullptr, PKCS12_add_cert(&bags, c));
  STACK_OF(PKCS7)* safes = nullptr;
  EXPECT_EQ(1, PKCS12_add_safe(&safes, bags, -1, 2048, kPass));
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  vopl::Pkcs12Ptr p12(PKCS12_add_safes(safes, 0));
  sk_PKCS7_pop_free(safes, PKCS7_free);
  EXPECT_EQ(1, PKCS12_set_mac(p12.get(), kPass, -1, nullptr, 0, 2048, nullptr));
  return p12;
}

struct Pki {
  PkiCert ca = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "0C", .subject = "/CN=P12 CA", .isCa = true});
  PkiCert rsa = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "21", .subject = "/CN=127.0.0.1"}, &ca);
  PkiCert sm2Ca = makeCert(KeyKind::Sm2, CertSpec{.serialHex = "0D", .subject = "/CN=SM2 CA", .isCa = true});
  PkiCert sm2 = makeCert(KeyKind::Sm2, CertSpec{.serialHex = "22", .subject = "/CN=SM2 Server"}, &sm2Ca);
};

Pki& pki() {
  static Pki p;
  return p;
}

}  // namespace

// Outside judge: files that `openssl pkcs12 -export` writes (AES by default, RC2/3DES with
// -legacy; RSA and SM2 keys, with the CA certificate beside the server's) open with our
// reader through the Base64 credential text: the key and its own certificate come back,
// the CA certificate does not. A wrong password gives -152103 and nothing else.
TEST(Pkcs12, OpensslExportsOpen) {
  Pki& p = pki();
  TempDir dir;
  const std::string d = dir.path().string() + "/";
  struct Row {
    const char* why;
    const PkiCert* leaf;
    const PkiCert* ca;
    const char* options;
  };
  const Row rows[] = {
      {"RSA, AES", &p.rsa, &p.ca, ""},
      {"RSA, legacy RC2 and 3DES", &p.rsa, &p.ca, " -legacy"},
      {"SM2, AES", &p.sm2, &p.sm2Ca, ""},
      {"SM2, legacy", &p.sm2, &p.sm2Ca, " -legacy"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    row.leaf->writeFiles(dir.path(), "leaf");
    row.ca->writeFiles(dir.path(), "ca");
    const CommandResult made = runCommand("openssl pkcs12 -export -inkey " + d + "leaf.key.pem -in " + d +
                                          "leaf.pem -certfile " + d + "ca.pem -passout pass:" + kPass + " -out " +
                                          d + "cred.p12" + row.options);
    ASSERT_EQ(0, made.exitCode) << made.output;
    const std::string text = base64Of(bytesOf(readFile(dir / "cred.p12")));

    vopl::Pkcs12Ptr p12(vopl_p12_loadCredential(text.c_str(), static_cast<int>(text.size())));
    ASSERT_NE(nullptr, p12);
    {
      DiagnosticsRecorder log;
      const Parsed wrong = parse(p12.get(), "wrong-pass");
      EXPECT_EQ(VOPL_ERR_P12_READ, wrong.rc);
      EXPECT_EQ(nullptr, wrong.cert);
      EXPECT_EQ(nullptr, wrong.key);
      EXPECT_EQ(nullptr, vopl_store_newFromP12(p12.get(), "wrong-pass"));
      EXPECT_TRUE(log.contains("vopl_p12_parse failed -152103"));
    }
    vopl_store* store = vopl_store_newFromP12(p12.get(), kPass);
    ASSERT_NE(nullptr, store);
    ASSERT_NE(nullptr, store->pCert);
    EXPECT_EQ(0, X509_cmp(row.leaf->cert.get(), store->pCert));
    expectSameKey(row.leaf->key.get(), store->key);
    // Prepared as every loaded certificate is: the thumbprint's hash in slot 0.
    unsigned char sha1[20];
    unsigned int sha1Len = 0;
    ASSERT_EQ(1, X509_digest(store->pCert, EVP_sha1(), sha1, &sha1Len));
    EXPECT_EQ(reinterpret_cast<void*>(static_cast<uintptr_t>(vopl_x509cert_thumbprintHash(sha1))),
              X509_get_ex_data(store->pCert, 0));
    vopl_store_free(store);
  }
}

// Files made with OpenSSL's API for the cases `openssl pkcs12` does not write: two key
// bags, plain key bags, certificates without a key, a key without its certificate.
TEST(Pkcs12, BagTable) {
  Pki& p = pki();
  const PkiCert other = makeCert(KeyKind::Rsa, CertSpec{.serialHex = "33"}, &p.ca);
  constexpr int kShrouded = NID_aes_256_cbc;
  struct Row {
    const char* why;
    std::vector<EVP_PKEY*> keys;
    std::vector<X509*> certs;
    int keyNid;
    EVP_PKEY* wantKey;
    X509* wantCert;
  };
  const Row rows[] = {
      {"two key bags: the first key, with its own certificate", {p.rsa.key.get(), other.key.get()},
       {other.cert.get(), p.rsa.cert.get(), p.ca.cert.get()}, kShrouded, p.rsa.key.get(), p.rsa.cert.get()},
      {"plain key bag, RSA", {p.rsa.key.get()}, {p.rsa.cert.get()}, -1, p.rsa.key.get(), p.rsa.cert.get()},
      {"plain key bag, SM2 rebuilt on our curve", {p.sm2.key.get()}, {p.sm2Ca.cert.get(), p.sm2.cert.get()}, -1,
       p.sm2.key.get(), p.sm2.cert.get()},
      {"SM2 key, CA certificate pushed last", {p.sm2.key.get()}, {p.sm2.cert.get(), p.sm2Ca.cert.get()}, kShrouded,
       p.sm2.key.get(), p.sm2.cert.get()},
      {"certificates without a key", {}, {p.rsa.cert.get(), p.ca.cert.get()}, -1, nullptr, nullptr},
      {"a key without its certificate", {p.rsa.key.get()}, {other.cert.get()}, kShrouded, p.rsa.key.get(), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    vopl::Pkcs12Ptr p12 = makeP12(row.keys, row.certs, row.keyNid);
    const Parsed got = parse(p12.get(), kPass);
    ASSERT_EQ(0, got.rc);
    if (row.wantKey == nullptr) EXPECT_EQ(nullptr, got.key);
    else expectSameKey(row.wantKey, got.key.get());
    if (row.wantCert == nullptr) EXPECT_EQ(nullptr, got.cert);
    else if (got.cert) EXPECT_EQ(0, X509_cmp(row.wantCert, got.cert.get()));
    else ADD_FAILURE() << "no certificate";
    if (got.key && EVP_PKEY_get_id(got.key.get()) == EVP_PKEY_EC && got.cert) {
      EXPECT_EQ(0, vopl_sm2key_checkCert(got.cert.get(), got.key.get()));
    }
  }
  // A file with neither yields a store that holds neither.
  vopl::Pkcs12Ptr empty = makeP12({}, {p.ca.cert.get()}, -1);
  vopl_store* store = vopl_store_newFromP12(empty.get(), kPass);
  ASSERT_NE(nullptr, store);
  EXPECT_EQ(nullptr, store->key);
  EXPECT_EQ(nullptr, store->pCert);
  vopl_store_free(store);
}

// Arguments, texts that are no credential, and iteration counts beyond the reader's limit.
TEST(Pkcs12, RefusalsAndLimits) {
  Pki& p = pki();
  vopl::Pkcs12Ptr p12 = makeP12({p.rsa.key.get()}, {p.rsa.cert.get()}, NID_aes_256_cbc);
  X509* cert = reinterpret_cast<X509*>(1);
  EVP_PKEY* key = reinterpret_cast<EVP_PKEY*>(1);
  EXPECT_EQ(VCORE_ERR_ARG, vopl_p12_parse(nullptr, kPass, &cert, &key));
  EXPECT_EQ(nullptr, cert);
  EXPECT_EQ(nullptr, key);
  EXPECT_EQ(VCORE_ERR_ARG, vopl_p12_parse(p12.get(), nullptr, &cert, &key));
  EXPECT_EQ(nullptr, vopl_store_newFromP12(nullptr, kPass));

  EXPECT_EQ(nullptr, vopl_p12_loadCredential(nullptr, 0));
  EXPECT_EQ(nullptr, vopl_p12_loadCredential("", 0));
  EXPECT_EQ(nullptr, vopl_p12_loadCredential("not base64!", 11));
  EXPECT_EQ(nullptr, vopl_p12_loadCredential("MIIB", 4));  // Base64, but no PKCS#12

  // The file says 2048 iterations for its MAC and its key.
  const vopl::P12Limits tight{.maxIterations = 1000}, loose{.maxIterations = 4096};
  EXPECT_EQ(VOPL_ERR_P12_READ, vopl::p12Parse(p12.get(), kPass, tight, &cert, &key));
  EXPECT_EQ(VOPL_ERR_P12_READ, vopl::p12ReadBags(p12.get(), kPass, tight, &cert, &key));
  EXPECT_EQ(nullptr, key);
  ASSERT_EQ(0, vopl::p12Parse(p12.get(), kPass, loose, &cert, &key));
  X509_free(cert);
  EVP_PKEY_free(key);
}

// PKCS#8: OpenSSL's decoder for what it knows (SM2 rebuilt on our curve), the library's SM2
// reader and its refusals.
TEST(Pkcs12, Pkcs8Keys) {
  Pki& p = pki();
  const FixtureKey p256 = makeKey(KeyKind::EcP256);
  struct Row {
    const char* why;
    EVP_PKEY* key;
    int ownReaderRc;
    int wantType;  // of vopl_pkcs8_toKey's key
  };
  const Row rows[] = {
      {"SM2", p.sm2.key.get(), 0, EVP_PKEY_EC},
      {"RSA: parameter NULL, not an OID", p.rsa.key.get(), VOPL_ERR_P8_PARAM, EVP_PKEY_RSA},
      {"EC on P-256", p256.get(), VOPL_ERR_P8_NOT_SM2, EVP_PKEY_EC},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    vopl::Pkcs8InfoPtr p8(EVP_PKEY2PKCS8(row.key));
    ASSERT_NE(nullptr, p8);
    EVP_PKEY* own = nullptr;
    EXPECT_EQ(row.ownReaderRc, vopl_def_ecKeyFromPkcs8(p8.get(), &own));
    vopl::PkeyPtr ownKey(own);
    if (row.ownReaderRc == 0) expectSameKey(row.key, ownKey.get());
    else EXPECT_EQ(nullptr, own);
    EVP_PKEY* decoded = nullptr;
    ASSERT_EQ(0, vopl_pkcs8_toKey(p8.get(), &decoded));
    vopl::PkeyPtr decodedKey(decoded);
    EXPECT_EQ(row.wantType, EVP_PKEY_get_id(decoded));
    if (row.key != p256.get()) expectSameKey(row.key, decoded);
  }

  // An SM2 PKCS#8 whose ECPrivateKey does not decode: both readers refuse it.
  vopl::Pkcs8InfoPtr broken(PKCS8_PRIV_KEY_INFO_new());
  auto* junk = static_cast<unsigned char*>(OPENSSL_malloc(4));
  std::memcpy(junk, "\x30\x02\x01\x00", 4);
  ASSERT_EQ(1, PKCS8_pkey_set0(broken.get(), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), 0, V_ASN1_OBJECT,
                               OBJ_nid2obj(NID_sm2), junk, 4));
  EVP_PKEY* none = nullptr;
  DiagnosticsRecorder log;
  EXPECT_EQ(VOPL_ERR_P8_READ, vopl_pkcs8_toKey(broken.get(), &none));
  EXPECT_EQ(nullptr, none);
  EXPECT_TRUE(log.contains("OPENSSL ERROR"));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_pkcs8_toKey(nullptr, &none));
}
