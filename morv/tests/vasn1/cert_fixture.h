// Certificates for the vasn1 tests, made with OpenSSL and issued by a throw-away RSA key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vopl/ossl_owners.h"

namespace vasn1_test {

enum class KeyKind { Rsa, Sm2, P256 };

struct CertSpec {
  KeyKind key = KeyKind::Rsa;
  // OpenSSL's keyUsage text ("digitalSignature,nonRepudiation"); empty: no extension.
  std::string keyUsage = "digitalSignature";
  long serial = 0x1234;
  bool otherExtensions = true;  // basicConstraints and subjectKeyIdentifier before keyUsage
};

struct Cert {
  vopl::PkeyPtr key;
  std::vector<uint8_t> der;
};

Cert makeCert(const CertSpec& spec);
std::string toBase64(const std::vector<uint8_t>& der);
std::string toPem(const std::vector<uint8_t>& der);
// The DER sign of a real signer over data: RSA PKCS#1 v1.5 with the digest's DigestInfo,
// SM2 with SM3 and the default signer id.
std::vector<uint8_t> signData(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& data);

}  // namespace vasn1_test
