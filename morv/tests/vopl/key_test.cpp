// The key object and the key-operation table: dispatch by key type, slots falling back to
// the standard table, and verification with a certificate's key, judged by OpenSSL's
// command line.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <string>
#include <vector>

#include "sm2_helpers.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_def.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_key.h"
#include "morv/vopl_sm2_encrypt.h"
#include "morv/vopl_x509.h"

using sm2test::Bytes;
using sm2test::bytesOf;
using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::runOk;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Copies the bytes into a string so writeFile can store them.
std::string toString(const Bytes& b) { return {b.begin(), b.end()}; }

// Reads a file, such as a signature the command line wrote, back into bytes.
Bytes readBytes(const std::filesystem::path& path) {
  const std::string s = readFile(path);
  return {s.begin(), s.end()};
}

// A self-signed Ed25519 certificate made by the command line: a key type the table lacks.
vopl::X509Ptr ed25519Cert(const TempDir& dir) {
  // Generates the key and certificate into dir; only the certificate PEM is loaded, and the
  // wrapper frees it on scope exit; a failed load leaves the wrapper null.
  runOk("openssl req -x509 -newkey ed25519 -nodes -subj /CN=ed -days 1 -keyout " + (dir / "ed.key").string() +
        " -out " + (dir / "ed.pem").string());
  const std::string pem = readFile(dir / "ed.pem");
  return vopl::X509Ptr(vopl_x509cert_load(static_cast<int>(pem.size()), reinterpret_cast<const unsigned char*>(pem.data())));
}

// Counts stub calls; tests reset it, then check how many routed calls reached a stub.
int gStubCalls = 0;
int stubRsaVerifyData(EVP_PKEY*, int*, const unsigned char*, int, const unsigned char*, int) {
  ++gStubCalls;
  // A value the real functions are not expected to return here, so seeing 4242 shows the stub
  // answered.
  return 4242;
}
int stubSm2Encrypt(EVP_PKEY*, const unsigned char*, int, unsigned char*, int) {
  ++gStubCalls;
  return 4343;
}

}  // namespace

TEST(KeyOps, StandardTable) {
  // The standard table has id 0 and its test accepts 0 but refuses 1 and -1; its slots point
  // straight at the library's own functions.
  const vopl_keyops* ops = vopl_keyops_standard();
  EXPECT_EQ(0, ops->id);
  EXPECT_STREQ("standard engine", ops->name);
  EXPECT_EQ(1, ops->test(0));
  EXPECT_EQ(0, ops->test(1));
  EXPECT_EQ(0, ops->test(-1));
  EXPECT_EQ(&vopl_key_getInfo, ops->getInfo);
  EXPECT_EQ(&vopl_sm2_encrypt, ops->sm2Encrypt);
  EXPECT_EQ(&vopl_sm2_decrypt, ops->sm2Decrypt);
}

