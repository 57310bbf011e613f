#include "morv/vopl_encrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/secure_buffer.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/vopl_def.h"
#include "morv/vopl_digest.h"
#include "morv/vopl_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vopl::X509SigPtr;

// The largest digest the one-shots write (SHA-512).
constexpr int kMaxDigestLength = 64;

bool isRsa(EVP_PKEY* key) { return EVP_PKEY_get_id(key) == EVP_PKEY_RSA; }

vopl::RsaPtr rsaOf(EVP_PKEY* key) { return vopl::RsaPtr(EVP_PKEY_get1_RSA(key)); }

// Logs the oldest OpenSSL error and drops the rest, so no stale entry reaches the next call.
void logAndClearOpensslErrors() {
  vopl_def_logOpensslError();
  ERR_clear_error();
}

int paddingOrDefault(int padding) { return padding < 0 ? RSA_PKCS1_PADDING : padding; }

// OpenSSL 1.0.1 reported every PKCS#1 type-1 block that did not begin 00 01 as
// RSA_R_BLOCK_TYPE_IS_NOT_01; OpenSSL 3 reports a non-zero first byte as
// RSA_R_INVALID_PADDING. The packed codes changed too, so only library and reason count.
bool isBlockTypeError(unsigned long code) {
  if (ERR_GET_LIB(code) != ERR_LIB_RSA) return false;
  const int reason = ERR_GET_REASON(code);
  return reason == RSA_R_BLOCK_TYPE_IS_NOT_01 || reason == RSA_R_INVALID_PADDING;
}

// What a signature decrypts to: the DigestInfo's digest and algorithm when the block is
// exactly the DigestInfo a signer writes, otherwise the whole block.
struct SignedValue {
  Bytes value;
  bool hasDigestInfo = false;
  int digestNid = NID_undef;
};

bool sameBytes(const Bytes& value, const unsigned char* bytes, size_t len) {
  return value.size() == len && CRYPTO_memcmp(value.data(), bytes, len) == 0;
}

// The digest length of the algorithm a DigestInfo names; 0 for no digest OpenSSL knows. The
// type must be the NID itself: OpenSSL also finds SHA-256 under sha256WithRSAEncryption.
size_t digestLengthOf(int nid) {
  const EVP_MD* md = EVP_get_digestbynid(nid);
  if (md == nullptr || EVP_MD_get_type(md) != nid) return 0;
  const int size = EVP_MD_get_size(md);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

// The DigestInfo that a PKCS#1 v1.5 signer of this digest writes (RFC 8017 9.2 note 1):
// the algorithm's OID with a NULL parameter, then the digest octets.
[[nodiscard]] bool encodeDigestInfo(int nid, const unsigned char* digest, size_t digestLen, Bytes& out) {
  X509SigPtr sig(X509_SIG_new());
  if (sig == nullptr) return false;
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  X509_SIG_getm(sig.get(), &alg, &octets);
  if (X509_ALGOR_set0(alg, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) != 1 ||
      ASN1_OCTET_STRING_set(octets, digest, static_cast<int>(digestLen)) != 1)
    return false;
  unsigned char* der = nullptr;
  const int derLen = i2d_X509_SIG(sig.get(), &der);
  vopl::OsslBytes<unsigned char> derOwner(der);
  if (derLen <= 0) return false;
  out.assign(der, der + derLen);
  return true;
}

// RFC 8017 section 8.2.2 compares the whole block with the encoding it builds. A decoder
// alone lets through what low-exponent forgeries (Bleichenbacher 2006) hide: bytes after
// the DigestInfo, a longer length form, or garbage in the AlgorithmIdentifier's parameter,
// which DER re-encodes unchanged. So the block counts as a DigestInfo only when it is
// byte for byte the one encoding of the algorithm it names with a digest of that
// algorithm's length; anything else is compared as a whole block.
bool readDigestInfo(const Bytes& block, SignedValue& out) {
  const unsigned char* p = block.data();
  X509SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(block.size())));
  if (sig == nullptr) {
    ERR_clear_error();
    return false;
  }
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(sig.get(), &alg, &digest);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  const int nid = OBJ_obj2nid(obj);
  const unsigned char* octets = ASN1_STRING_get0_data(digest);
  const size_t octetsLen = static_cast<size_t>(ASN1_STRING_length(digest));
  const size_t digestLen = digestLengthOf(nid);
  if (digestLen == 0 || octetsLen != digestLen) return false;
  Bytes expected;
  if (!encodeDigestInfo(nid, octets, octetsLen, expected)) {
    ERR_clear_error();
    return false;
  }
  if (!sameBytes(expected, block.data(), block.size())) return false;
  out.digestNid = nid;
  out.value.assign(octets, octets + octetsLen);
  out.hasDigestInfo = true;
  return true;
}

