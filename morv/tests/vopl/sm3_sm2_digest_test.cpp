/*
 * Checks the SM3-with-SM2 digest e = SM3(Z || M), where Z comes from the id and the public key of
 * the certificate held in a vopl_store. Both the one-shot form and the incremental form (init,
 * updates, final) are covered. The judge is OpenSSL: it signs e as a finished digest, and the
 * command line must verify that signature over the message with the same id, which holds only if
 * the two digests match. The digest code takes the key from the store's certificate and keeps it
 * in store->key. Refusal cases check codes, logged diagnostics, a context left usable for plain
 * SM3, and unwritten output.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "vopl/ossl_owners.h"
#include "morv/sm3.h"
#include "morv/vopl_def.h"
#include "morv/vopl_evp_digest.h"
#include "morv/vopl_sm2.h"

using testing_support::CertSpec;
using testing_support::DiagnosticsRecorder;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::randomBytes;
using testing_support::runCommand;
using testing_support::TempDir;
using testing_support::toHex;

namespace {

using Bytes = std::vector<uint8_t>;

using vopl::StorePtr;

// A store holding (a reference to) the certificate only.
StorePtr storeForCert(X509* cert) {
  StorePtr store(vopl_store_new());
  // The reference count is raised before the pointer is handed to the store, so the fixture and
  // the store each hold one reference.
  X509_up_ref(cert);
  store->pCert = cert;
  return store;
}

Bytes sm3WithSm2(vopl_store* store, const Bytes& data, const std::string& id) {
  Bytes e(32);
  const auto* idBytes = reinterpret_cast<const unsigned char*>(id.data());
  // An empty id is passed as a null pointer, which selects the default id.
  EXPECT_EQ(32, vopl_sm3WithSm2_digest(store, data.data(), static_cast<int>(data.size()),
                                       id.empty() ? nullptr : idBytes, static_cast<int>(id.size()),
                                       e.data(), 32));
  return e;
}

// OpenSSL signs e as a ready digest; the command line then verifies that signature over the
// message, computing SM3(Z || M) itself: it passes only when our e is OpenSSL's e.
bool commandLineAgreesWithE(const PkiCert& signer, const Bytes& e, const Bytes& message,
                            const std::string& id) {
  vopl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(signer.key.get(), nullptr));
  size_t sigLen = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, e.data(), e.size()) != 1) {
    return false;
  }
  Bytes sig(sigLen);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, e.data(), e.size()) != 1) return false;
  // A DER signature can be shorter than the reported maximum.
  sig.resize(sigLen);

  TempDir dir;
  signer.writeFiles(dir.path(), "signer");
  testing_support::writeFile(dir / "msg", std::string(message.begin(), message.end()));
  testing_support::writeFile(dir / "sig", std::string(sig.begin(), sig.end()));
  // With -rawin and -digest sm3, the command line computes Z and the digest itself from the distid
  // and the message.
  const auto r = runCommand("openssl pkeyutl -verify -pubin -inkey '" +
                            (dir / "signer.pub.pem").string() + "' -rawin -digest sm3 -in '" +
                            (dir / "msg").string() + "' -sigfile '" + (dir / "sig").string() +
                            "' -pkeyopt distid:" + id);
  // A nonzero exit means the signature did not verify over this message and id, so e differed (or
  // the tool failed).
  return r.exitCode == 0;
}

}  // namespace

TEST(Sm3WithSm2, EAgreesWithOpensslForDefaultAndChosenIds) {
  vopl_def_init();
  const PkiCert signer = makeCert(KeyKind::Sm2, CertSpec{});
  auto store = storeForCert(signer.cert.get());
  const struct {
    const char* why;
    std::string id;        // given to the library ("" = none)
    std::string judgedId;  // given to the command line
  } cases[] = {
      {"no id: the published default", "", "1234567812345678"},
      {"the default given explicitly", "1234567812345678", "1234567812345678"},
      {"a chosen id", "alice@example.com", "alice@example.com"},
      {"a one-byte id", "A", "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each length also seeds its random message, so every length gets different bytes.
    for (size_t len : {1u, 64u, 1000u}) {
      const Bytes message = randomBytes(len, static_cast<uint32_t>(len));
      const Bytes e = sm3WithSm2(store.get(), message, c.id);
      EXPECT_TRUE(commandLineAgreesWithE(signer, e, message, c.judgedId)) << "length " << len;
    }
  }
  // The judge tells a wrong e apart: another id, or another message.
  const Bytes message = randomBytes(20, 1);
  const Bytes e = sm3WithSm2(store.get(), message, "");
  // A wrong id, or a different message, must make the judge refuse.
  EXPECT_FALSE(commandLineAgreesWithE(signer, e, message, "1234567812345679"));
  EXPECT_FALSE(commandLineAgreesWithE(signer, e, randomBytes(20, 2), "1234567812345678"));
}

TEST(Sm3WithSm2, DefaultIdFormsAgreeAndKeyStaysInStore) {
  vopl_def_init();
  const PkiCert signer = makeCert(KeyKind::Sm2, CertSpec{});
  auto store = storeForCert(signer.cert.get());
  // The store starts with a certificate and no key.
  ASSERT_EQ(nullptr, store->key);
  const Bytes message = randomBytes(100, 3);
  const Bytes byDefault = sm3WithSm2(store.get(), message, "");
  ASSERT_NE(nullptr, store->key) << "the key taken from the certificate stays in the store";
  EVP_PKEY* kept = store->key;

  Bytes e(32);
  const auto* std16 = reinterpret_cast<const unsigned char*>("1234567812345678");
  ASSERT_EQ(32, vopl_sm3WithSm2_digest(store.get(), message.data(), 100, std16, 0, e.data(), 32));
  EXPECT_EQ(byDefault, e) << "idLen 0 selects the default";
  // The default id given explicitly with length 16 yields the same e.
  ASSERT_EQ(32, vopl_sm3WithSm2_digest(store.get(), message.data(), 100, std16, 16, e.data(), 32));
  EXPECT_EQ(byDefault, e);
  EXPECT_EQ(kept, store->key) << "a key already in the store is used as it is";

  // The incremental form: init with Z, then the message in pieces.
  vopl::EvpDigestCtxPtr ctx(vopl_evp_digest_new(110));
  // Init feeds Z. The two updates of 40 and 60 bytes cover the whole 100-byte message.
  ASSERT_EQ(0, vopl_sm3WithSm2_digest_init(store.get(), ctx.get(), nullptr, 0));
  ASSERT_EQ(0, vopl_evp_digest_update(ctx.get(), message.data(), 40));
  ASSERT_EQ(0, vopl_evp_digest_update(ctx.get(), message.data() + 40, 60));
  ASSERT_EQ(32, vopl_evp_digest_final(ctx.get(), e.data(), 32));
  EXPECT_EQ(byDefault, e);
}

// Z needs the curve: asked for before the curve is built, it builds it.
TEST(Sm3WithSm2, BuildsTheCurveWhenNotBuilt) {
  // Drops any curve built by earlier tests, so the digest call has to build it; the final cleanup
  // leaves none built.
  vopl_sm2_cleanup();
  const PkiCert signer = makeCert(KeyKind::Sm2, CertSpec{});
  auto store = storeForCert(signer.cert.get());
  const Bytes message = randomBytes(50, 4);
  const Bytes e = sm3WithSm2(store.get(), message, "");
  EXPECT_TRUE(commandLineAgreesWithE(signer, e, message, "1234567812345678"));
  vopl_sm2_cleanup();
}

TEST(Sm3WithSm2, RefusesAndLeavesTheContextUntouched) {
  vopl_def_init();
  const PkiCert rsa = makeCert(KeyKind::Rsa, CertSpec{});
  const PkiCert sm2 = makeCert(KeyKind::Sm2, CertSpec{});
  auto rsaStore = storeForCert(rsa.cert.get());
  auto sm2Store = storeForCert(sm2.cert.get());
  StorePtr emptyStore(vopl_store_new());
  vopl::EvpDigestCtxPtr ctx(vopl_evp_digest_new(110));

  // The calls in the table below run while the table is built, so the recorder must exist first to
  // capture their logs.
  DiagnosticsRecorder recorder;
  const struct {
    const char* why;
    int rc;
    int want;
    const char* log;
  } cases[] = {
      {"RSA certificate", vopl_sm3WithSm2_digest_init(rsaStore.get(), ctx.get(), nullptr, 0),
       -150007, "vopl_x509cert_isSm2 fail -150007"},
      {"no context", vopl_sm3WithSm2_digest_init(sm2Store.get(), nullptr, nullptr, 0), -10002,
       "vopl_sm3WithSm2_digest_init arg ctx is NULL"},
      {"no store", vopl_sm3WithSm2_digest_init(nullptr, ctx.get(), nullptr, 0), -10002,
       "vopl_sm3WithSm2_digest_init arg pStore is NULL"},
      {"store without certificate",
       vopl_sm3WithSm2_digest_init(emptyStore.get(), ctx.get(), nullptr, 0), -10002,
       "vopl_sm3WithSm2_digest_init arg pStore->pCert is NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.want, c.rc);
    EXPECT_TRUE(recorder.contains(c.log));
  }
  // The RSA certificate is refused before any key is made for the store.
  EXPECT_EQ(nullptr, rsaStore->key) << "no key made for a certificate of another algorithm";

  // Nothing reached the context: it still digests "abc" as plain SM3.
  const uint8_t abc[] = {'a', 'b', 'c'};
  uint8_t out[32], want[32];
  // Re-initialised and fed "abc", the context must match sm3_hash, which shows the refused inits
  // left no Z in it.
  ASSERT_EQ(0, vopl_evp_digest_init(ctx.get()));
  ASSERT_EQ(0, vopl_evp_digest_update(ctx.get(), abc, 3));
  ASSERT_EQ(32, vopl_evp_digest_final(ctx.get(), out, 32));
  sm3_hash(abc, 3, want);
  EXPECT_EQ(toHex(want, 32), toHex(out, 32));

  // The one-shot's own checks.
  const Bytes data(10, 1);
  // The filler lets the last loop confirm that no refused one-shot call wrote output.
  memset(out, 0xEE, sizeof out);
  const struct {
    const char* why;
    int rc;
    int want;
  } oneShot[] = {
      {"no store", vopl_sm3WithSm2_digest(nullptr, data.data(), 10, nullptr, 0, out, 32), -10002},
      {"no data", vopl_sm3WithSm2_digest(sm2Store.get(), nullptr, 10, nullptr, 0, out, 32),
       -10002},
      {"no output", vopl_sm3WithSm2_digest(sm2Store.get(), data.data(), 10, nullptr, 0, nullptr,
                                           32),
       -10002},
      {"length 0", vopl_sm3WithSm2_digest(sm2Store.get(), data.data(), 0, nullptr, 0, out, 32),
       -10003},
      {"capacity 0", vopl_sm3WithSm2_digest(sm2Store.get(), data.data(), 10, nullptr, 0, out, 0),
       -10003},
      {"capacity 31", vopl_sm3WithSm2_digest(sm2Store.get(), data.data(), 10, nullptr, 0, out, 31),
       -152407},
      {"RSA certificate",
       vopl_sm3WithSm2_digest(rsaStore.get(), data.data(), 10, nullptr, 0, out, 32), -150007},
  };
  for (const auto& c : oneShot) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.want, c.rc);
  }
  for (uint8_t b : out) ASSERT_EQ(0xEE, b) << "refused calls write nothing";
}
