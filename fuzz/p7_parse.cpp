// The SignedData parser on arbitrary bytes: plain and checked parses, the content and
// certificate readers (DER and Base64 paths), the signed-attribute look-ups and the
// verification (attribute decoding, DER re-sorting, signature checks) on whatever parses.
// Every pointer the parser hands out must lie inside the input, and verification must not
// write into it.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "morv/vcore_mem.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_p7sign.h"
#include "morv/vopl_pkcs7.h"

namespace {

void requireInside(const uint8_t* base, size_t size, const unsigned char* p, int len) {
  if (p == nullptr) {
    if (len != 0) __builtin_trap();
    return;
  }
  if (len < 0 || p < base || static_cast<size_t>(p - base) + static_cast<size_t>(len) > size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  // A heap copy of exactly size bytes lets the address checker see any read past the end.
  const std::vector<uint8_t> exact(data, data + size);
  const unsigned char* der = exact.data();
  const int len = static_cast<int>(size);

  vopl_p7sign_algs rsa, sm2;
  vopl_def_rsaAlgs(&rsa, 103);
  vopl_def_sm2Algs(&sm2);
  (void)vopl_p7sign_parseChecked(&rsa, len, der, nullptr);
  (void)vopl_p7sign_parseChecked(&sm2, len, der, nullptr);

  unsigned char content[64];
  (void)vopl_p7sign_parseData(der, len, content, sizeof content);
  char certText[128];
  (void)vopl_p7sign_parseSignCert(der, len, certText, sizeof certText);
  vopl::X509Ptr cert(vopl_p7sign_getSignCert(der, len));

  vopl_p7sign_parsed rec;
  if (vopl_p7sign_parse(len, &rec, der) != 0) return 0;
  requireInside(der, size, rec.content, rec.contentLen);
  requireInside(der, size, rec.signature, rec.signatureLen);
  requireInside(der, size, rec.signerCert, rec.signerCertLen);
  requireInside(der, size, rec.signedAttrs, rec.signedAttrsLen);
  if (rec.otherCertCount < 0 || rec.otherCertCount > kVoplP7MaxCerts) __builtin_trap();
  for (int i = 0; i < rec.otherCertCount; ++i) requireInside(der, size, rec.otherCerts[i], rec.otherCertLens[i]);
  const std::vector<uint8_t> before = exact;
  (void)vopl_p7sign_verify(nullptr, nullptr, nullptr, 0, 0, der, len, nullptr);
  if (before != exact) __builtin_trap();
  if (rec.signedAttrs == nullptr) return 0;

  unsigned char* digest = nullptr;
  if (vopl_p7sign_getMessageDigest(rec.signedAttrs, rec.signedAttrsLen, &digest) > 0) vcore_free(digest);
  struct tm when;
  (void)vopl_p7sign_getSigningTime(rec.signedAttrs, rec.signedAttrsLen, &when);
  unsigned char* attr = nullptr;
  const int attrLen = vopl_p7sign_findAttribute(rec.signedAttrs, rec.signedAttrsLen, "1.2.840.113549.1.9.3", &attr);
  if (attrLen > 0) {
    ASN1_TYPE* value = nullptr;
    if (vopl_p7sign_getAttributeValue(attr, attrLen, &value) == 0) ASN1_TYPE_free(value);
    vcore_free(attr);
  }
  return 0;
}