// Public decryption of a signature whose length the caller has checked against the key
// size; the block buffer is sized by the key, whatever size OpenSSL accepts.
[[nodiscard]] int recoverSignedValue(EVP_PKEY* key, const unsigned char* sig, int sigLen, SignedValue& out) {
  auto rsa = rsaOf(key);
  if (rsa == nullptr) return VOPL_ERR_KEY_TYPE;
  Bytes block(static_cast<size_t>(RSA_size(rsa.get())));
  ERR_clear_error();
  int n = RSA_public_decrypt(sigLen, sig, block.data(), rsa.get(), RSA_PKCS1_PADDING);
  if (n < 0) {
    const unsigned long code = ERR_peek_error();
    if (!isBlockTypeError(code)) {
      logAndClearOpensslErrors();
      return VOPL_ERR_RSA_PUBLIC_DECRYPT;
    }
    // The line keeps the code 1.0.1 gave this fault (0x0407006A), whatever OpenSSL 3 packs.
    VCORE_LOG("openssl error [67567722] , try rsa decrypt with nopadding");
    ERR_clear_error();
    n = RSA_public_decrypt(sigLen, sig, block.data(), rsa.get(), RSA_NO_PADDING);
    if (n < 0) {
      logAndClearOpensslErrors();
      return VOPL_ERR_RSA_PUBLIC_DECRYPT;
    }
  }
  block.resize(static_cast<size_t>(n));
  if (!readDigestInfo(block, out)) {
    out = SignedValue{};
    out.value = std::move(block);
  }
  return 0;
}

// Common checks of both verify operations; 0 when they may go on.
[[nodiscard]] int checkVerifyArgs(EVP_PKEY* key, const unsigned char* in, int inLen, const char* inName,
                                  const unsigned char* sig, int sigLen, const char* func) {
  if (!vcore::checkArgs(func)
           .notNull(key, "key")
           .notNull(in, inName)
           .notNull(sig, "sig")
           .positive(inLen, "len")
           .positive(sigLen, "sigLen"))
    return VCORE_ERR_ARG;
  if (!isRsa(key)) return VOPL_ERR_KEY_TYPE;
  if (sigLen != vopl_key_getSizeBytes(key)) return VOPL_ERR_SIG_LENGTH;
  return 0;
}

// The one-shot digest of an OpenSSL NID, or nullptr when no fixed digest with a one-shot has it.
vopl_digest_func fixedDigestOf(int nid) {
  const int kid = vopl_digest_nid2kid(nid);
  return kid > 0 && vopl_digest_kid2nid(kid) == nid ? vopl_digest_kid2func(kid) : nullptr;
}

[[nodiscard]] int checkCryptArgs(EVP_PKEY* key, const unsigned char* in, int inLen, const char* func) {
  if (!vcore::checkArgs(func).notNull(key, "key").notNull(in, "in").positive(inLen, "inLen")) return VCORE_ERR_ARG;
  if (!isRsa(key)) return VOPL_ERR_KEY_UNSUPPORTED;
  return 0;
}

}  // namespace

int vopl_rsa_signDigest(EVP_PKEY* key, int kid, const unsigned char* digest, int digestLen,
                        unsigned char* out, int capacity) {
  if (!vcore::checkArgs(__func__).notNull(key, "key").notNull(digest, "digest").positive(digestLen, "digestLen"))
    return VCORE_ERR_ARG;
  if (!isRsa(key)) return VOPL_ERR_KEY_UNSUPPORTED;
  const int size = vopl_key_getSizeBytes(key);
  if (size < 0) return size;
  if (out == nullptr) return size;
  if (capacity < size) return VCORE_ERR_BUFFER_TOO_SMALL;
  if (kid < 1) kid = VOPL_ALG_SHA1;
  const int nid = vopl_digest_kid2nid(kid);
  if (nid < 0) return VOPL_ERR_UNSUPPORTED_ALG;
  if (digestLen != vopl_digest_kid2len(kid)) return VOPL_ERR_DIGEST_MISMATCH;
  auto rsa = rsaOf(key);
  unsigned int sigLen = 0;
  if (rsa == nullptr || RSA_sign(nid, digest, static_cast<unsigned int>(digestLen), out, &sigLen, rsa.get()) != 1) {
    logAndClearOpensslErrors();
    return VOPL_ERR_RSA_SIGN;
  }
  return static_cast<int>(sigLen);
}

