// A key's public half as a certificate carries it (internal): what CryptExportPublicKeyInfo
// hands out and what a container key is compared by with a certificate.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "crypt_der.h"
#include "platform/wincrypt.h"

namespace platform::capi {

// The fields of a SubjectPublicKeyInfo: the algorithm's dotted object identifier, its
// parameters (the whole DER element, empty when absent) and the key's bits (no unused bits).
struct PublicKeyInfo {
  std::string algorithm;
  std::vector<uint8_t> parameters;
  std::vector<uint8_t> bits;
};

// The key's public half, encoded by OpenSSL as a certificate for that key would carry it.
// NTE_BAD_KEY when it does not encode. OpenSSL's encoders are costly: callers keep the result
// for as long as the key stays the same.
[[nodiscard]] DWORD publicKeyInfoOf(EVP_PKEY* key, PublicKeyInfo& out);

// True when the public half is the one a certificate carries: the SubjectPublicKeyInfo's bits,
// with their count of unused bits.
[[nodiscard]] bool isCertificateKey(const PublicKeyInfo& key, Bytes publicKeyBits, unsigned unusedBits);

}  // namespace platform::capi
