#include "crypt_pkcs12.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <vector>

namespace platform::capi {
namespace {

constexpr size_t kMaxPkcs12Bytes = size_t{1} << 20;
// SafeContents bags nest; writers use none, so a few levels are plenty.
constexpr int kMaxNesting = 4;

using Pkcs12Ptr = base::COwned<PKCS12, &PKCS12_free>;
using Pkcs8Ptr = base::COwned<PKCS8_PRIV_KEY_INFO, &PKCS8_PRIV_KEY_INFO_free>;

void freeSafes(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
void freeBags(STACK_OF(PKCS12_SAFEBAG) * bags) { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
using SafesPtr = base::COwned<STACK_OF(PKCS7), &freeSafes>;
using BagsPtr = base::COwned<STACK_OF(PKCS12_SAFEBAG), &freeBags>;

// The password as the file's sealing applies it: text with length -1, or none (length 0).
struct Password {
  const char* text;
  int length;
};

struct Reading {
  Password password;
  DWORD unsealFailure;  // what a bag that does not open means
  PkeyPtr key;          // the first key met
  std::vector<X509Ptr> certs;
};

DWORD readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth, Reading& r);

DWORD keepKey(const PKCS8_PRIV_KEY_INFO* info, Reading& r) {
  if (info == nullptr) return CRYPT_E_ASN1_BADTAG;
  r.key.reset(EVP_PKCS82PKEY(info));
  return r.key ? ERROR_SUCCESS : CRYPT_E_ASN1_BADTAG;
}

DWORD readBag(const PKCS12_SAFEBAG* bag, int depth, Reading& r) {
  switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_keyBag:
      return r.key ? ERROR_SUCCESS : keepKey(PKCS12_SAFEBAG_get0_p8inf(bag), r);
    case NID_pkcs8ShroudedKeyBag: {
      if (r.key) return ERROR_SUCCESS;
      const Pkcs8Ptr info(PKCS12_decrypt_skey(bag, r.password.text, r.password.length));
      return info ? keepKey(info.get(), r) : r.unsealFailure;
    }
    case NID_certBag: {
      if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return ERROR_SUCCESS;
      X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
      if (!cert) return CRYPT_E_ASN1_BADTAG;
      r.certs.push_back(std::move(cert));
      return ERROR_SUCCESS;
    }
    case NID_safeContentsBag:
      return depth < kMaxNesting ? readBags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1, r) : CRYPT_E_ASN1_BADTAG;
    default:  // CRL and secret bags carry nothing the import needs
      return ERROR_SUCCESS;
  }
}

DWORD readBags(const STACK_OF(PKCS12_SAFEBAG) * bags, int depth, Reading& r) {
  if (bags == nullptr) return CRYPT_E_ASN1_BADTAG;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i)
    if (const DWORD status = readBag(sk_PKCS12_SAFEBAG_value(bags, i), depth, r); status != ERROR_SUCCESS)
      return status;
  return ERROR_SUCCESS;
}

DWORD readSafe(PKCS7* safe, Reading& r) {
  if (PKCS7_type_is_data(safe)) return readBags(BagsPtr(PKCS12_unpack_p7data(safe)).get(), 0, r);
  if (!PKCS7_type_is_encrypted(safe)) return ERROR_SUCCESS;  // enveloped safes need a key the file lacks
  const BagsPtr bags(PKCS12_unpack_p7encdata(safe, r.password.text, r.password.length));
  return bags ? readBags(bags.get(), 0, r) : r.unsealFailure;
}

// The key and the certificate whose public key is the key's, as PKCS12_parse pairs them.
DWORD readCredential(PKCS12* pkcs12, Reading& r, PkeyPtr& key, X509Ptr& cert) {
  const SafesPtr safes(PKCS12_unpack_authsafes(pkcs12));
  if (!safes) return CRYPT_E_ASN1_BADTAG;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i)
    if (const DWORD status = readSafe(sk_PKCS7_value(safes.get(), i), r); status != ERROR_SUCCESS) return status;
  if (!r.key) return CRYPT_E_ASN1_BADTAG;
  for (X509Ptr& candidate : r.certs) {
    if (X509_check_private_key(candidate.get(), r.key.get()) != 1) continue;
    key = std::move(r.key);
    cert = std::move(candidate);
    return ERROR_SUCCESS;
  }
  return CRYPT_E_ASN1_BADTAG;
}

}  // namespace

DWORD readPkcs12(Bytes bytes, const char* password, PkeyPtr& key, X509Ptr& cert) {
  if (bytes.empty() || bytes.size() > kMaxPkcs12Bytes) return CRYPT_E_ASN1_BADTAG;
  const unsigned char* p = bytes.data();
  const Pkcs12Ptr pkcs12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  if (!pkcs12 || p != bytes.data() + bytes.size()) return CRYPT_E_ASN1_BADTAG;
  const char* text = password != nullptr ? password : "";
  std::vector<Password> tries{{text, -1}};
  if (*text == '\0') tries.push_back({nullptr, 0});

  if (PKCS12_mac_present(pkcs12.get()) == 1) {
    // The MAC proves the password, so a bag that then does not open is a damaged file.
    for (const Password& tried : tries)
      if (PKCS12_verify_mac(pkcs12.get(), tried.text, tried.length) == 1) {
        Reading r{tried, CRYPT_E_ASN1_BADTAG, {}, {}};
        return readCredential(pkcs12.get(), r, key, cert);
      }
    return ERROR_INVALID_PASSWORD;
  }
  // Without a MAC (`openssl pkcs12 -nomac`) only the sealed bags can tell a wrong password;
  // PKCS12_parse would refuse the file outright, as it checks a MAC whenever given a password.
  DWORD status = ERROR_INVALID_PASSWORD;
  for (const Password& tried : tries) {
    Reading r{tried, ERROR_INVALID_PASSWORD, {}, {}};
    status = readCredential(pkcs12.get(), r, key, cert);
    if (status != ERROR_INVALID_PASSWORD) return status;
  }
  return status;
}

}  // namespace platform::capi
