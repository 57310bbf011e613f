/*
 * Builds test keys and certificates with OpenSSL and turns them into DER, PEM and Base64.
 * issueCert fills in an X509 in a fixed order: serial, names, validity, public key, extensions,
 * then signature. The extension context needs the public key already in place, and signing must
 * come last. signContext is shared by certificate signing and signData, so SM2 keys get the same
 * signer id in both. Every OpenSSL failure goes through require and throws with the oldest queued
 * OpenSSL error attached.
 */
#include "support/pki_fixture.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace {

// Fixture failures are bugs in the test set-up: they throw, and GoogleTest fails the case.
void require(bool ok, const char* what) {
  if (ok) return;
  char text[256] = "";
  // ERR_get_error pops the oldest queued error; with an empty queue the text stays empty. Clearing
  // the queue afterwards keeps stale errors out of the next failure's message.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  throw std::runtime_error(std::string("pki fixture: ") + what + ": " + text);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer aims into the BIO's own buffer, so it is copied into a std::string before the BIO
  // is freed.
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

template <class Write>
std::string toPem(Write write) {
  const vopl::BioPtr bio(BIO_new(BIO_s_mem()));
  // PEM writers return 1 on success. Any other value, or a failed BIO allocation, throws.
  require(bio != nullptr && write(bio.get()) == 1, "PEM write");
  return bioText(bio.get());
}

void setName(X509_NAME* name, const std::string& text) {
  // "/K=V/K=V": each part one RDN in the order given.
  size_t at = 0;
  // Empty text adds no entries. "/C=CN/CN=Alice" gives the parts "C=CN" and then "CN=Alice".
  while (at < text.size()) {
    require(text[at] == '/', "subject must start each part with '/'");
    const size_t next = text.find('/', at + 1);
    const std::string part = text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    const size_t eq = part.find('=');
    require(eq != std::string::npos, "subject part without '='");
    const std::string key = part.substr(0, eq);
    const std::string value = part.substr(eq + 1);
    // Location -1 and set 0 append each entry as a new RDN after the ones already present.
    require(X509_NAME_add_entry_by_txt(name, key.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) == 1,
            "subject entry");
    at = next == std::string::npos ? text.size() : next;
  }
}

void setTime(ASN1_TIME* field, time_t when, bool generalized) {
  if (generalized) {
    require(ASN1_GENERALIZEDTIME_set(field, when) != nullptr, "GeneralizedTime");
    return;
  }
  // ASN1_TIME_set picks UTCTime for years 1950 to 2049 and GeneralizedTime outside them. The
  // generalized flag forces GeneralizedTime even inside that range.
  require(ASN1_TIME_set(field, when) != nullptr, "validity time");
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  // Passing ctx lets values such as "hash" be computed from the subject certificate's public key.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  require(ext != nullptr, "extension");
  const int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so the local extension is freed whether or not the add
  // succeeded.
  X509_EXTENSION_free(ext);
  require(added == 1, "add extension");
}

using vopl::MdCtxPtr;

// A digest-sign context for key; an SM2 key gets kSm2DefaultId set explicitly rather than
// relying on OpenSSL's default.
MdCtxPtr signContext(EVP_PKEY* key, const EVP_MD* md) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  require(ctx != nullptr, "EVP_MD_CTX_new");
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  require(EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key) == 1, "EVP_DigestSignInit");
  if (EVP_PKEY_is_a(key, "SM2")) {
    // The length excludes the terminating NUL, so all 16 id characters are used.
    require(EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, sizeof kSm2DefaultId - 1) > 0, "SM2 signer id");
  }
  return ctx;
}

void signCert(X509* cert, EVP_PKEY* signerKey) {
  // Only SM2 keys switch to SM3. RSA and EC P-256 signers both use SHA-256.
  const MdCtxPtr md = signContext(signerKey, EVP_PKEY_is_a(signerKey, "SM2") ? EVP_sm3() : EVP_sha256());
  require(X509_sign_ctx(cert, md.get()) > 0, "X509_sign_ctx");
}

}  // namespace

