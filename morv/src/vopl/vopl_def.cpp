#include "morv/vopl_def.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <cstring>
#include <mutex>
#include <string_view>

#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "vcore/arg_check.h"
#include "morv/vcore_mem.h"
#include "vopl/internal.h"
#include "morv/vopl_errors.h"

namespace {

struct OidRow {
  const char* oid;
  int kid;
};

// Searched in this order with a prefix match, so an OID precedes every longer OID that
// extends it (1.2.156.10197.1.401 before its ".1" form).
constexpr OidRow kOidTable[] = {
    {"1.2.840.113549.2.5", VOPL_ALG_MD5},
    {"1.3.14.3.2.26", VOPL_ALG_SHA1},
    {"2.16.840.1.101.3.4.2.1", VOPL_ALG_SHA256},
    {"2.16.840.1.101.3.4.2.2", VOPL_ALG_SHA384},
    {"2.16.840.1.101.3.4.2.3", VOPL_ALG_SHA512},
    {"1.2.156.10197.1.401", VOPL_ALG_SM3},
    {"1.2.156.10197.1.401.1", VOPL_ALG_SM3_OID2},
    {"1.2.840.113549.1.1.1", VOPL_ALG_RSA},
    {"1.2.840.113549.1.1.5", VOPL_ALG_SHA1_RSA},
    {"1.2.156.10197.1.301", VOPL_ALG_SM2},
    {"1.2.156.10197.1.301.1", VOPL_ALG_SM2_SIGN},
    {"1.2.156.10197.1.301.3", VOPL_ALG_SM2_ENCRYPT},
    {"1.2.156.10197.1.501", VOPL_ALG_SM3_SM2},
    {"1.2.156.10197.1.104", VOPL_ALG_SM4},
    {"1.2.156.10197.1.104.1", VOPL_ALG_SM4_ECB},
    {"1.2.156.10197.1.104.2", VOPL_ALG_SM4_CBC},
    {"1.2.840.113549.3.4", VOPL_ALG_RC4},
    {"1.2.840.113549.3.7", VOPL_ALG_DES_EDE3_CBC},
    {"1.3.14.3.2.17", VOPL_ALG_DES_EDE_ECB},
    {"2.16.840.1.101.3.4.1.41", VOPL_ALG_AES256_ECB},
    {"2.16.840.1.101.3.4.1.42", VOPL_ALG_AES256_CBC},
};

// PKCS#1 signature OIDs (RFC 8017 appendix C) to their digests.
constexpr OidRow kRsaSignatureTable[] = {
    {"1.2.840.113549.1.1.4", VOPL_ALG_MD5},
    {"1.2.840.113549.1.1.5", VOPL_ALG_SHA1},
    {"1.2.840.113549.1.1.11", VOPL_ALG_SHA256},
    {"1.2.840.113549.1.1.12", VOPL_ALG_SHA384},
    {"1.2.840.113549.1.1.13", VOPL_ALG_SHA512},
};

constexpr OidRow kDigestOids[] = {
    {"1.2.840.113549.2.5", VOPL_ALG_MD5},      {"1.3.14.3.2.26", VOPL_ALG_SHA1},
    {"2.16.840.1.101.3.4.2.1", VOPL_ALG_SHA256}, {"2.16.840.1.101.3.4.2.3", VOPL_ALG_SHA512},
    {"2.16.840.1.101.3.4.2.2", VOPL_ALG_SHA384}, {"1.2.156.10197.1.401", VOPL_ALG_SM3},
};

constexpr const char kRsaEncryptionOid[] = "1.2.840.113549.1.1.1";
constexpr const char kPkcs7DataOid[] = "1.2.840.113549.1.7.1";
constexpr const char kPkcs7SignedDataOid[] = "1.2.840.113549.1.7.2";
// GM/T 0006 and GM/T 0010: SM3, SM2 signature, and the SM2 PKCS#7 data and signedData.
constexpr const char kSm3Oid[] = "1.2.156.10197.1.401";
constexpr const char kSm2SignatureOid[] = "1.2.156.10197.1.301.1";
constexpr const char kSm2DataOid[] = "1.2.156.10197.6.1.4.2.1";
constexpr const char kSm2SignedDataOid[] = "1.2.156.10197.6.1.4.2.2";

// CryptoAPI ALG_IDs (class hash); 0x800F is the SM3 id that the SM2 CSPs use.
constexpr unsigned int kCalgMd5 = 0x8003;
constexpr unsigned int kCalgSha1 = 0x8004;
constexpr unsigned int kCalgSsl3ShaMd5 = 0x8008;
constexpr unsigned int kCalgSha256 = 0x800C;
constexpr unsigned int kCalgSha384 = 0x800D;
constexpr unsigned int kCalgSha512 = 0x800E;
constexpr unsigned int kCalgSm3 = 0x800F;

std::once_flag gInitOnce;

void initOnce() {
  // CRYPTO_set_mem_functions is left out: one C heap serves the whole process here, and
  // OpenSSL 3 refuses the call once it has allocated anything.
  OpenSSL_add_all_algorithms();
  SSL_load_error_strings();
  (void)vopl_sm2_init();
}

// The handle stays referenced for the process's life; a failure is logged once.
OSSL_PROVIDER* loadProvider(const char* name) {
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(nullptr, name);
  if (provider == nullptr) vopl_def_logOpensslErrors();
  return provider;
}

}  // namespace

void vopl_def_loadLegacyProviders() {
  static OSSL_PROVIDER* const legacy = loadProvider("legacy");
  static OSSL_PROVIDER* const standard = loadProvider("default");
  (void)legacy;
  (void)standard;
}

void vopl_def_init() { std::call_once(gInitOnce, initOnce); }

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
  const std::string_view wanted(oid);
  for (const auto& row : kOidTable) {
    if (std::string_view(row.oid).starts_with(wanted)) return row.kid;
  }
  return VOPL_ERR_UNSUPPORTED_ALG;
}

int vopl_def_rsaSigOid2Kid(const char* oid) {
  if (!vcore::checkArgs(__func__).notNull(oid, "oid")) return VCORE_ERR_ARG;
  for (const auto& row : kRsaSignatureTable) {
    if (std::strcmp(row.oid, oid) == 0) return row.kid;
  }
  return VOPL_ERR_UNSUPPORTED_ALG;
}

const char* vopl_def_kid2DigestOid(int kid) {
  for (const auto& row : kDigestOids) {
    if (row.kid == kid) return row.oid;
  }
  return "UNKNOWN";
}

unsigned int vopl_def_kid2AlgId(int kid) {
  switch (kid) {
    case VOPL_ALG_MD5: return kCalgMd5;
    case VOPL_ALG_SHA256: return kCalgSha256;
    case VOPL_ALG_SHA512: return kCalgSha512;
    case VOPL_ALG_SHA384: return kCalgSha384;
    case VOPL_ALG_SSL3_SHAMD5: return kCalgSsl3ShaMd5;
    case VOPL_ALG_SM3: return kCalgSm3;
    default: return kCalgSha1;  // the CryptoAPI default digest, SHA-1 itself included
  }
}

vopl_p7sign_algs* vopl_def_rsaAlgs(vopl_p7sign_algs* algs, int digestKid) {
  if (algs == nullptr) return nullptr;
  switch (digestKid) {
    case VOPL_ALG_MD5:
    case VOPL_ALG_SHA256:
    case VOPL_ALG_SHA512:
    case VOPL_ALG_SHA384: algs->digestOid = vopl_def_kid2DigestOid(digestKid); break;
    default: algs->digestOid = vopl_def_kid2DigestOid(VOPL_ALG_SHA1); break;
  }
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