TEST(KeyInfo, KindAndBits) {
  TempDir dir;
  auto pair = sm2test::makeSm2Pair();
  auto rsa = testing_support::makeKey(KeyKind::Rsa, 2048);
  auto edCert = ed25519Cert(dir);
  vopl::PkeyPtr ed(X509_get_pubkey(edCert.get()));
  struct Case {
    const char* why;
    EVP_PKEY* key;
    int want;
    int kind;
    int bits;
  };
  const Case cases[] = {
      {"RSA 2048", rsa.get(), 0, 200, 2048},
      {"SM2 on the library's curve", pair.ours.get(), 0, 210, 256},
      {"OpenSSL's own SM2 key type is not rebuilt yet", pair.openssl.get(), VOPL_ERR_UNSUPPORTED_ALG, -1, -1},
      {"Ed25519", ed.get(), VOPL_ERR_UNSUPPORTED_ALG, -1, -1},
      {"no key", nullptr, VCORE_ERR_ARG, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Both slots start at -1 and the failing rows expect them still -1, so getInfo writes info
    // only on success.
    int info[2] = {-1, -1};
    EXPECT_EQ(c.want, vopl_key_getInfo(c.key, info));
    EXPECT_EQ(c.kind, info[0]);
    EXPECT_EQ(c.bits, info[1]);
  }
}

// An RSA certificate: the command line signs, the certificate's key verifies, and the
// digest id pointer follows the DigestInfo.
TEST(X509Verify, RsaCertificate) {
  TempDir dir;
  const PkiCert pki = makeCert(KeyKind::Rsa, CertSpec{});
  pki.writeFiles(dir.path(), "rsa");
  const Bytes data = bytesOf("an order of 100 yuan");
  writeFile(dir / "data.bin", toString(data));
  const auto signWith = [&](const std::string& md) {
    runOk("openssl dgst -" + md + " -sign " + (dir / "rsa.key.pem").string() + " -out " + (dir / "sig.bin").string() +
          " " + (dir / "data.bin").string());
    return readBytes(dir / "sig.bin");
  };
  // Signatures over the same data with SHA-1 and SHA-256 let the test tell a digest check apart
  // from a key check.
  const Bytes sha1Sig = signWith("sha1");
  const Bytes sha256Sig = signWith("sha256");
  X509* cert = pki.cert.get();
  const int n = static_cast<int>(data.size());

  // With no kid pointer the SHA-1 signature verifies, so the digest is taken from the signature
  // itself.
  EXPECT_EQ(0, vopl_x509cert_verifyData(nullptr, cert, nullptr, nullptr, data.data(), n, sha1Sig.data(), 256));
  int kid = 103;
  // Setting kid to 103 asks for that digest: the SHA-1 signature gets a digest mismatch, while the
  // SHA-256 one verifies and kid keeps 103.
  EXPECT_EQ(VOPL_ERR_DIGEST_MISMATCH, vopl_x509cert_verifyData(nullptr, cert, nullptr, &kid, data.data(), n,
                                                               sha1Sig.data(), 256));
  EXPECT_EQ(0, vopl_x509cert_verifyData(nullptr, cert, nullptr, &kid, data.data(), n, sha256Sig.data(), 256));
  EXPECT_EQ(103, kid);
  // Passing 255 bytes of a 256-byte signature fails on length rather than on content.
  EXPECT_EQ(VOPL_ERR_SIG_LENGTH, vopl_x509cert_verifyData(nullptr, cert, nullptr, nullptr, data.data(), n,
                                                          sha1Sig.data(), 255));
  // "100" and "900" keep the data the same length, so n still fits and only the content differs.
  const Bytes other = bytesOf("an order of 900 yuan");
  EXPECT_EQ(VOPL_ERR_SIG_MISMATCH, vopl_x509cert_verifyData(nullptr, cert, nullptr, nullptr, other.data(), n,
                                                            sha256Sig.data(), 256));

  Bytes digest(32);
  unsigned int len = 0;
  ASSERT_EQ(1, EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr));
  kid = 0;
  // verifyDigest takes the 32-byte SHA-256 value instead of the data; kid starts at 0 and comes
  // back as 103, read from the signature.
  EXPECT_EQ(0, vopl_x509cert_verifyDigest(nullptr, cert, &kid, digest.data(), 32, sha256Sig.data(), 256));
  EXPECT_EQ(103, kid);
}

