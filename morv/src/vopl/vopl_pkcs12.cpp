/*
 * Reads a private key and its certificate out of a PKCS#12 credential. p12Parse checks the MAC's
 * iteration count and then the MAC. p12ReadBags unpacks each authenticated safe and walks its
 * bags, descending into nested safe-contents bags; it keeps the first key and collects every X.509
 * certificate in one stack. It then hands back the certificate that pairs with that key. Before
 * any password-based decryption runs, its iteration count is checked against P12Limits.
 * vopl_p12_loadCredential turns Base64 text into a PKCS12, and vopl_store_newFromP12 parses one
 * with default limits and places the pair in a new store.
 */
#include "morv/vopl_pkcs12.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>

#include "base/secure_buffer.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_pkcs8.h"
#include "morv/vopl_sm2.h"
#include "morv/vopl_x509.h"
#include "vopl/internal.h"

namespace {

using vopl::P12Limits;
using vopl::PkeyPtr;
using vopl::X509Ptr;

using vopl::Pbe2ParamPtr;
using vopl::Pbkdf2ParamPtr;
using vopl::PbeParamPtr;
using vopl::Pkcs7StackPtr;
using vopl::SafeBagStackPtr;
using vopl::X509StackPtr;

// --- iteration counts taken from the file ---

[[nodiscard]] bool iterationsWithin(const ASN1_INTEGER* iter, const P12Limits& limits) {
  if (iter == nullptr) return true;  // absent: the default of 1
  const long n = ASN1_INTEGER_get(iter);
  // A zero or negative count fails, so the range is 1 to maxIterations inclusive.
  return n >= 1 && n <= limits.maxIterations;
}

// Decodes the parameters' content bytes with the given d2i function; the result belongs to the
// caller and is null when the bytes do not decode.
template <class T>
T* decodeParams(T* (*d2i)(T**, const unsigned char**, long), const ASN1_STRING* params) {
  const unsigned char* p = ASN1_STRING_get0_data(params);
  return d2i(nullptr, &p, ASN1_STRING_length(params));
}

// PKCS#5 (RFC 8018): PBES2 carries PBKDF2 parameters, PBES1 and the PKCS#12 PBEs a
// PBEParameter; both hold the iteration count. Other key derivations (scrypt) stay under
// OpenSSL's own limits.
[[nodiscard]] bool pbeWithinLimits(const X509_ALGOR* alg, const P12Limits& limits) {
  if (alg == nullptr) return false;
  const ASN1_OBJECT* obj = nullptr;
  int paramType = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&obj, &paramType, &param, alg);
  if (paramType != V_ASN1_SEQUENCE || param == nullptr) return false;
  const auto* params = static_cast<const ASN1_STRING*>(param);
  // Every scheme other than PBES2 is read as a PBEParameter, and one whose parameters do not
  // decode as that is refused.
  if (OBJ_obj2nid(obj) != NID_pbes2) {
    PbeParamPtr pbe(decodeParams(&d2i_PBEPARAM, params));
    return pbe && iterationsWithin(pbe->iter, limits);
  }
  Pbe2ParamPtr pbes2(decodeParams(&d2i_PBE2PARAM, params));
  if (!pbes2 || pbes2->keyfunc == nullptr) return false;
  if (OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_pbkdf2) return true;
  const ASN1_TYPE* kdfParam = pbes2->keyfunc->parameter;
  if (kdfParam == nullptr || kdfParam->type != V_ASN1_SEQUENCE) return false;
  Pbkdf2ParamPtr kdf(decodeParams(&d2i_PBKDF2PARAM, kdfParam->value.sequence));
  return kdf && iterationsWithin(kdf->iter, limits);
}

// --- bags ---

struct BagWalk {
  // Passed as NUL-terminated text: each decryption call below gives -1 as its length.
  const char* password;
  const P12Limits& limits;
  // Empty until the first key bag is read; this key is what p12ReadBags hands out.
  PkeyPtr key;
  // Borrowed from p12ReadBags, which frees the stack; readCertBag pushes certificates it owns onto
  // it.
  STACK_OF(X509) * certs;
};

[[nodiscard]] bool readKeyBag(const PKCS12_SAFEBAG* bag, BagWalk& walk) {
  if (walk.key) return true;  // the first key is the credential's
  const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
  EVP_PKEY* key = nullptr;
  if (p8 == nullptr || vopl_pkcs8_toKey(p8, &key) != 0) return false;
  walk.key.reset(key);
  return true;
}

[[nodiscard]] bool readShroudedKeyBag(const PKCS12_SAFEBAG* bag, BagWalk& walk) {
  if (walk.key) return true;
  const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag);
  if (shrouded == nullptr) return false;
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(shrouded, &alg, nullptr);
  // The limits are checked before PKCS12_decrypt_skey, so a key derivation whose count is too
  // large never runs.
  if (!pbeWithinLimits(alg, walk.limits)) return false;
  vopl::Pkcs8InfoPtr p8(PKCS12_decrypt_skey(bag, walk.password, -1));
  EVP_PKEY* key = nullptr;
  if (!p8 || vopl_pkcs8_toKey(p8.get(), &key) != 0) return false;
  walk.key.reset(key);
  return true;
}

