/*
 * Builds test certificates with OpenSSL. makeCert generates a fresh subject key of the requested
 * kind and fills a version 3 certificate with fixed names, a validity window around the current
 * time and the requested extensions. It signs the certificate with one RSA issuer key that is made
 * once per process, and returns the subject key together with the DER bytes. toBase64 and toPem
 * turn those bytes into one-line and 64-column PEM text. signData signs arbitrary data with a
 * subject key, so tests can pair a certificate with a real signature.
 */
#include "cert_fixture.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vasn1_test {
namespace {

// Throws instead of returning null, so every caller gets an owned key. RSA keys are 2048 bits, and
// SM2 and P-256 use their named curves.
vopl::PkeyPtr generate(KeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::Rsa:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
    case KeyKind::Sm2:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
      break;
    case KeyKind::P256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
  }
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return vopl::PkeyPtr(key);
}

// The certificate is set as both issuer and subject in the context, which the hash form of
// subjectKeyIdentifier reads the public key from. makeCert therefore sets the public key before
// adding extensions.
void addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("extension " + value);
  // Appends at the end (-1) and keeps its own copy, so the local extension is freed at once. The
  // order of calls fixes the order of extensions in the DER.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void setName(X509_NAME* name, const char* cn) {
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
}

// A function-local static: the issuer key is generated on first use and shared by every
// certificate for the rest of the process.
EVP_PKEY* issuerKey() {
  static vopl::PkeyPtr key = generate(KeyKind::Rsa);
  return key.get();
}

}  // namespace

Cert makeCert(const CertSpec& spec) {
  Cert out{generate(spec.key), {}};
  vopl::X509Ptr cert(X509_new());
  // The value 2 encodes X.509 version 3, which is needed for extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
  setName(X509_get_issuer_name(cert.get()), "Fixture CA");
  setName(X509_get_subject_name(cert.get()), "Fixture signer");
  // Valid from one hour ago to one day ahead, so a slightly earlier clock cannot make a fresh
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), out.key.get());
  if (spec.otherExtensions) {
    addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), NID_subject_key_identifier, "hash");
  }
  if (!spec.keyUsage.empty()) addExtension(cert.get(), NID_key_usage, "critical," + spec.keyUsage);
  // Signed by the shared issuer key rather than the subject key held in out.key.
  if (X509_sign(cert.get(), issuerKey(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign");
  unsigned char* der = nullptr;
  // With a null pointer, i2d_X509 allocates the buffer itself. The bytes are copied into out.der
  // and the OpenSSL buffer is then freed.
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) throw std::runtime_error("i2d_X509");
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string toBase64(const std::vector<uint8_t>& der) {
  // Base64 turns each started group of 3 bytes into 4 characters, plus one byte for the terminator
  // EVP_EncodeBlock writes. For example, 100 bytes need 4*34+1 = 137.
  std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der.data(), static_cast<int>(der.size()));
  // n excludes the terminator, so the string holds exactly the encoded characters, with no line
  // breaks.
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string toPem(const std::vector<uint8_t>& der) {
  const std::string b64 = toBase64(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // Splits the Base64 into 64-character lines with a shorter last line. For example, 1000
  // characters give 15 full lines and one line of 40.
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

std::vector<uint8_t> signData(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& data) {
  vopl::MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  EVP_PKEY_CTX* pctx = nullptr;
  // Only SM2 keys get an explicit key context that carries the signer id. For other keys,
  // EVP_DigestSignInit creates its own.
  if (EVP_PKEY_is_a(key, "SM2")) {
    // GM/T 0009's default signer id, set explicitly rather than relying on OpenSSL's default.
    pctx = EVP_PKEY_CTX_new(key, nullptr);
    if (pctx == nullptr || EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16) != 1)
      throw std::runtime_error("SM2 signer id");
    // Attached before EVP_DigestSignInit so that the init uses it and its id. The MD context does
    // not take ownership, which is why pctx is freed at the end.
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx);
  }
  // The first EVP_DigestSign, given a null buffer, only reports the maximum signature size in len.
  if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1)
    throw std::runtime_error("EVP_DigestSign");
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1)
    throw std::runtime_error("EVP_DigestSign");
  // ECDSA and SM2 DER signatures can be shorter than the maximum, so the vector is trimmed to the
  // length actually written.
  sig.resize(len);
  EVP_PKEY_CTX_free(pctx);
  return sig;
}

}  // namespace vasn1_test