int vopl_rsa_signData(EVP_PKEY* key, int kid, const unsigned char* data, int dataLen,
                      unsigned char* out, int capacity) {
  if (!vcore::checkArgs(__func__)
           .notNull(key, "key")
           .notNull(data, "data")
           .notNull(out, "out")
           .positive(dataLen, "dataLen")
           .positive(capacity, "capacity"))
    return VCORE_ERR_ARG;
  if (!isRsa(key)) return VOPL_ERR_KEY_UNSUPPORTED;
  unsigned char digest[kMaxDigestLength];
  const int digestLen = vopl_digest_kid2func(kid)(data, dataLen, digest, sizeof digest);
  if (digestLen < 0) return digestLen;
  return vopl_rsa_signDigest(key, kid, digest, digestLen, out, capacity);
}

int vopl_rsa_verifyDigest(EVP_PKEY* key, int* kid, const unsigned char* digest, int digestLen,
                          const unsigned char* sig, int sigLen) {
  if (const int rc = checkVerifyArgs(key, digest, digestLen, "digest", sig, sigLen, __func__); rc != 0) return rc;
  if (kid != nullptr && *kid > 0 && digestLen != vopl_digest_kid2len(*kid)) return VOPL_ERR_DIGEST_MISMATCH;
  SignedValue signedValue;
  if (const int rc = recoverSignedValue(key, sig, sigLen, signedValue); rc != 0) return rc;
  if (signedValue.hasDigestInfo && kid != nullptr) *kid = vopl_digest_nid2kid(signedValue.digestNid);
  return sameBytes(signedValue.value, digest, static_cast<size_t>(digestLen)) ? 0 : VOPL_ERR_SIG_MISMATCH;
}

int vopl_rsa_verifyData(EVP_PKEY* key, int* kid, const unsigned char* data, int dataLen,
                        const unsigned char* sig, int sigLen) {
  if (const int rc = checkVerifyArgs(key, data, dataLen, "data", sig, sigLen, __func__); rc != 0) return rc;
  SignedValue signedValue;
  if (const int rc = recoverSignedValue(key, sig, sigLen, signedValue); rc != 0) return rc;
  const bool callerNamesDigest = kid != nullptr && *kid > 0;
  int nid = NID_sha1;
  if (signedValue.hasDigestInfo) {
    if (callerNamesDigest && vopl_digest_kid2nid(*kid) != signedValue.digestNid) return VOPL_ERR_DIGEST_MISMATCH;
    if (kid != nullptr) *kid = vopl_digest_nid2kid(signedValue.digestNid);
    nid = signedValue.digestNid;
  } else if (callerNamesDigest) {
    nid = vopl_digest_kid2nid(*kid);
  }
  const vopl_digest_func func = fixedDigestOf(nid);
  if (func == nullptr) return VOPL_ERR_UNSUPPORTED_ALG;
  unsigned char digest[kMaxDigestLength];
  const int digestLen = func(data, dataLen, digest, sizeof digest);
  if (digestLen < 0) return digestLen;
  return sameBytes(signedValue.value, digest, static_cast<size_t>(digestLen)) ? 0 : VOPL_ERR_SIG_MISMATCH;
}

int vopl_rsa_encrypt(EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out,
                     int capacity, int padding) {
  if (const int rc = checkCryptArgs(key, in, inLen, __func__); rc != 0) return rc;
  const int size = vopl_key_getSizeBytes(key);
  if (size < 0) return size;
  if (out == nullptr) return size;
  if (capacity < size) return VOPL_ERR_RSA_SIZE;
  auto rsa = rsaOf(key);
  const int n = rsa == nullptr ? -1 : RSA_public_encrypt(inLen, in, out, rsa.get(), paddingOrDefault(padding));
  if (n < 0) {
    logAndClearOpensslErrors();
    return VOPL_ERR_RSA_ENCRYPT;
  }
  return n;
}

int vopl_rsa_decrypt(EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out,
                     int capacity, int padding) {
  if (const int rc = checkCryptArgs(key, in, inLen, __func__); rc != 0) return rc;
  const int size = vopl_key_getSizeBytes(key);
  if (size < 0) return size;
  if (out == nullptr) return size;
  if (capacity < size || inLen > size) return VOPL_ERR_RSA_SIZE;
  // The message reaches the caller's buffer only once the padding has checked out.
  base::SecureBuffer plain(static_cast<size_t>(size));
  auto rsa = rsaOf(key);
  const int n =
      rsa == nullptr ? -1 : RSA_private_decrypt(inLen, in, plain.data(), rsa.get(), paddingOrDefault(padding));
  if (n < 0) {
    logAndClearOpensslErrors();
    return VOPL_ERR_RSA_DECRYPT;
  }
  std::memcpy(out, plain.data(), static_cast<size_t>(n));
  return n;
}
