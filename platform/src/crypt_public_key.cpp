/*
 * Turns an OpenSSL key into the dotted algorithm identifier, DER parameters and key bits of a
 * SubjectPublicKeyInfo, and compares those bits with the bits a certificate carries.
 * publicKeyInfoOf has OpenSSL encode the key into an X509_PUBKEY, reads back the identifier, the
 * bit string and the algorithm element, and passes the algorithm to algorithmParameters to
 * re-encode its parameters.
 */
#include "crypt_public_key.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>

#include "base/owners.h"

namespace platform::capi {
namespace {

using PubkeyPtr = base::COwned<X509_PUBKEY, &X509_PUBKEY_free>;
using Asn1TypePtr = base::COwned<ASN1_TYPE, &ASN1_TYPE_free>;

// The encoded parameters of the key's algorithm; empty when it has none.
bool algorithmParameters(const X509_ALGOR* algorithm, std::vector<uint8_t>& out) {
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  X509_ALGOR_get0(nullptr, &type, &value, algorithm);
  out.clear();
  // X509_ALGOR_get0 leaves type at V_ASN1_UNDEF when the algorithm has no parameters, which gives
  // an empty vector and success.
  if (type == V_ASN1_UNDEF) return true;
  const Asn1TypePtr wrapped(ASN1_TYPE_new());
  if (!wrapped || ASN1_TYPE_set1(wrapped.get(), type, value) != 1) return false;
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_TYPE(wrapped.get(), &der);
  if (length <= 0) return false;
  out.assign(der, der + length);
  OPENSSL_free(der);
  return true;
}

}  // namespace

DWORD publicKeyInfoOf(EVP_PKEY* key, PublicKeyInfo& out) {
  X509_PUBKEY* raw = nullptr;
  // X509_PUBKEY_set allocates a new X509_PUBKEY into raw, which pub owns from the next line on.
  if (key == nullptr || X509_PUBKEY_set(&raw, key) != 1) return NTE_BAD_KEY;
  const PubkeyPtr pub(raw);
  ASN1_OBJECT* oid = nullptr;
  const unsigned char* bits = nullptr;
  int bitsLength = 0;
  X509_ALGOR* algorithm = nullptr;
  if (X509_PUBKEY_get0_param(&oid, &bits, &bitsLength, &algorithm, pub.get()) != 1 || bitsLength < 0)
    return NTE_BAD_KEY;
  char text[128];
  const int textLength = OBJ_obj2txt(text, sizeof text, oid, 1);
  PublicKeyInfo info;
  // OBJ_obj2txt returns the identifier's full length, so a length that reaches 128 means the text
  // was cut and the key is refused.
  if (textLength <= 0 || static_cast<size_t>(textLength) >= sizeof text ||
      !algorithmParameters(algorithm, info.parameters))
    return NTE_BAD_KEY;
  info.algorithm.assign(text, static_cast<size_t>(textLength));
  info.bits.assign(bits, bits + bitsLength);
  // out is assigned only once every step has succeeded, so a failure leaves it unchanged.
  out = std::move(info);
  return ERROR_SUCCESS;
}

bool isCertificateKey(const PublicKeyInfo& key, Bytes publicKeyBits, unsigned unusedBits) {
  return unusedBits == 0 && std::ranges::equal(key.bits, publicKeyBits);
}

}  // namespace platform::capi
