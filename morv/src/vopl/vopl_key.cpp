/*
 * Routes sign, verify, encrypt and decrypt on an EVP_PKEY to RSA or SM2 functions, chosen by the
 * key's OpenSSL type; every EC key goes to the SM2 functions. Each operation takes an optional
 * vopl_keyops table. A non-null slot in it replaces the standard function, while a null table or
 * an empty slot falls back to kStandard. RSA paths carry a digest algorithm id (kid), and SM2
 * paths carry a signer id instead. The certificate forms take the certificate's public key, own it
 * for the call, and forward to the key forms.
 */
#include "morv/vopl_key.h"

#include "morv/vcore_errors.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/vopl_def.h"
#include "morv/vopl_encrypt.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_sm2.h"
#include "morv/vopl_sm2_encrypt.h"
#include "morv/vopl_sm2_sign.h"
#include "morv/vopl_x509.h"

namespace {

// Returns 1 for 0 and 0 for any other value. It fills the table's last slot.
int answerOneForZero(int arg) { return arg == 0 ? 1 : 0; }

// The initialisers are positional, so their order must follow the declaration of vopl_keyops.
constexpr vopl_keyops kStandard = {
    0,
    "standard engine",
    vopl_rsa_signData,
    vopl_rsa_signDigest,
    vopl_rsa_verifyData,
    vopl_rsa_verifyDigest,
    vopl_rsa_encrypt,
    vopl_rsa_decrypt,
    vopl_sm2_signData,
    vopl_sm2_sign_byDigest_raw,
    vopl_sm2_verifyData,
    vopl_sm2_verify_byDigest_evp,
    vopl_sm2_encrypt,
    vopl_sm2_decrypt,
    vopl_key_getInfo,
    answerOneForZero,
};

// The table's slot, or the standard table's when the table leaves it empty.
template <class Fn>
Fn slot(const vopl_keyops* ops, Fn vopl_keyops::*member) {
  // Each call resolves its own slot, so a caller's table may override only some operations; for
  // example, a table that sets only rsaEncrypt still signs with vopl_rsa_signData.
  if (ops != nullptr && ops->*member != nullptr) return ops->*member;
  return kStandard.*member;
}

enum class KeyFamily { Rsa, Sm2, Other };

KeyFamily familyOf(EVP_PKEY* key) {
  // EVP_PKEY_EC maps to the SM2 family whatever the curve. Any other type, including other key
  // families, gives Other.
  switch (EVP_PKEY_get_id(key)) {
    case EVP_PKEY_RSA: return KeyFamily::Rsa;
    case EVP_PKEY_EC: return KeyFamily::Sm2;
    default: return KeyFamily::Other;
  }
}

// The signer id to hand on: none selects the default id in the SM2 operations.
struct SignerId {
  // A null id with length 0 is what the SM2 functions treat as "use the default id".
  const unsigned char* id = nullptr;
  int idLen = 0;
};

SignerId signerIdOf(vopl_sm2_userId* userId) {
  // A null userId passes no id. Otherwise a negative reserved field in the caller's struct is set
  // to 0 before its id and length are handed on.
  if (userId == nullptr) return {};
  if (userId->reserved < 0) userId->reserved = 0;
  return {userId->id, userId->idLen};
}

// The certificate's public key as a key object (EVP_PKEY_free), or NULL.
EVP_PKEY* publicKeyOf(X509* cert) {
  // X509_get_pubkey returns a counted reference that the caller frees. A certificate that is
  // neither RSA nor SM2 gives nullptr, which the callers report as VOPL_ERR_CERT_NO_KEY.
  if (vopl_x509cert_isRsa(cert)) return X509_get_pubkey(cert);
  if (vopl_x509cert_isSm2(cert)) return vopl_key_new_fromCert(cert);
  return nullptr;
}

[[nodiscard]] int checkKey(EVP_PKEY* key, const char* func) {
  return vcore::checkArgs(func).notNull(key, "key") ? 0 : VCORE_ERR_ARG;
}

}  // namespace

const vopl_keyops* vopl_keyops_standard() { return &kStandard; }

// info must hold at least two ints and is written only on success; for example, a 2048-bit RSA key
// gives {VOPL_ALG_RSA_KEY, 2048}.
int vopl_key_getInfo(EVP_PKEY* key, int* info) {
  if (!vcore::checkArgs(__func__).notNull(key, "key").notNull(info, "info")) return VCORE_ERR_ARG;
  int kind = 0;
  switch (familyOf(key)) {
    case KeyFamily::Rsa: kind = VOPL_ALG_RSA_KEY; break;
    case KeyFamily::Sm2: kind = VOPL_ALG_SM2; break;
    case KeyFamily::Other: return VOPL_ERR_UNSUPPORTED_ALG;
  }
  const int bits = vopl_key_getBits(key);
  if (bits < 0) return bits;
  info[0] = kind;
  info[1] = bits;
  return 0;
}

// For RSA, kid passes through to the RSA verify and userId is ignored. For SM2, userId supplies
// the signer id and kid is left untouched.
int vopl_key_verifyData(const vopl_keyops* ops, EVP_PKEY* key, vopl_sm2_userId* userId, int* kid,
                        const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen) {
  if (const int rc = checkKey(key, __func__); rc != 0) return rc;
  switch (familyOf(key)) {
    case KeyFamily::Rsa: return slot(ops, &vopl_keyops::rsaVerifyData)(key, kid, data, dataLen, sig, sigLen);
    case KeyFamily::Sm2: {
      const SignerId id = signerIdOf(userId);
      return slot(ops, &vopl_keyops::sm2VerifyData)(key, id.id, id.idLen, data, dataLen, sig, sigLen);
    }
    case KeyFamily::Other: return VOPL_ERR_KEY_UNSUPPORTED;
  }
  // Reached only for a value outside the enum; it gives the function a return on every path.
  return VOPL_ERR_KEY_UNSUPPORTED;
}

