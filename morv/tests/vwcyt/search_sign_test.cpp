// Store and key-container searches, and signing through the CSPs judged by openssl.
#include <algorithm>
#include <string>
#include <vector>

#include "morv/vcore_array.h"
#include "morv/vwcyt_cert.h"
#include "morv/vwcyt_certstore.h"
#include "morv/vwcyt_csp.h"
#include "morv/vwcyt_signctx.h"
#include "support/vwcyt_fixture.h"

using namespace vwcyt_test;
using platform_testing::CapiFault;
using testing_support::CertSpec;
using testing_support::DiagnosticsRecorder;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::runCommand;
using testing_support::runOk;

namespace {

using ArrayPtr = base::COwned<vcore_array, &vcore_array_free>;

CertSpec withUsage(const char* usage, const char* serial) {
  CertSpec spec;
  spec.keyUsage = usage;
  spec.serialHex = serial;
  return spec;
}

class VwcytSearch : public CapiTest {};

TEST_F(VwcytSearch, StoreSearchAppliesBothFilters) {
  putIntoStore("MY", makeCert(KeyKind::Rsa, withUsage("digitalSignature", "01")));
  putIntoStore("MY", makeCert(KeyKind::Rsa, withUsage("", "02")));
  putIntoStore("MY", makeCert(KeyKind::Rsa, withUsage("keyEncipherment", "03")));
  putIntoStore("MY", makeCert(KeyKind::Sm2, withUsage("nonRepudiation", "04")));
  putIntoStore("MY", makeCert(KeyKind::Rsa, withUsage("dataEncipherment", "05")));
  struct Case {
    const char* why;
    int keyType, usage, count;
  };
  const Case cases[] = {
      {"signature usage, any key: no extension counts", 0, 1, 3},
      {"SM2 only", 210, 1, 1},
      {"negative filter accepts every key", -1, 1, 3},
      {"encryption usage: no extension or dataEncipherment", 0, 2, 2},
      {"no usage filter", 0, 0, 5},
      {"unknown usage filter accepts none", 0, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vcore_array* found = nullptr;
    EXPECT_EQ(c.count, vwcyt_certstore_findBySysStore("MY", c.keyType, c.usage, &found));
    EXPECT_EQ(c.count, vcore_array_count(found));
    vcore_array_free(found);
  }
  vcore_array* found = nullptr;
  EXPECT_EQ(-10002, vwcyt_certstore_findBySysStore("", 0, &found));
  EXPECT_EQ(-10002, vwcyt_certstore_findBySysStore("MY", 0, nullptr));
}

TEST_F(VwcytSearch, StoreListSkipsAMissingStore) {
  putIntoStore("MY", makeCert(KeyKind::Rsa, withUsage("digitalSignature", "01")));
  vwcyt_certstore_setStoreList();
  DiagnosticsRecorder log;
  vcore_array* found = nullptr;
  EXPECT_EQ(1, vwcyt_certstore_findAll(0, &found));
  EXPECT_TRUE(log.contains("CertOpenSystemStore LUMBANK failed"));
  putIntoStore("LUMBANK", makeCert(KeyKind::Sm2, withUsage("digitalSignature", "02")));
  EXPECT_EQ(2, vwcyt_certstore_findAll(0, &found));  // appends: one array for several searches
  EXPECT_EQ(3, vcore_array_count(found));
  vcore_array_free(found);
  vwcyt_certstore_setStoreList("");
  found = nullptr;
  EXPECT_EQ(1, vwcyt_certstore_findAll(0, &found));
  vcore_array_free(found);
}

// Enumerating containers opens none: the Microsoft CSPs have no default container here.
TEST_F(VwcytSearch, ContainerSearchNamesCspAndContainer) {
  const PkiCert rsa = makeCert(KeyKind::Rsa, withUsage("digitalSignature", "01"));
  putIntoContainer(kAesName, "rsa-a", AT_KEYEXCHANGE, rsa);
  putIntoContainer(kAesName, "rsa-b", AT_SIGNATURE, rsa);  // the same certificate twice
  vcore_array* found = nullptr;
  ASSERT_EQ(1, vwcyt_keycontainer_findInProvider(kAesName.c_str(), 0, 1, &found));
  ArrayPtr owned(found);
  const auto* cert = static_cast<PCCERT_CONTEXT>(vcore_array_get(found, 0));
  EXPECT_EQ(2, vwcyt_cert_countProperties(cert));
  unsigned char value[256];
  EXPECT_EQ(static_cast<int>(kAesName.size() + 1), vwcyt_cert_getProperty(cert, 0, value));
  EXPECT_EQ(kAesName, reinterpret_cast<char*>(value));
  EXPECT_EQ(6, vwcyt_cert_getProperty(cert, 1, value));
  EXPECT_STREQ("rsa-a", reinterpret_cast<char*>(value));
  EXPECT_EQ(0, vwcyt_keycontainer_findInProvider(kAesName.c_str(), 210, 1, &found));
  EXPECT_EQ(-260016, vwcyt_keycontainer_findInProvider("No Such CSP", 0, 1, &found));
}

// A certificate whose names cannot be stored could never be bound to its key.
TEST_F(VwcytSearch, ACertificateWithoutItsNamesIsDropped) {
  putIntoContainer(kSm2Name, "sm2", AT_SIGNATURE, makeCert(KeyKind::Sm2, withUsage("digitalSignature", "01")));
  CapiFault fault("CertSetCertificateContextProperty", NTE_FAIL, 1, 1);  // the container name
  vcore_array* found = nullptr;
  EXPECT_EQ(0, vwcyt_keycontainer_findInProvider(kSm2Name.c_str(), 0, 1, &found));
  EXPECT_EQ(0, vcore_array_count(found));
  vcore_array_free(found);
}

TEST_F(VwcytSearch, EnumerationFailureKeepsWhatWasFound) {
  putIntoContainer(kSm2Name, "a", AT_SIGNATURE, makeCert(KeyKind::Sm2, withUsage("digitalSignature", "01")));
  putIntoContainer(kSm2Name, "b", AT_SIGNATURE, makeCert(KeyKind::Sm2, withUsage("digitalSignature", "02")));
  CapiFault fault("CryptGetProvParam", NTE_FAIL, 1, 1);
  vcore_array* found = nullptr;
  EXPECT_EQ(-260017, vwcyt_keycontainer_findInProvider(kSm2Name.c_str(), 0, 1, &found));
  EXPECT_EQ(1, vcore_array_count(found));
  vcore_array_free(found);
}

TEST_F(VwcytSearch, FuzzyFindSkipsMicrosoftCsps) {
  putIntoContainer(kSm2Name, "sm2", AT_SIGNATURE, makeCert(KeyKind::Sm2, withUsage("digitalSignature", "01")));
  putIntoContainer(kAesName, "rsa", AT_SIGNATURE, makeCert(KeyKind::Rsa, withUsage("digitalSignature", "02")));
  struct Case {
    const char* why;
    const char* list;
    const char* separator;
    int count;
  };
  const Case cases[] = {
      {"a piece of the SM2 CSP's name", "Nothing:Velmo", ":", 1},
      {"an empty piece matches every CSP but the Microsoft ones", "x:", ":", 1},
      {"Microsoft CSPs are passed over", "Microsoft", ":", 0},
      {"another separator", "Nothing;SM2", ";", 1},
      {"the colon is no separator then", "Nothing:SM2", ";", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vcore_array* found = nullptr;
    EXPECT_EQ(c.count, vwcyt_keycontainer_fuzzyFind(c.list, c.separator, 0, 1, &found));
    vcore_array_free(found);
  }
  vcore_array* found = nullptr;
  EXPECT_EQ(1, vwcyt_keycontainer_fuzzyFind("Velmo", 0, &found));
  vcore_array_free(found);
}

class VwcytSign : public CapiTest {};

// The fallback's provider handle goes with the context (the fixture checks none is left).
TEST_F(VwcytSign, Sm2ContainerSignatureVerifiesWithOpenssl) {
  const PkiCert pki = makeCert(KeyKind::Sm2, withUsage("digitalSignature", "01"));
  pki.writeFiles(root_.path(), "sm2");
  putIntoContainer(kSm2Name, "sm2", AT_SIGNATURE, pki);
  vcore_array* found = nullptr;
  ASSERT_EQ(1, vwcyt_keycontainer_fuzzyFind("SM2", 0, &found));
  ArrayPtr owned(found);
  const auto* cert = static_cast<PCCERT_CONTEXT>(vcore_array_get(found, 0));

  vwcyt_signctx* ctx = vwcyt_signctx_new();
  ASSERT_EQ(0, vwcyt_signctx_setCert(ctx, cert));
  EXPECT_EQ(110, ctx->alg);
  EXPECT_EQ(static_cast<DWORD>(AT_SIGNATURE), ctx->keySpec);
  const std::string data = "message to sign";
  unsigned char sig[1024];
  const int n = vwcyt_signctx_sign(ctx, reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(data.size()), sig, 1024);
  vwcyt_signctx_free(ctx);
  ASSERT_EQ(64, n);
  vwcyt_sm2sig_toBigEndian(sig, n);
  const auto der = sm2Der(sig);
  writeBytes(root_ / "sig.der", der.data(), static_cast<int>(der.size()));
  testing_support::writeFile(root_ / "data.bin", data);
  runOk("openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -pubin -inkey " +
        (root_ / "sm2.pub.pem").string() + " -in " + (root_ / "data.bin").string() + " -sigfile " +
        (root_ / "sig.der").string());
}

// A store certificate whose key the Base CSP holds signs SHA-256 through the AES CSP.
TEST_F(VwcytSign, BaseCspKeySignsSha2ThroughTheAesCsp) {
  const PkiCert pki = makeCert(KeyKind::Rsa, withUsage("digitalSignature", "01"));
  pki.writeFiles(root_.path(), "rsa");
  putIntoContainer(kBaseName, "k", AT_KEYEXCHANGE, pki);
  putIntoStore("MY", pki, kBaseName, "k", AT_KEYEXCHANGE, PROV_RSA_FULL);
  vcore_array* found = nullptr;
  ASSERT_EQ(1, vwcyt_certstore_findAll(0, &found));
  ArrayPtr owned(found);
  const auto* cert = static_cast<PCCERT_CONTEXT>(vcore_array_get(found, 0));
  ASSERT_EQ(0, vwcyt_cert_setProvider(cert));

  vwcyt_signctx* ctx = vwcyt_signctx_new();
  ASSERT_EQ(0, vwcyt_signctx_setCert(ctx, cert));
  ctx->alg = 103;
  const std::string data = "rsa data";
  unsigned char sig[1024];
  const int n = vwcyt_signctx_sign(ctx, reinterpret_cast<const unsigned char*>(data.data()),
                                   static_cast<int>(data.size()), sig, 1024);
  ASSERT_EQ(256, n);
  EXPECT_EQ(256, vwcyt_signctx_sign(ctx, reinterpret_cast<const unsigned char*>(data.data()), 1, nullptr, 1024));
  unsigned char wrong[20] = {};
  EXPECT_EQ(-260007, vwcyt_signctx_signHash(ctx, wrong, 20, sig + 512, 1024));
  // The caller's output size bounds the copy: a 256-byte signature needs 256 bytes.
  struct SizeCase {
    const char* why;
    bool overHash;
    int outSize;
    int expected;
  };
  const SizeCase sizes[] = {
      {"100 bytes for 256", false, 100, -10003},
      {"one byte short", false, 255, -10003},
      {"size 0", false, 0, -10003},
      {"a negative size", false, -1, -10003},
      {"exactly the signature", false, 256, 256},
      {"over a hash: 100 bytes for 256", true, 100, -10003},
      {"over a hash: exactly the signature", true, 256, 256},
  };
  unsigned char sha256[32] = {};
  unsigned char bounded[300];
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.why);
    std::fill(std::begin(bounded), std::end(bounded), 0xA5);
    EXPECT_EQ(c.expected, c.overHash ? vwcyt_signctx_signHash(ctx, sha256, 32, bounded, c.outSize)
                                     : vwcyt_signctx_sign(ctx, sig, 8, bounded, c.outSize));
    if (c.expected < 0) EXPECT_EQ(0xA5, bounded[0]) << "nothing written";
  }
  EXPECT_EQ(256, vwcyt_signctx_sign(ctx, sig, 8, nullptr, 0)) << "no buffer: the length";
  // The digest the context signs with is set through the context.
  EXPECT_EQ(0, vwcyt_signctx_setHashAlg(ctx, 104));
  EXPECT_EQ(104, ctx->alg);
  EXPECT_EQ(0, vwcyt_signctx_setHashAlg(nullptr, 104)) << "a missing context is ignored";
  EXPECT_EQ(0, vwcyt_signctx_setHashAlg(ctx, 103));
  vwcyt_signctx_free(ctx);
  std::reverse(sig, sig + n);
  writeBytes(root_ / "sig.bin", sig, n);
  testing_support::writeFile(root_ / "data.bin", data);
  runOk("openssl dgst -sha256 -verify " + (root_ / "rsa.pub.pem").string() + " -signature " +
        (root_ / "sig.bin").string() + " " + (root_ / "data.bin").string());

  // The store still names the Base CSP.
  char name[256];
  EXPECT_EQ(static_cast<int>(kBaseName.size() + 1), vwcyt_cert_getProviderName(cert, name));
  EXPECT_EQ(kBaseName, name);
}

TEST_F(VwcytSign, BindingFailures) {
  const PkiCert pki = makeCert(KeyKind::Rsa, withUsage("digitalSignature", "01"));
  vwcyt::CertPtr cert = contextOf(pki);
  vwcyt_signctx* ctx = vwcyt_signctx_new();
  EXPECT_EQ(-260043, vwcyt_signctx_setCert(ctx, cert.get()));
  const char csp[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
  ASSERT_EQ(1, vwcyt_cert_addProperty(cert.get(), reinterpret_cast<const unsigned char*>(csp), sizeof csp));
  EXPECT_EQ(-260043, vwcyt_signctx_setCert(ctx, cert.get()));  // one property only
  ASSERT_EQ(2, vwcyt_cert_addProperty(cert.get(), reinterpret_cast<const unsigned char*>("none"), 5));
  EXPECT_EQ(-260016, vwcyt_signctx_setCert(ctx, cert.get()));
  EXPECT_EQ(nullptr, ctx->cert);
  unsigned char sig[1024];
  EXPECT_EQ(-260101, vwcyt_signctx_sign(ctx, sig, 1, sig, 1024));
  EXPECT_EQ(-10002, vwcyt_signctx_sign(ctx, sig, 0, sig, 1024));
  vwcyt_signctx_free(ctx);
  vwcyt_signctx_free(nullptr);
}

// A CSP failure on the way to a signature gives its own code and leaves no hash or key
// open; the binding survives it.
TEST_F(VwcytSign, CspFailuresWhileSigning) {
  const PkiCert pki = makeCert(KeyKind::Sm2, withUsage("digitalSignature", "01"));
  putIntoContainer(kSm2Name, "sm2", AT_SIGNATURE, pki);
  vwcyt::CertPtr cert = contextOf(pki);
  ASSERT_EQ(1, vwcyt_cert_addProperty(cert.get(), reinterpret_cast<const unsigned char*>(kSm2Name.c_str()),
                                      static_cast<int>(kSm2Name.size() + 1)));
  ASSERT_EQ(2, vwcyt_cert_addProperty(cert.get(), reinterpret_cast<const unsigned char*>("sm2"), 4));
  vwcyt_signctx* ctx = vwcyt_signctx_new();
  ASSERT_EQ(0, vwcyt_signctx_setCert(ctx, cert.get()));
  struct Case {
    const char* why;
    const char* function;
    bool overData;  // vwcyt_signctx_sign, else vwcyt_signctx_signHash
    int code;
  };
  const Case cases[] = {
      {"no hash object for the data", "CryptCreateHash", true, -260003},
      {"hashing the data", "CryptHashData", true, -260004},
      {"no hash object for the hash", "CryptCreateHash", false, -260003},
      {"reading the hash size", "CryptGetHashParam", false, -260005},
      {"setting the hash value", "CryptSetHashParam", false, -260006},
      {"the CSP refuses to sign data", "CryptSignHashW", true, -260102},
      {"the CSP refuses to sign a hash", "CryptSignHashW", false, -260102},
  };
  const unsigned char input[32] = {1, 2, 3};
  unsigned char sig[1024];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    {
      CapiFault fault(c.function, NTE_FAIL);
      platform_testing::startCapiCallLog();
      EXPECT_EQ(c.code, c.overData ? vwcyt_signctx_sign(ctx, input, sizeof input, sig, 1024)
                                   : vwcyt_signctx_signHash(ctx, input, sizeof input, sig, 1024));
      const auto calls = platform_testing::capiCallsOf(c.function);
      EXPECT_EQ(1u, calls.size());
      EXPECT_TRUE(!calls.empty() && calls[0].failed);
      const auto open = platform_testing::capiOpenHandles();
      EXPECT_EQ(0u, open.hashes);
      EXPECT_EQ(0u, open.keys);
    }
    EXPECT_EQ(64, c.overData ? vwcyt_signctx_sign(ctx, input, sizeof input, sig, 1024)
                             : vwcyt_signctx_signHash(ctx, input, sizeof input, sig, 1024));
  }
  vwcyt_signctx_free(ctx);
}

// A container whose key file holds another certificate's key signed with it, and the
// signature failed against the certificate that went with it. Neither the store's link nor a
// container search's names bind a key that is not the certificate's.
TEST_F(VwcytSign, AKeyThatIsNotTheCertificatesIsNotBound) {
  const PkiCert first = makeCert(KeyKind::Rsa, withUsage("digitalSignature", "01"));
  const PkiCert second = makeCert(KeyKind::Rsa, withUsage("digitalSignature", "02"));
  putIntoContainer(kAesName, "first", AT_KEYEXCHANGE, first);
  putIntoContainer(kAesName, "second", AT_KEYEXCHANGE, second);
  putIntoStore("MY", first, kAesName, "first");
  const PkiCert sm2 = makeCert(KeyKind::Sm2, withUsage("digitalSignature", "03"));
  const PkiCert otherSm2 = makeCert(KeyKind::Sm2, withUsage("digitalSignature", "04"));
  putIntoContainer(kSm2Name, "sm2", AT_SIGNATURE, sm2);
  putIntoContainer(kSm2Name, "other", AT_SIGNATURE, otherSm2);

  vcore_array* stored = nullptr;
  ASSERT_EQ(1, vwcyt_certstore_findBySysStore("MY", 0, 0, &stored));
  ArrayPtr ownedStored(stored);
  vcore_array* contained = nullptr;
  ASSERT_EQ(2, vwcyt_keycontainer_fuzzyFind("SM2", 0, &contained));
  ArrayPtr ownedContained(contained);
  const struct {
    const char* why;
    PCCERT_CONTEXT cert;
    const char* line;  // what the library's log says of the refusal
  } kCases[] = {
      {"a store certificate", static_cast<PCCERT_CONTEXT>(vcore_array_get(stored, 0)),
       "-2146893803, CryptAcquireCertificatePrivateKey"},  // NTE_BAD_PUBLIC_KEY
      {"a container's certificate", static_cast<PCCERT_CONTEXT>(vcore_array_get(contained, 0)),
       "the container's key is not the certificate's"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    vwcyt_signctx* ctx = vwcyt_signctx_new();
    EXPECT_EQ(0, vwcyt_signctx_setCert(ctx, c.cert)) << "bound while the keys are in place";
    vwcyt_signctx_free(ctx);
  }
  swapKeyFiles(root_.path(), "Microsoft RSA", "first", "second", AT_KEYEXCHANGE);
  swapKeyFiles(root_.path(), kSm2Name, "sm2", "other", AT_SIGNATURE);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    DiagnosticsRecorder log;
    vwcyt_signctx* ctx = vwcyt_signctx_new();
    EXPECT_EQ(-260043, vwcyt_signctx_setCert(ctx, c.cert));
    EXPECT_EQ(0u, ctx->hProv);
    EXPECT_EQ(nullptr, ctx->cert);
    EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.lines());
    vwcyt_signctx_free(ctx);
  }
}

