#include "morv/vopl_def.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <mutex>

#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "vcore/arg_check.h"
#include "morv/vcore_mem.h"
#include "morv/alg_table.h"
#include "vopl/internal.h"
#include "morv/vopl_errors.h"

namespace {

constexpr const char* kRsaEncryptionOid = vcore::algById(VOPL_ALG_RSA)->oid;
constexpr const char kPkcs7DataOid[] = "1.2.840.113549.1.7.1";
constexpr const char kPkcs7SignedDataOid[] = "1.2.840.113549.1.7.2";
// GM/T 0006 and GM/T 0010: SM3, SM2 signature, and the SM2 PKCS#7 data and signedData.
constexpr const char* kSm3Oid = vcore::algById(VOPL_ALG_SM3)->oid;
constexpr const char* kSm2SignatureOid = vcore::algById(VOPL_ALG_SM2_SIGN)->oid;
constexpr const char kSm2DataOid[] = "1.2.156.10197.6.1.4.2.1";
constexpr const char kSm2SignedDataOid[] = "1.2.156.10197.6.1.4.2.2";

std::once_flag gInitOnce;

void initOnce() {
  // CRYPTO_set_mem_functions is left out: one C heap serves the whole process here, and
  // OpenSSL 3 refuses the call once it has allocated anything.
  OpenSSL_add_all_algorithms();
  SSL_load_error_strings();
}

// The legacy provider as loaded for the process, until the final clean-up lets it go. The
// mutex makes load and unload one step each for whichever thread calls.
std::mutex gLegacyMutex;
OSSL_PROVIDER* gLegacy = nullptr;
bool gLegacyTried = false;  // a load that failed is logged once, not at every call

}  // namespace

void vopl_def_loadLegacyProviders() {
  const std::lock_guard lock(gLegacyMutex);
  if (gLegacyTried) return;
  gLegacyTried = true;
  // Fallbacks retained: the default provider still comes by itself, so unloading the legacy
  // one later leaves OpenSSL as it was.
  gLegacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
  if (gLegacy == nullptr) vopl_def_logOpensslErrors();
}

void vopl_def_unloadLegacyProviders() {
  const std::lock_guard lock(gLegacyMutex);
  if (gLegacy != nullptr) OSSL_PROVIDER_unload(gLegacy);
  gLegacy = nullptr;
  gLegacyTried = false;
}

void vopl_def_init() {
  std::call_once(gInitOnce, initOnce);
  // Every time: a clean-up (the server's listener thread releases the curve at its end) must not
  // leave a later set-up without it; an already built curve costs one lock.
  (void)vopl_sm2_init();
}

void vopl_def_logOpensslCode(unsigned long code) {
  char text[256];  // ERR_error_string's own buffer is shared by all threads
  ERR_error_string_n(code, text, sizeof text);
  VCORE_LOG("\nOPENSSL ERROR: [%d] %s\n", static_cast<int>(code), text);
}

int vopl_def_logOpensslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return 0;
  vopl_def_logOpensslCode(code);
  return static_cast<int>(code);
}

void vopl_def_logOpensslErrors() {
  for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) vopl_def_logOpensslCode(code);
}

int vopl_def_oid2Kid(const char* oid) {
  if (!vcore::checkArgs(__func__).notNull(oid, "oid")) return VCORE_ERR_ARG;
  const vcore::AlgRow* row = vcore::algByOidPrefix(oid);
  if (row == nullptr) return VOPL_ERR_UNSUPPORTED_ALG;
  return row->id;
}

int vopl_def_rsaSigOid2Kid(const char* oid) {
  if (!vcore::checkArgs(__func__).notNull(oid, "oid")) return VCORE_ERR_ARG;
  const vcore::AlgRow* row = vcore::algByOid(oid, vcore::kRsaSignature);
  if (row == nullptr) return VOPL_ERR_UNSUPPORTED_ALG;
  return row->digest;
}

const char* vopl_def_kid2DigestOid(int kid) {
  const vcore::AlgRow* row = vcore::algById(kid, vcore::kEvpDigest);
  return row != nullptr ? row->oid : "UNKNOWN";
}

unsigned int vopl_def_kid2AlgId(int kid) {
  const vcore::AlgRow* row = vcore::algById(kid);
  // SHA-1 is CryptoAPI's default digest, for every id without an ALG_ID of its own.
  return row != nullptr && row->calg != 0 ? row->calg : vcore::kCalgSha1;
}

vopl_p7sign_algs* vopl_def_rsaAlgs(vopl_p7sign_algs* algs, int digestKid) {
  if (algs == nullptr) return nullptr;
  // The RSA operations' digests that have an OID; anything else is signed with SHA-1.
  const vcore::AlgRow* digest = vcore::algById(digestKid, vcore::kFixedDigest);
  algs->digestOid =
      digest != nullptr && digest->oid != nullptr ? digest->oid : vopl_def_kid2DigestOid(VOPL_ALG_SHA1);
  algs->signatureOid = kRsaEncryptionOid;
  algs->signatureParamOid = nullptr;
  algs->dataOid = kPkcs7DataOid;
  algs->signedDataOid = kPkcs7SignedDataOid;
  return algs;
}

vopl_p7sign_algs* vopl_def_sm2Algs(vopl_p7sign_algs* algs) {
  if (algs == nullptr) return nullptr;
  algs->digestOid = kSm3Oid;
  algs->signatureOid = kSm2SignatureOid;
  algs->signatureParamOid = nullptr;
  algs->dataOid = kSm2DataOid;
  algs->signedDataOid = kSm2SignedDataOid;
  return algs;
}

vopl_store* vopl_store_new() {
  return static_cast<vopl_store*>(vcore_malloc(sizeof(vopl_store)));
}

void vopl_store_clear(vopl_store* store) {
  if (store == nullptr) return;
  EVP_PKEY_free(store->key);
  store->key = nullptr;
  X509_free(store->pCert);
  store->pCert = nullptr;
}

void vopl_store_free(vopl_store* store) {
  if (store == nullptr) return;
  vopl_store_clear(store);
  vcore_free(store);
}

int vopl_key_getSizeBytes(EVP_PKEY* key) {
  if (!vcore::checkArgs(__func__).notNull(key, "key")) return VCORE_ERR_ARG;
  switch (EVP_PKEY_get_id(key)) {
    case EVP_PKEY_RSA: {
      const RSA* rsa = EVP_PKEY_get0_RSA(key);
      return rsa != nullptr ? RSA_size(rsa) : VOPL_ERR_UNSUPPORTED_ALG;
    }
    case EVP_PKEY_EC: return (EVP_PKEY_get_bits(key) + 7) / 8;
    default: return VOPL_ERR_UNSUPPORTED_ALG;
  }
}

int vopl_key_getBits(EVP_PKEY* key) {
  if (!vcore::checkArgs(__func__).notNull(key, "key")) return VCORE_ERR_ARG;
  switch (EVP_PKEY_get_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC: return EVP_PKEY_get_bits(key);
    default: return VOPL_ERR_UNSUPPORTED_ALG;
  }
}
