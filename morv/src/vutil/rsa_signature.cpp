/*
 * Finds the RSA modulus length of a certificate. vasn1_cert_toDer brings DER or text to DER,
 * OpenSSL parses the result, and the key's size is read; any failure gives 0.
 */
#include "vutil/rsa_signature.h"

#include "morv/vasn1_cert.h"
#include "morv/vcore_mem.h"
#include "vopl/ossl_owners.h"

namespace vutil {

namespace {

size_t modulusLength(const unsigned char* der, int derLen) {
  const unsigned char* cursor = der;
  const vopl::X509Ptr cert(d2i_X509(nullptr, &cursor, derLen));
  // The DER must be exactly one certificate; trailing bytes fail.
  if (cert == nullptr || cursor != der + derLen) return 0;
  const EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_RSA) return 0;
  // For RSA this is the modulus in bytes, for example 256 for a 2048-bit key.
  const int size = EVP_PKEY_get_size(key);
  return size > 0 ? static_cast<size_t>(size) : 0;
}

}  // namespace

size_t rsaSignatureLength(const unsigned char* cert, int certLen) {
  if (cert == nullptr || certLen < 1) return 0;
  unsigned char* der = nullptr;
  const int derLen = vasn1_cert_toDer(cert, certLen, &der);
  // Frees the converted DER on every return.
  const vcore::VcorePtr<unsigned char> owner(der);
  return derLen > 0 && der != nullptr ? modulusLength(der, derLen) : 0;
}

}  // namespace vutil
