/*
 * Turns a PKCS#8 PrivateKeyInfo into an EVP_PKEY. vopl_pkcs8_toKey first tries OpenSSL's own
 * decoder and passes the result through adoptDecodedKey, which returns non-SM2 keys as they are
 * and rebuilds SM2 keys with the library's SM2 constructor. When OpenSSL cannot decode the input,
 * vopl_def_ecKeyFromPkcs8 takes over. That fallback accepts only an ecPublicKey algorithm whose
 * parameter is the SM2 curve OID and builds the key from the EC private key bytes. vopl_sm2_init
 * runs before either SM2 constructor.
 */
#include "morv/vopl_pkcs8.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>
#include <string_view>

#include "morv/vcore_errors.h"
#include "morv/alg_table.h"
#include "vcore/arg_check.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_def.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_sm2.h"
#include "vopl/internal.h"

namespace {

// The library has always compared these OIDs over the expected text's length.
constexpr std::string_view kEcPublicKeyOid = vcore::kEcPublicKeyOid;
// Taken at compile time from the algorithm table entry for VOPL_ALG_SM2.
constexpr std::string_view kSm2CurveOid = vcore::algById(VOPL_ALG_SM2)->oid;
constexpr int kOidTextSize = 1024;

[[nodiscard]] int oidText(const ASN1_OBJECT* obj, char (&text)[kOidTextSize]) {
  // The 1 flag asks for dotted numeric text; a result at or above the buffer size means the text
  // was cut short, and it is rejected.
  const int n = OBJ_obj2txt(text, sizeof text, obj, 1);
  return n > 0 && n < kOidTextSize ? 0 : VOPL_ERR_OID_TEXT;
}

[[nodiscard]] bool isSm2Curve(EVP_PKEY* key) {
  char name[64];
  size_t len = 0;
  // The group name must fit in 64 bytes including its terminator, or the call fails and the key is
  // treated as not SM2.
  return EVP_PKEY_get_group_name(key, name, sizeof name, &len) == 1 && std::string_view(name, len) == "SM2";
}

[[nodiscard]] int readSm2Key(const PKCS8_PRIV_KEY_INFO* p8, EVP_PKEY** out) {
  const ASN1_OBJECT* keyType = nullptr;
  const unsigned char* priv = nullptr;
  int privLen = 0;
  const X509_ALGOR* algorithm = nullptr;
  if (PKCS8_pkey_get0(&keyType, &priv, &privLen, &algorithm, p8) != 1 || algorithm == nullptr)
    return VOPL_ERR_P8_READ;
  const ASN1_OBJECT* algorithmOid = nullptr;
  int paramType = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&algorithmOid, &paramType, &param, algorithm);
  // Only a named-curve parameter, given as an OBJECT, is accepted; a NULL or absent parameter
  // fails with VOPL_ERR_P8_PARAM.
  if (paramType != V_ASN1_OBJECT || param == nullptr) return VOPL_ERR_P8_PARAM;
  char text[kOidTextSize];
  if (const int rc = oidText(algorithmOid, text); rc != 0) return rc;
  if (std::strncmp(text, kEcPublicKeyOid.data(), kEcPublicKeyOid.size()) != 0) return VOPL_ERR_P8_NOT_SM2;
  if (const int rc = oidText(static_cast<const ASN1_OBJECT*>(param), text); rc != 0) return rc;
  if (std::strncmp(text, kSm2CurveOid.data(), kSm2CurveOid.size()) != 0) return VOPL_ERR_P8_NOT_SM2;
  (void)vopl_sm2_init();
  EVP_PKEY* key = vopl_key_new_fromEcPrivDer(priv, privLen);
  if (key == nullptr) return VOPL_ERR_P8_READ;
  *out = key;
  return 0;
}

}  // namespace

EVP_PKEY* vopl::adoptDecodedKey(EVP_PKEY* key) {
  // Takes ownership of key: non-SM2 keys are handed back, while SM2 keys are freed on return once
  // the rebuilt key has been made.
  vopl::PkeyPtr decoded(key);
  if (!decoded) return nullptr;
  // OpenSSL 3's decoders give provider keys, whose legacy id may be unset: ask by name.
  if (!EVP_PKEY_is_a(key, "SM2") && !(EVP_PKEY_is_a(key, "EC") && isSm2Curve(key))) return decoded.release();
  (void)vopl_sm2_init();  // builds the library's curve once; a failure shows as no key
  return vopl_key_new_fromDecodedSm2(key);
}

int vopl_def_ecKeyFromPkcs8(const PKCS8_PRIV_KEY_INFO* p8, EVP_PKEY** out) {
  if (!vcore::checkArgs(__func__).notNull(p8, "p8").notNull(out, "out")) return VCORE_ERR_ARG;
  const int rc = readSm2Key(p8, out);
  if (rc != 0) (void)vopl_def_logOpensslError();
  return rc;
}

int vopl_pkcs8_toKey(const PKCS8_PRIV_KEY_INFO* p8, EVP_PKEY** out) {
  if (!vcore::checkArgs(__func__).notNull(p8, "p8").notNull(out, "out")) return VCORE_ERR_ARG;
  // Nothing is written to *out on failure; a null result from adoptDecodedKey, which happens only
  // for an SM2 key that could not be rebuilt, is reported as VOPL_ERR_P8_NOT_SM2.
  if (EVP_PKEY* decoded = EVP_PKCS82PKEY(p8); decoded != nullptr) {
    EVP_PKEY* key = vopl::adoptDecodedKey(decoded);
    if (key == nullptr) return VOPL_ERR_P8_NOT_SM2;
    *out = key;
    return 0;
  }
  // Pops the earliest error left by the failed decode before the fallback runs, and logs it only
  // if the fallback also fails.
  const unsigned long first = ERR_get_error();
  const int rc = vopl_def_ecKeyFromPkcs8(p8, out);
  if (rc != 0 && first != 0) vopl_def_logOpensslCode(first);
  return rc;
}