int vopl_key_verifyDigest(const vopl_keyops* ops, EVP_PKEY* key, int* kid, const unsigned char* digest,
                          int digestLen, const unsigned char* sig, int sigLen) {
  if (const int rc = checkKey(key, __func__); rc != 0) return rc;
  switch (familyOf(key)) {
    case KeyFamily::Rsa: return slot(ops, &vopl_keyops::rsaVerifyDigest)(key, kid, digest, digestLen, sig, sigLen);
    // SM2 digest verification takes neither a kid nor a signer id.
    case KeyFamily::Sm2: return slot(ops, &vopl_keyops::sm2VerifyDigest)(key, digest, digestLen, sig, sigLen);
    case KeyFamily::Other: return VOPL_ERR_KEY_UNSUPPORTED;
  }
  return VOPL_ERR_KEY_UNSUPPORTED;
}

int vopl_x509cert_verifyData(const vopl_keyops* ops, X509* cert, vopl_sm2_userId* userId, int* kid,
                             const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen) {
  if (!vcore::checkArgs(__func__).notNull(cert, "cert")) return VCORE_ERR_ARG;
  // PkeyPtr frees the extracted key once the verification returns.
  vopl::PkeyPtr key(publicKeyOf(cert));
  if (key == nullptr) return VOPL_ERR_CERT_NO_KEY;
  return vopl_key_verifyData(ops, key.get(), userId, kid, data, dataLen, sig, sigLen);
}

int vopl_x509cert_verifyDigest(const vopl_keyops* ops, X509* cert, int* kid, const unsigned char* digest,
                               int digestLen, const unsigned char* sig, int sigLen) {
  if (!vcore::checkArgs(__func__).notNull(cert, "cert")) return VCORE_ERR_ARG;
  vopl::PkeyPtr key(publicKeyOf(cert));
  if (key == nullptr) return VOPL_ERR_CERT_NO_KEY;
  return vopl_key_verifyDigest(ops, key.get(), kid, digest, digestLen, sig, sigLen);
}

// kid selects the RSA digest, and userId the SM2 signer id; each is ignored by the other family.
int vopl_key_signData(const vopl_keyops* ops, EVP_PKEY* key, vopl_sm2_userId* userId, int kid,
                      const unsigned char* data, int dataLen, unsigned char* out, int capacity) {
  if (const int rc = checkKey(key, __func__); rc != 0) return rc;
  switch (familyOf(key)) {
    case KeyFamily::Rsa: return slot(ops, &vopl_keyops::rsaSignData)(key, kid, data, dataLen, out, capacity);
    case KeyFamily::Sm2: {
      const SignerId id = signerIdOf(userId);
      return slot(ops, &vopl_keyops::sm2SignData)(key, id.id, id.idLen, data, dataLen, out, capacity);
    }
    case KeyFamily::Other: return VOPL_ERR_KEY_UNSUPPORTED;
  }
  return VOPL_ERR_KEY_UNSUPPORTED;
}

int vopl_key_signDigest(const vopl_keyops* ops, EVP_PKEY* key, int kid, const unsigned char* digest, int digestLen,
                        unsigned char* out, int capacity) {
  if (const int rc = checkKey(key, __func__); rc != 0) return rc;
  switch (familyOf(key)) {
    case KeyFamily::Rsa: return slot(ops, &vopl_keyops::rsaSignDigest)(key, kid, digest, digestLen, out, capacity);
    // The SM2 digest signer gets no kid, so the kid argument has no effect for SM2 keys.
    case KeyFamily::Sm2: return slot(ops, &vopl_keyops::sm2SignDigest)(key, digest, digestLen, out, capacity);
    case KeyFamily::Other: return VOPL_ERR_KEY_UNSUPPORTED;
  }
  return VOPL_ERR_KEY_UNSUPPORTED;
}

// padding reaches only the RSA path; SM2 encryption takes no padding argument.
int vopl_key_encrypt(const vopl_keyops* ops, EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out,
                     int capacity, int padding) {
  if (const int rc = checkKey(key, __func__); rc != 0) return rc;
  switch (familyOf(key)) {
    case KeyFamily::Rsa: return slot(ops, &vopl_keyops::rsaEncrypt)(key, in, inLen, out, capacity, padding);
    case KeyFamily::Sm2: return slot(ops, &vopl_keyops::sm2Encrypt)(key, in, inLen, out, capacity);
    case KeyFamily::Other: return VOPL_ERR_KEY_UNSUPPORTED;
  }
  return VOPL_ERR_KEY_UNSUPPORTED;
}

int vopl_key_decrypt(const vopl_keyops* ops, EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out,
                     int capacity, int padding) {
  if (const int rc = checkKey(key, __func__); rc != 0) return rc;
  switch (familyOf(key)) {
    case KeyFamily::Rsa: return slot(ops, &vopl_keyops::rsaDecrypt)(key, in, inLen, out, capacity, padding);
    // As with encryption, padding is dropped for SM2 keys.
    case KeyFamily::Sm2: return slot(ops, &vopl_keyops::sm2Decrypt)(key, in, inLen, out, capacity);
    case KeyFamily::Other: return VOPL_ERR_KEY_UNSUPPORTED;
  }
  return VOPL_ERR_KEY_UNSUPPORTED;
}