FixtureKey makeKey(KeyKind kind, int rsaBits) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::Rsa:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsaBits));
      break;
    case KeyKind::Sm2:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
      break;
    case KeyKind::EcP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
  }
  require(key != nullptr, "key generation");
  return FixtureKey(key);
}

PkiCert issueCert(FixtureKey key, const CertSpec& spec, const PkiCert* issuer) {
  require(key != nullptr, "no key");
  FixtureCert cert(X509_new());
  require(cert != nullptr, "X509_new");
  // Version value 2 encodes an X.509 v3 certificate, which the extensions below require.
  require(X509_set_version(cert.get(), 2) == 1, "version");

  BIGNUM* serialBn = nullptr;
  // BN_hex2bn returns the number of hex digits it parsed, so an empty or non-hex serial throws.
  require(BN_hex2bn(&serialBn, spec.serialHex.c_str()) > 0, "serial hex");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(serialBn, nullptr);
  BN_free(serialBn);
  require(serial != nullptr, "serial");
  const int serialSet = X509_set_serialNumber(cert.get(), serial);
  ASN1_INTEGER_free(serial);
  require(serialSet == 1, "set serial");

  setName(X509_get_subject_name(cert.get()), spec.subject);
  require(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer->cert.get())
                                                  : X509_get_subject_name(cert.get())) == 1,
          "issuer name");
  const time_t now = time(nullptr);
  // A zero bound means the default. notBefore becomes one hour (3600 s) before now, so the
  // certificate is already valid when a test runs.
  setTime(X509_getm_notBefore(cert.get()), spec.notBefore ? spec.notBefore : now - 3600, spec.generalizedTime);
  // 365 * 86400 = 31,536,000 seconds, one year from now.
  setTime(X509_getm_notAfter(cert.get()), spec.notAfter ? spec.notAfter : now + 365 * 86400, spec.generalizedTime);
  require(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  X509V3_CTX ctx;
  // For a self-signed certificate the certificate itself is its own issuer in the extension
  // context.
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
  const auto addKeyUsage = [&] {
    if (!spec.keyUsage.empty()) addExtension(cert.get(), &ctx, NID_key_usage, spec.keyUsage);
  };
  if (spec.isCa) addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
  // keyUsageLast only changes the order. Without it the order is basicConstraints, keyUsage,
  // subjectKeyIdentifier; with it, basicConstraints, subjectKeyIdentifier, keyUsage.
  if (!spec.keyUsageLast) addKeyUsage();
  if (spec.subjectKeyId) addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (spec.keyUsageLast) addKeyUsage();

  // Signing comes after every field and extension, because any later change would not be covered
  // by the signature.
  signCert(cert.get(), issuer ? issuer->key.get() : key.get());
  return PkiCert{std::move(key), std::move(cert)};
}

PkiCert makeCert(KeyKind kind, const CertSpec& spec, const PkiCert* issuer) {
  return issueCert(makeKey(kind), spec, issuer);
}

PkiCert makeCertOfSize(const CertSpec& spec, size_t derSize) {
  const FixtureKey key = makeKey(KeyKind::Rsa);
  // Issued by another name, so that the filler is in the certificate once.
  CertSpec issuerSpec;
  issuerSpec.subject = "/CN=Velmo Filler CA";
  issuerSpec.isCa = true;
  const PkiCert issuer = makeCert(KeyKind::Rsa, issuerSpec);
  size_t filler = 1;
  // Each pass corrects the filler by the size still missing; the lengths' own encodings
  // settle after a pass or two.
  for (int pass = 0; pass < 8; ++pass) {
    CertSpec sized = spec;
    sized.subject += "/title=" + std::string(filler, 'f');
    // Each pass wraps the same key in a new owner, so it takes an extra reference first. That
    // keeps key alive after a discarded pass's certificate frees its own reference.
    require(EVP_PKEY_up_ref(key.get()) == 1, "key reference");
    PkiCert cert = issueCert(FixtureKey(key.get()), sized, &issuer);
    const size_t size = cert.der().size();
    if (size == derSize) return cert;
    // The certificate is too large even with no filler, so no filler can reach derSize.
    require(filler + derSize > size, "certificate larger than the size asked for");
    // Example: asking for 1000 bytes, filler 1 gives 900 bytes, so the next pass uses 1 + 1000 -
    // 900 = 101 letters. If a longer length encoding then overshoots, the next pass shrinks the
    // filler.
    filler = filler + derSize - size;
  }
  require(false, "no filler gives the size asked for");
  return {};
}