// An SM2 certificate: OpenSSL's DER signature and its raw form verify with the default
// signer id, which a missing record or an empty id selects.
TEST(X509Verify, Sm2Certificate) {
  vopl_def_init();
  TempDir dir;
  const PkiCert pki = makeCert(KeyKind::Sm2, CertSpec{});
  pki.writeFiles(dir.path(), "sm2");
  const Bytes data = bytesOf("SM2 signed order");
  writeFile(dir / "data.bin", toString(data));
  // The command line signs with SM3 and the default signer id, giving a DER signature that
  // derToRaw turns into the 64-byte raw form.
  const auto r = runCommand("openssl pkeyutl -sign -rawin -digest sm3 -pkeyopt distid:" +
                            std::string(testing_support::kSm2DefaultId) + " -inkey " +
                            (dir / "sm2.key.pem").string() + " -in " + (dir / "data.bin").string() + " -out " +
                            (dir / "sig.der").string());
  ASSERT_EQ(0, r.exitCode) << r.output;
  const Bytes der = readBytes(dir / "sig.der");
  Bytes raw(64);
  ASSERT_EQ(64, vopl_sm2sig_derToRaw(der.data(), static_cast<int>(der.size()), raw.data(), 64));
  X509* cert = pki.cert.get();
  const int n = static_cast<int>(data.size());
  const std::string otherId = "another-signer";

  // A record with a null id, length 0 and reserved set to -5; the test expects it to select the
  // default id and reset reserved to 0.
  vopl_sm2_userId noId{nullptr, 0, -5};
  vopl_sm2_userId defaultId{reinterpret_cast<const unsigned char*>(testing_support::kSm2DefaultId), 16, 0};
  vopl_sm2_userId wrongId{reinterpret_cast<const unsigned char*>(otherId.data()), static_cast<int>(otherId.size()), 0};
  struct Case {
    const char* why;
    vopl_sm2_userId* id;
    const Bytes& sig;
    int want;
  };
  // Both signature forms verify with the default id whether the record is missing, holds no id or
  // names the default; a different signer id fails.
  const Case cases[] = {
      {"DER, no record", nullptr, der, 0},
      {"raw, no record", nullptr, raw, 0},
      {"DER, record without an id", &noId, der, 0},
      {"raw, the default id given", &defaultId, raw, 0},
      {"another signer id", &wrongId, der, VOPL_ERR_SM2_SIG_BAD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int kid = 77;
    EXPECT_EQ(c.want, vopl_x509cert_verifyData(nullptr, cert, c.id, &kid, data.data(), n, c.sig.data(),
                                               static_cast<int>(c.sig.size())));
    // kid starts at 77 and must stay so, since SM2 signatures carry no digest id.
    EXPECT_EQ(77, kid) << "SM2 leaves the digest id alone";
  }
  EXPECT_EQ(0, noId.reserved) << "a negative reserved field is reset";

  vopl::PkeyPtr key(vopl_key_new_fromCert(cert));
  Bytes e(32);
  // The preprocess step computes the 32-byte value that verifyDigest checks in place of the data;
  // DER is accepted here, and below one flipped bit makes the raw signature fail.
  ASSERT_EQ(32, vol_sm2_sm3_preprocess2(nullptr, data.data(), e.data(), key.get(), 0, n));
  EXPECT_EQ(0, vopl_x509cert_verifyDigest(nullptr, cert, nullptr, e.data(), 32, der.data(), static_cast<int>(der.size())));
  e[0] ^= 1;
  EXPECT_EQ(VOPL_ERR_SM2_SIG_BAD,
            vopl_x509cert_verifyDigest(nullptr, cert, nullptr, e.data(), 32, raw.data(), 64));
}

TEST(X509Verify, CertificatesWithoutUsableKey) {
  vopl_def_init();
  TempDir dir;
  const PkiCert p256 = makeCert(KeyKind::EcP256, CertSpec{});
  auto ed = ed25519Cert(dir);
  ASSERT_NE(nullptr, ed);
  const Bytes data = bytesOf("x");
  const Bytes sig(64, 1);
  // P-256 and Ed25519 certificates both give VOPL_ERR_CERT_NO_KEY at certificate level, while a
  // null certificate is an argument error.
  EXPECT_EQ(VOPL_ERR_CERT_NO_KEY, vopl_x509cert_verifyData(nullptr, p256.cert.get(), nullptr, nullptr, data.data(), 1,
                                                           sig.data(), 64))
      << "an ecPublicKey counts as SM2, but its point is not on the SM2 curve";
  EXPECT_EQ(VOPL_ERR_CERT_NO_KEY,
            vopl_x509cert_verifyData(nullptr, ed.get(), nullptr, nullptr, data.data(), 1, sig.data(), 64));
  EXPECT_EQ(VOPL_ERR_CERT_NO_KEY,
            vopl_x509cert_verifyDigest(nullptr, ed.get(), nullptr, data.data(), 1, sig.data(), 64));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_x509cert_verifyData(nullptr, nullptr, nullptr, nullptr, data.data(), 1, sig.data(), 64));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_x509cert_verifyDigest(nullptr, nullptr, nullptr, data.data(), 1, sig.data(), 64));

  vopl::PkeyPtr edKey(X509_get_pubkey(ed.get()));
  Bytes out(128);
  // At key level an Ed25519 key gives VOPL_ERR_KEY_UNSUPPORTED for all six operations, so a caller
  // can tell a certificate without a usable key from a key the table cannot serve.
  EXPECT_EQ(VOPL_ERR_KEY_UNSUPPORTED,
            vopl_key_verifyData(nullptr, edKey.get(), nullptr, nullptr, data.data(), 1, sig.data(), 64));
  EXPECT_EQ(VOPL_ERR_KEY_UNSUPPORTED, vopl_key_verifyDigest(nullptr, edKey.get(), nullptr, data.data(), 1, sig.data(), 64));
  EXPECT_EQ(VOPL_ERR_KEY_UNSUPPORTED, vopl_key_signData(nullptr, edKey.get(), nullptr, 0, data.data(), 1, out.data(), 128));
  EXPECT_EQ(VOPL_ERR_KEY_UNSUPPORTED, vopl_key_signDigest(nullptr, edKey.get(), 0, data.data(), 1, out.data(), 128));
  EXPECT_EQ(VOPL_ERR_KEY_UNSUPPORTED, vopl_key_encrypt(nullptr, edKey.get(), data.data(), 1, out.data(), 128, -1));
  EXPECT_EQ(VOPL_ERR_KEY_UNSUPPORTED, vopl_key_decrypt(nullptr, edKey.get(), data.data(), 1, out.data(), 128, -1));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_key_verifyData(nullptr, nullptr, nullptr, nullptr, data.data(), 1, sig.data(), 64));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_key_encrypt(nullptr, nullptr, data.data(), 1, out.data(), 128, -1));
}