// Copies the bag's localKeyID and friendlyName onto the certificate. An attribute of the wrong
// ASN.1 type fails the whole read, and a friendlyName that converts to no UTF-8 bytes is left off.
[[nodiscard]] bool copyBagAttributes(const PKCS12_SAFEBAG* bag, X509* cert) {
  if (const ASN1_TYPE* keyId = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID); keyId != nullptr) {
    if (keyId->type != V_ASN1_OCTET_STRING) return false;
    const ASN1_OCTET_STRING* id = keyId->value.octet_string;
    if (X509_keyid_set1(cert, ASN1_STRING_get0_data(id), ASN1_STRING_length(id)) != 1) return false;
  }
  if (const ASN1_TYPE* name = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName); name != nullptr) {
    if (name->type != V_ASN1_BMPSTRING) return false;
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, name->value.bmpstring);
    const vopl::OsslBytes<unsigned char> owned(utf8);
    if (n > 0 && X509_alias_set1(cert, utf8, n) != 1) return false;
  }
  return true;
}

[[nodiscard]] bool readCertBag(const PKCS12_SAFEBAG* bag, BagWalk& walk) {
  // Certificate bags of other kinds are passed over rather than failing the read.
  if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return true;
  X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
  if (!cert || !copyBagAttributes(bag, cert.get())) return false;
  // Ownership passes to the stack only after a successful push; when the push fails, cert still
  // frees the certificate.
  if (sk_X509_push(walk.certs, cert.get()) <= 0) return false;
  (void)cert.release();
  return true;
}

// The first failing bag stops the walk. Any key and certificates gathered by then stay in walk for
// the caller to free.
[[nodiscard]] bool readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, BagWalk& walk) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    bool ok = true;
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: ok = readKeyBag(bag, walk); break;
      case NID_pkcs8ShroudedKeyBag: ok = readShroudedKeyBag(bag, walk); break;
      case NID_certBag: ok = readCertBag(bag, walk); break;
      // Nesting depth is bounded by OpenSSL's ASN.1 decoder, which built these bags.
      case NID_safeContentsBag: ok = readBags(PKCS12_SAFEBAG_get0_safes(bag), walk); break;
      default: break;  // CRL and secret bags carry nothing for a credential
    }
    if (!ok) return false;
  }
  return true;
}

// Null with skipped false means the safe failed to unpack or decrypt. Null with skipped true means
// the caller should move on to the next safe.
[[nodiscard]] SafeBagStackPtr unpackSafe(PKCS7* safe, const BagWalk& walk, bool& skipped) {
  skipped = false;
  switch (OBJ_obj2nid(safe->type)) {
    case NID_pkcs7_data: return SafeBagStackPtr(PKCS12_unpack_p7data(safe));
    case NID_pkcs7_encrypted: {
      if (safe->d.encrypted == nullptr || safe->d.encrypted->enc_data == nullptr ||
          !pbeWithinLimits(safe->d.encrypted->enc_data->algorithm, walk.limits))
        return nullptr;
      return SafeBagStackPtr(PKCS12_unpack_p7encdata(safe, walk.password, -1));
    }
    default: skipped = true; return nullptr;  // enveloped safes are not used for credentials
  }
}

// A private key and a certificate form a pair; an SM2 key is checked on a copy because the
// SM2 check puts the certificate's point into the key it is given.
[[nodiscard]] bool certMatchesKey(X509* cert, EVP_PKEY* key) {
  // X509_check_private_key returns 1 when the key pairs with the certificate.
  if (vopl_x509cert_isSm2(cert) == 0) return X509_check_private_key(cert, key) == 1;
  const EC_KEY* ec = vopl::borrowEcKey(key);
  if (ec == nullptr) return false;
  vopl::EcKeyPtr copy(EC_KEY_dup(ec));
  if (!copy) return false;
  PkeyPtr probe(vopl_key_new_fromEcKey(copy.get()));
  return probe && vopl_sm2key_checkCert(cert, probe.get()) == 0;
}

// The last certificate pushed is tried first; every certificate not chosen is freed.
X509Ptr chooseCert(STACK_OF(X509) * certs, EVP_PKEY* key) {
  X509Ptr chosen;
  // The loop pops until the stack is empty, so the stack ends up holding nothing. With a null key
  // no certificate is chosen and all of them are freed. For example, if A, B and C were pushed in
  // that order, C is tried first.
  while (X509* popped = sk_X509_pop(certs)) {
    X509Ptr cert(popped);
    if (!chosen && key != nullptr && certMatchesKey(cert.get(), key)) chosen = std::move(cert);
  }
  return chosen;
}