std::vector<uint8_t> signData(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& data) {
  const MdCtxPtr ctx = signContext(key, md);
  size_t len = 0;
  // The first call only reports the maximum signature length. The second call writes the
  // signature.
  require(EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) == 1, "EVP_DigestSign size");
  std::vector<uint8_t> sig(len);
  require(EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) == 1, "EVP_DigestSign");
  // ECDSA and SM2 DER signatures vary in length, so the buffer is trimmed to the length actually
  // written.
  sig.resize(len);
  return sig;
}

std::vector<uint8_t> pkcs8Der(EVP_PKEY* key) {
  const vopl::Pkcs8InfoPtr info(EVP_PKEY2PKCS8(key));
  require(info != nullptr, "EVP_PKEY2PKCS8");
  unsigned char* out = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  require(len > 0, "i2d_PKCS8_PRIV_KEY_INFO");
  std::vector<uint8_t> der(out, out + len);
  // The encoded private key is wiped before it is freed.
  OPENSSL_clear_free(out, static_cast<size_t>(len));
  return der;
}

std::vector<uint8_t> sm2SignatureDer(const uint8_t* rs) {
  vopl::EcdsaSigPtr sig(ECDSA_SIG_new());
  // rs holds r in its first 32 bytes and s in the next 32. ECDSA_SIG_set0 takes ownership of both
  // BIGNUMs on success.
  require(sig != nullptr && ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr)) == 1,
          "ECDSA_SIG_set0");
  unsigned char* out = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &out);
  require(len > 0, "i2d_ECDSA_SIG");
  const vopl::OsslBytes<unsigned char> owner(out);
  return std::vector<uint8_t>(out, out + len);
}

std::vector<uint8_t> PkiCert::der() const {
  unsigned char* out = nullptr;
  const int len = i2d_X509(cert.get(), &out);
  require(len > 0, "i2d_X509");
  const vopl::OsslBytes<unsigned char> owner(out);
  return std::vector<uint8_t>(out, out + len);
}

std::string PkiCert::pem() const {
  return toPem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
}

std::string PkiCert::base64() const {
  const auto bytes = der();
  // Base64 needs 4 characters per started 3-byte group, plus one for the NUL that EVP_EncodeBlock
  // writes. For 100 DER bytes that is 4 * 34 + 1 = 137.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
  // The returned length excludes the NUL (136 in that example). EVP_EncodeBlock adds no line
  // breaks, so the result is one line.
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string PkiCert::keyPem() const {
  return toPem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string PkiCert::publicKeyPem() const {
  return toPem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
}

void PkiCert::writeFiles(const std::filesystem::path& folder, const std::string& base) const {
  const auto write = [&](const std::string& name, const std::string& content) {
    // Binary mode keeps the DER bytes unchanged on every platform.
    std::ofstream out(folder / name, std::ios::binary);
    out << content;
    require(static_cast<bool>(out), "write fixture file");
  };
  const auto bytes = der();
  write(base + ".der", std::string(bytes.begin(), bytes.end()));
  write(base + ".pem", pem());
  write(base + ".key.pem", keyPem());
  write(base + ".pub.pem", publicKeyPem());
}

}  // namespace testing_support