// A container that exists but holds no key cannot be bound, and its provider is released.
TEST_F(VwcytSign, ContainerWithoutKey) {
  using platform::unicode::utf8ToUtf16;
  HCRYPTPROV created = 0;
  ASSERT_TRUE(CryptAcquireContextW(&created, u"empty", utf8ToUtf16(kSm2Name).c_str(), PROV_RSA_FULL, CRYPT_NEWKEYSET));
  ASSERT_TRUE(CryptReleaseContext(created, 0));
  vwcyt::CertPtr cert = contextOf(makeCert(KeyKind::Sm2, withUsage("digitalSignature", "01")));
  ASSERT_EQ(1, vwcyt_cert_addProperty(cert.get(), reinterpret_cast<const unsigned char*>(kSm2Name.c_str()),
                                      static_cast<int>(kSm2Name.size() + 1)));
  ASSERT_EQ(2, vwcyt_cert_addProperty(cert.get(), reinterpret_cast<const unsigned char*>("empty"), 6));
  vwcyt_signctx* ctx = vwcyt_signctx_new();
  platform_testing::startCapiCallLog();
  EXPECT_EQ(-260018, vwcyt_signctx_setCert(ctx, cert.get()));
  EXPECT_EQ(0u, ctx->hProv);
  EXPECT_EQ(nullptr, ctx->cert);
  EXPECT_EQ(0u, platform_testing::capiOpenHandles().providers);
  EXPECT_EQ(2u, platform_testing::capiCallsOf("CryptGetUserKey").size());  // signature, then exchange
  vwcyt_signctx_free(ctx);
}

}  // namespace