// A table that fills some slots: those are called, the empty ones fall back.
TEST(KeyOps, EmptySlotsFallBackToTheStandardTable) {
  vopl_def_init();
  TempDir dir;
  const PkiCert rsa = makeCert(KeyKind::Rsa, CertSpec{});
  auto sm2 = sm2test::makeSm2Pair();
  // Zero-initialised, so every slot but the two set below is null and falls back to the standard
  // table.
  vopl_keyops custom{};
  custom.id = 7;
  custom.name = "test engine";
  custom.rsaVerifyData = stubRsaVerifyData;
  custom.sm2Encrypt = stubSm2Encrypt;

  const Bytes data = bytesOf("routed");
  Bytes sig(256);
  // Signing goes through the custom table, but its RSA signing slot is empty, so the standard
  // signer produces the 256 bytes.
  ASSERT_EQ(256, vopl_key_signData(&custom, rsa.key.get(), nullptr, 103, data.data(), 6, sig.data(), 256));
  gStubCalls = 0;
  // Verifying with custom reaches the stub; with no table the same signature verifies for real,
  // and the certificate call routes to the same stub, making two stub calls.
  EXPECT_EQ(4242, vopl_key_verifyData(&custom, rsa.key.get(), nullptr, nullptr, data.data(), 6, sig.data(), 256));
  EXPECT_EQ(0, vopl_key_verifyData(nullptr, rsa.key.get(), nullptr, nullptr, data.data(), 6, sig.data(), 256));
  EXPECT_EQ(4242, vopl_x509cert_verifyData(&custom, rsa.cert.get(), nullptr, nullptr, data.data(), 6, sig.data(), 256));
  EXPECT_EQ(2, gStubCalls);

  Bytes sm2Sig(64);
  // The SM2 sign and verify slots are empty, so both run the standard code; only encryption
  // reaches a stub, making the count three.
  ASSERT_EQ(64, vopl_key_signData(&custom, sm2.ours.get(), nullptr, 0, data.data(), 6, sm2Sig.data(), 64));
  EXPECT_EQ(0, vopl_key_verifyData(&custom, sm2.ours.get(), nullptr, nullptr, data.data(), 6, sm2Sig.data(), 64));
  Bytes ct(200);
  EXPECT_EQ(4343, vopl_key_encrypt(&custom, sm2.ours.get(), data.data(), 6, ct.data(), 200, -1));
  // With no table, SM2 encryption of the 6-byte message returns 103, i.e. 97 bytes beyond the
  // message.
  EXPECT_EQ(103, vopl_key_encrypt(nullptr, sm2.ours.get(), data.data(), 6, ct.data(), 200, -1));
  EXPECT_EQ(3, gStubCalls);
}

