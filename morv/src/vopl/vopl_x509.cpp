/*
 * Reads X.509 certificates from base64, DER or PEM bytes and answers questions about them: the
 * validity window, the key usage bits and the public-key algorithm. vopl_x509cert_load picks a
 * reader by the first byte, then calls vopl_x509cert_init. That call has OpenSSL cache the
 * extensions and stores a 32-bit hash of the SHA-1 thumbprint in the certificate's ex-data slot.
 * The validity, key-usage and algorithm queries each read the X509 directly, without relying on
 * that stored hash.
 */
#include "morv/vopl_x509.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_time.h"
#include "morv/alg_table.h"
#include "vopl/ossl_owners.h"
#include "vcore/arg_check.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_def.h"

namespace {

// Ex-data index under which init stores the thumbprint hash as a pointer-sized integer.
constexpr int kThumbprintSlot = 0;
// Largest encoded keyUsage extension value that is copied to the stack before decoding.
constexpr size_t kKeyUsageMax = 32;

X509* readDer(const unsigned char* der, size_t len) {
  // BIO_new_mem_buf takes an int length, so a longer buffer is refused rather than cut short.
  if (len > static_cast<size_t>(INT32_MAX)) return nullptr;
  vopl::BioPtr bio(BIO_new_mem_buf(der, static_cast<int>(len)));
  if (bio == nullptr) return nullptr;
  return d2i_X509_bio(bio.get(), nullptr);
}

// The memory BIO spans exactly len bytes, so the PEM reader's search for its markers
// cannot run past the input, terminated or not.
X509* readPem(const unsigned char* text, int len) {
  vopl::BioPtr bio(BIO_new_mem_buf(text, len));
  if (bio == nullptr) return nullptr;
  return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

// Writes the public-key algorithm's OID in dotted numeric form (no_name = 1). It returns false
// when the key or algorithm is missing or when the text did not fit, because OBJ_obj2txt returns
// the full length even when it truncates.
bool keyAlgorithmOid(X509* cert, char* text, int size) {
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  if (pub == nullptr) return false;
  ASN1_OBJECT* alg = nullptr;
  if (X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub) != 1 || alg == nullptr) return false;
  const int n = OBJ_obj2txt(text, size, alg, 1);
  return n > 0 && n < size;
}

}  // namespace

// Folds the 20 bytes as h = h*31 + byte, wrapping modulo 2^32. For bytes starting 0x01, 0x02 the
// running value is 1, then 1*31 + 2 = 33.
uint32_t vopl_x509cert_thumbprintHash(const unsigned char thumbprint[20]) {
  uint32_t h = 0;
  for (int i = 0; i < 20; ++i) h = h * 31u + thumbprint[i];
  return h;
}