// Writes the oldest queued OpenSSL error to the log and then returns code unchanged.
[[nodiscard]] int fail(int code) {
  (void)vopl_def_logOpensslError();
  return code;
}

// A failed call never hands back an earlier result.
void clearOutputs(X509** outCert, EVP_PKEY** outKey) {
  if (outCert != nullptr) *outCert = nullptr;
  if (outKey != nullptr) *outKey = nullptr;
}

}  // namespace

int vopl::p12ReadBags(PKCS12* p12, const char* password, const P12Limits& limits, X509** outCert,
                      EVP_PKEY** outKey) {
  // Outputs are cleared before the argument check, so even a VCORE_ERR_ARG result leaves them
  // null.
  clearOutputs(outCert, outKey);
  if (!vcore::checkArgsSilently().notNull(p12).notNull(password).notNull(outCert).notNull(outKey))
    return VCORE_ERR_ARG;
  vopl_def_loadLegacyProviders();
  X509StackPtr certs(sk_X509_new_null());
  if (!certs) return VCORE_ERR_OPENSSL_OBJECT;
  Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12));
  if (!safes) return fail(VOPL_ERR_P12_READ);
  // walk.key starts empty so that the first key bag found is the one kept.
  BagWalk walk{password, limits, nullptr, certs.get()};
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    bool skipped = false;
    SafeBagStackPtr bags = unpackSafe(sk_PKCS7_value(safes.get(), i), walk, skipped);
    if (skipped) continue;
    if (!bags || !readBags(bags.get(), walk)) return fail(VOPL_ERR_P12_READ);
  }
  // Without a key bag, cert and key both come back null and the call still returns 0.
  X509Ptr cert = chooseCert(certs.get(), walk.key.get());
  ERR_clear_error();  // failed pair checks leave entries that belong to no caller
  *outCert = cert.release();
  *outKey = walk.key.release();
  return 0;
}

int vopl::p12Parse(PKCS12* p12, const char* password, const P12Limits& limits, X509** outCert,
                   EVP_PKEY** outKey) {
  clearOutputs(outCert, outKey);
  // Logged under the name of the entry point that carries no limits.
  if (!vcore::checkArgs("vopl_p12_parse")
           .notNull(p12, "p12")
           .require(password != nullptr && outCert != nullptr && outKey != nullptr, vcore::ArgFault::kNull,
                    "password or out"))
    return VCORE_ERR_ARG;
  vopl_def_loadLegacyProviders();
  const ASN1_INTEGER* macIter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &macIter, p12);
  // The MAC's own iteration count is checked before PKCS12_verify_mac derives a key with it. This
  // failure is returned without logging.
  if (!iterationsWithin(macIter, limits)) return VOPL_ERR_P12_READ;
  if (PKCS12_verify_mac(p12, password, -1) != 1) return fail(VOPL_ERR_P12_READ);
  return p12ReadBags(p12, password, limits, outCert, outKey);
}

int vopl_p12_parse(PKCS12* p12, const char* password, X509** outCert, EVP_PKEY** outKey) {
  // A default-constructed P12Limits supplies the limits for callers that give none.
  return vopl::p12Parse(p12, password, vopl::P12Limits{}, outCert, outKey);
}

PKCS12* vopl_p12_loadCredential(const char* text, int len) {
  if (text == nullptr) return nullptr;
  // Called with no output buffer, the decoder only measures, and the result sizes der.
  const int size = vcore_base64_decode(text, len, nullptr, 0);
  if (size < 1) return nullptr;
  // The credential's DER carries the key: wiped when it goes.
  base::SecureBuffer der(static_cast<size_t>(size));
  // This call does the actual decoding; n may come out below size, and only those n bytes are
  // parsed.
  const int n = vcore_base64_decode(text, len, der.data(), size);
  PKCS12* p12 = nullptr;
  if (n > 0) {
    vopl::BioPtr bio(BIO_new_mem_buf(der.data(), n));
    if (bio) p12 = d2i_PKCS12_bio(bio.get(), nullptr);
  }
  // Logged for a failed decode, a failed BIO or a failed DER parse. Null text or a size below 1
  // returns earlier without logging.
  if (p12 == nullptr) (void)vopl_def_logOpensslError();
  return p12;
}

vopl_store* vopl_store_newFromP12(PKCS12* p12, const char* password) {
  if (p12 == nullptr || password == nullptr) return nullptr;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  // Parses with the default limits.
  if (const int rc = vopl_p12_parse(p12, password, &cert, &key); rc != 0) {
    VCORE_LOG("vopl_p12_parse failed %d", rc);
    return nullptr;
  }
  // cert is null when no certificate paired with the key, and the store then holds the key alone.
  if (cert != nullptr) (void)vopl_x509cert_init(cert);
  vopl_store* store = vopl_store_new();
  store->key = key;
  store->pCert = cert;
  return store;
}