// Signing and encryption through the table, by key type, opened or verified by OpenSSL.
TEST(KeyOps, SignAndEncryptByKeyTypeJudgedByOpenssl) {
  vopl_def_init();
  TempDir dir;
  const PkiCert rsa = makeCert(KeyKind::Rsa, CertSpec{});
  rsa.writeFiles(dir.path(), "rsa");
  auto sm2 = sm2test::makeSm2Pair();
  writeFile(dir / "sm2.pub.pem", sm2test::publicKeyPem(sm2.openssl.get()));
  const Bytes data = bytesOf("through the key object");
  writeFile(dir / "data.bin", toString(data));
  const int n = static_cast<int>(data.size());

  Bytes sig(256);
  // kid 103 has to produce a SHA-256 signature, since the command line verifies it with -sha256.
  ASSERT_EQ(256, vopl_key_signData(nullptr, rsa.key.get(), nullptr, 103, data.data(), n, sig.data(), 256));
  writeFile(dir / "sig.bin", toString(sig));
  runOk("openssl dgst -sha256 -verify " + (dir / "rsa.pub.pem").string() + " -signature " + (dir / "sig.bin").string() +
        " " + (dir / "data.bin").string());

  Bytes raw(64);
  // The library's SM2 signature is raw, so it is converted to DER before the command line verifies
  // it with the default id.
  ASSERT_EQ(64, vopl_key_signData(nullptr, sm2.ours.get(), nullptr, 0, data.data(), n, raw.data(), 64));
  const auto verdict = sm2test::cliVerify(dir, sm2test::publicKeyPem(sm2.openssl.get()), testing_support::kSm2DefaultId,
                                          data, sm2test::rawToDer(raw));
  EXPECT_EQ(0, verdict.exitCode) << verdict.output;

  Bytes ct(256);
  // RSA encryption fills all 256 bytes; the command line decrypts with its default padding and the
  // library's own decrypt returns the n-byte message.
  ASSERT_EQ(256, vopl_key_encrypt(nullptr, rsa.key.get(), data.data(), n, ct.data(), 256, -1));
  writeFile(dir / "ct.bin", toString(ct));
  auto r = runCommand("openssl pkeyutl -decrypt -inkey " + (dir / "rsa.key.pem").string() + " -in " +
                      (dir / "ct.bin").string() + " -out " + (dir / "pt.bin").string());
  ASSERT_EQ(0, r.exitCode) << r.output;
  EXPECT_EQ(toString(data), readFile(dir / "pt.bin"));
  Bytes pt(256);
  EXPECT_EQ(n, vopl_key_decrypt(nullptr, rsa.key.get(), ct.data(), 256, pt.data(), 256, -1));

  writeFile(dir / "msg.bin", toString(data));
  // The command line encrypts to the SM2 public key with DER output; the library decrypts that
  // form and returns n, after which the buffer is cut to n for the comparison.
  r = runCommand("openssl pkeyutl -encrypt -pubin -inkey " + (dir / "sm2.pub.pem").string() + " -in " +
                 (dir / "msg.bin").string() + " -out " + (dir / "sm2ct.der").string());
  ASSERT_EQ(0, r.exitCode) << r.output;
  const Bytes sm2Ct = readBytes(dir / "sm2ct.der");
  Bytes sm2Pt(256);
  ASSERT_EQ(n, vopl_key_decrypt(nullptr, sm2.ours.get(), sm2Ct.data(), static_cast<int>(sm2Ct.size()), sm2Pt.data(),
                                256, -1));
  sm2Pt.resize(static_cast<size_t>(n));
  EXPECT_EQ(data, sm2Pt);
}