int vopl_x509cert_init(X509* pX509) {
  if (!vcore::checkArgs(__func__).notNull(pX509, "pX509")) return VCORE_ERR_ARG;
  // Caches the extensions and the SHA-1 thumbprint inside the X509.
  X509_check_purpose(pX509, -1, 0);
  unsigned char thumbprint[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A SHA-1 digest is 20 bytes; any other length leaves no hash stored. Either way the function
  // returns 0.
  if (X509_digest(pX509, EVP_sha1(), thumbprint, &len) != 1 || len != 20) {
    vopl_def_logOpensslError();
    return 0;
  }
  const uintptr_t hash = vopl_x509cert_thumbprintHash(thumbprint);
  // The hash travels as the pointer value itself; nothing is allocated, so nothing has to be freed
  // with the certificate.
  X509_set_ex_data(pX509, kThumbprintSlot, reinterpret_cast<void*>(hash));
  return 0;
}

X509* vopl_x509cert_load(int len, const unsigned char* bytes) {
  if (bytes == nullptr || len < 2) return nullptr;
  X509* cert = nullptr;
  // Base64 of DER begins with 'M' because the SEQUENCE tag 0x30 encodes as that letter. Raw DER
  // starts with 0x30 itself, and anything else is tried as PEM.
  if (bytes[0] == 'M') {
    // Every 4 base64 characters decode to at most 3 bytes, so a 1000-character input gets a
    // 750-byte buffer.
    std::vector<uint8_t> der(static_cast<size_t>(len) / 4 * 3);
    const int got = vcore_base64_decode(reinterpret_cast<const char*>(bytes), len, der.data(),
                                        static_cast<int>(der.size()));
    if (got < 1) {
      VCORE_LOG("vcore_base64_decode failed %d", got);
      return nullptr;
    }
    cert = readDer(der.data(), static_cast<size_t>(got));
  } else if (bytes[0] == 0x30) {
    cert = readDer(bytes, static_cast<size_t>(len));
  } else {
    cert = readPem(bytes, len);
  }
  if (cert == nullptr) {
    // Drops the OpenSSL error queue left by the failed parse, so it does not surface in a later,
    // unrelated error report.
    ERR_clear_error();
    return nullptr;
  }
  // Its result is ignored: a certificate whose digest fails is still returned, only without a
  // stored hash.
  vopl_x509cert_init(cert);
  return cert;
}

int vopl_x509cert_getValidity(struct tm* notBefore, X509* pX509, struct tm* notAfter) {
  if (!vcore::checkArgsSilently().notNull(notBefore).notNull(pX509).notNull(notAfter)) return VCORE_ERR_ARG;
  *notBefore = {};
  *notAfter = {};
  const ASN1_TIME* from = X509_get0_notBefore(pX509);
  const ASN1_TIME* to = X509_get0_notAfter(pX509);
  if (from == nullptr || to == nullptr) return VCORE_ERR_ARG;
  struct tm utcFrom {}, utcTo {};
  if (vcore_time_fromAsn1(from, &utcFrom) != 0 || vcore_time_fromAsn1(to, &utcTo) != 0) return VOPL_ERR_CERT_TIME;
  struct tm localFrom {}, localTo {};
  // Both times are parsed as UTC and then converted to local time. A conversion failure returns
  // -1, which is distinct from the parse error above.
  if (vcore_time_utcToLocal(&utcFrom, &localFrom) != 0 || vcore_time_utcToLocal(&utcTo, &localTo) != 0) return -1;
  *notBefore = localFrom;
  *notAfter = localTo;
  return 0;
}

int vopl_x509cert_isTimeValid(X509* pX509, int64_t toleranceSeconds) {
  struct tm from {}, to {};
  if (vopl_x509cert_getValidity(&from, pX509, &to) != 0) return 0;
  // The local-time bounds carry no daylight flag: let mktime decide it.
  from.tm_isdst = -1;
  to.tm_isdst = -1;
  const int64_t notBefore = mktime(&from);
  const int64_t notAfter = mktime(&to);
  const int64_t now = time(nullptr);
  // The tolerance widens the window on both sides. With notBefore 1000, now 990 and tolerance 20,
  // 1010 is not below 1000, so the certificate counts as already valid.
  if (now + toleranceSeconds < notBefore) return 0;
  if (notAfter < now - toleranceSeconds) return 0;
  return 1;
}

int vopl_x509cert_getKeyUsage(X509* pX509, unsigned char* out) {
  if (!vcore::checkArgsSilently().notNull(pX509).notNull(out)) return VCORE_ERR_ARG;
  const int at = X509_get_ext_by_NID(pX509, NID_key_usage, -1);
  if (at < 0) return VOPL_ERR_KEY_USAGE;
  // The extension data is the DER encoding of a BIT STRING, not the bits themselves, so it is
  // decoded below.
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(pX509, at));
  if (value == nullptr) return VOPL_ERR_KEY_USAGE;
  const int valueLen = ASN1_STRING_length(value);
  if (valueLen <= 0 || static_cast<size_t>(valueLen) > kKeyUsageMax) return VOPL_ERR_KEY_USAGE;
  // A copy is decoded because d2i advances the pointer it is given. The length check above keeps
  // the copy within the 32-byte buffer.
  unsigned char copy[kKeyUsageMax];
  std::memcpy(copy, ASN1_STRING_get0_data(value), static_cast<size_t>(valueLen));
  const unsigned char* p = copy;
  const vopl::Asn1BitStringPtr bits(d2i_ASN1_BIT_STRING(nullptr, &p, valueLen));
  if (bits == nullptr) {
    ERR_clear_error();
    return VOPL_ERR_KEY_USAGE;
  }
  const int n = ASN1_STRING_length(bits.get());
  // Three or more bit-string bytes are refused, so out receives at most two bytes (hasSignUsage
  // passes two). For digitalSignature alone the decoded string is the single byte 0x80, and 1 is
  // returned.
  if (n >= 3) return VCORE_ERR_BUFFER_TOO_SMALL;
  if (n > 0) std::memcpy(out, ASN1_STRING_get0_data(bits.get()), static_cast<size_t>(n));
  return n;
}

int vopl_x509cert_hasSignUsage(X509* pX509) {
  unsigned char usage[2] = {0, 0};
  // An error or an empty bit string both mean no signing use.
  if (vopl_x509cert_getKeyUsage(pX509, usage) < 1) return 0;
  // The signing bits live in the first byte (RFC 5280 4.2.1.3); a second byte carries only
  // decipherOnly, which says nothing about signing.
  return (usage[0] & 0xC0) != 0 ? 1 : 0;
}

int vopl_x509cert_isRsa(X509* pX509) {
  if (pX509 == nullptr) return 0;
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(pX509);
  ASN1_OBJECT* alg = nullptr;
  if (pub == nullptr || X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub) != 1) return 0;
  // Only the rsaEncryption OID counts; a key under any other RSA OID gives 0.
  return OBJ_obj2nid(alg) == NID_rsaEncryption ? 1 : 0;
}

int vopl_x509cert_isSm2(X509* pX509) {
  if (pX509 == nullptr) return 0;
  char oid[256];
  if (!keyAlgorithmOid(pX509, oid, sizeof oid)) return 0;
  const std::string_view text(oid);
  // Matches either the SM2 row's OID or the generic EC public-key OID, so any key whose algorithm
  // is written as ecPublicKey is accepted here.
  return text == vcore::algById(VOPL_ALG_SM2)->oid || text == vcore::kEcPublicKeyOid ? 1 : 0;
}
