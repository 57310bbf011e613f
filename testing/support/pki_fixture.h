// PKI fixtures for tests, made with OpenSSL's own API: RSA and SM2 keys and certificates
// with chosen serials, names, key usage and validity, self-signed or issued by a given CA,
// written out as DER or PEM for the library and for the openssl command line.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vopl/ossl_owners.h"

namespace testing_support {

// The signer id every SM2 certificate of the fixtures is signed with (GM/T 0009's default).
inline constexpr char kSm2DefaultId[] = "1234567812345678";

enum class KeyKind { Rsa, Sm2, EcP256 };

using FixtureKey = vopl::PkeyPtr;
using FixtureCert = vopl::X509Ptr;

// A new key: RSA (rsaBits), SM2 (OpenSSL's SM2 key type) or an ECDSA P-256 key. Never null;
// a failure ends the test program.
FixtureKey makeKey(KeyKind kind, int rsaBits = 2048);

struct CertSpec {
  std::string serialHex = "01";         // positive serial, big-endian hex
  std::string subject = "/CN=Velmo Test";  // "/C=CN/O=Velmo/CN=Alice", UTF-8
  // OpenSSL's extension syntax, e.g. "critical,digitalSignature,nonRepudiation"; empty:
  // no keyUsage extension.
  std::string keyUsage = "critical,digitalSignature,nonRepudiation";
  bool isCa = false;                    // basicConstraints CA:TRUE when set
  time_t notBefore = 0;                 // 0: one hour ago
  time_t notAfter = 0;                  // 0: one year from now
  bool generalizedTime = false;         // write both bounds as GeneralizedTime
  bool subjectKeyId = true;             // subjectKeyIdentifier "hash"
  bool keyUsageLast = false;            // keyUsage after the other extensions, not before
};

// A key and its certificate.
struct PkiCert {
  FixtureKey key;
  FixtureCert cert;

  std::vector<uint8_t> der() const;
  std::string pem() const;
  std::string base64() const;            // the DER in one line of standard Base64
  std::string keyPem() const;            // PKCS#8 private key, unencrypted
  std::string publicKeyPem() const;      // SubjectPublicKeyInfo
  // Writes <base>.der, <base>.pem, <base>.key.pem and <base>.pub.pem into folder.
  void writeFiles(const std::filesystem::path& folder, const std::string& base) const;
};

// A certificate for key. issuer null: self-signed (issuer name = subject). RSA issuers sign
// with SHA-256, SM2 issuers with SM2-with-SM3 and the default signer id.
PkiCert issueCert(FixtureKey key, const CertSpec& spec, const PkiCert* issuer = nullptr);

// A fresh key of kind with its certificate.
PkiCert makeCert(KeyKind kind, const CertSpec& spec, const PkiCert* issuer = nullptr);

// An RSA certificate of spec whose DER is exactly derSize bytes, issued by a CA of its own:
// its subject is followed by a title of filler letters long enough to reach that size.
PkiCert makeCertOfSize(const CertSpec& spec, size_t derSize);

// A real signer's signature over data: RSA PKCS#1 v1.5 over the digest's DigestInfo, or
// SM2 (DER) over SM3 with kSm2DefaultId.
std::vector<uint8_t> signData(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& data);

// The private key as PKCS#8 DER (the form CSP key containers hold).
std::vector<uint8_t> pkcs8Der(EVP_PKEY* key);

// A big-endian r || s SM2 signature (64 bytes) as the DER SEQUENCE OpenSSL verifies.
std::vector<uint8_t> sm2SignatureDer(const uint8_t* rs);

}  // namespace testing_support
