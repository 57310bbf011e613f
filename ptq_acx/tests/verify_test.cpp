/*
 * Tests the signing core's three verifiers against signatures and SignedData made by the openssl
 * command line: a raw signature checked with a given certificate, and SignedData with attached or
 * detached content. The fixture makes a CA and an RSA signer issued by it, then writes their keys,
 * their certificates and the data under the platform root. Each test's openssl commands read those
 * files and leave their output beside them. Later commands overwrite the same files, so each check
 * reads a file right after the command that wrote it. Each call returns 0 on success and one of
 * the core's error codes otherwise.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "morv/vopl_def.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_verify.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"

using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::PkiCert;
using testing_support::PlatformRoot;
using testing_support::readFile;
using testing_support::runOk;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters of s byte for byte; the tests use it for text data, certificate text and
// files read back.
Bytes bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// bytes with the one occurrence of from replaced by to (of the same length).
Bytes replacedOnce(Bytes bytes, const std::string& from, const std::string& to) {
  // Precondition: to has the same length as from, since it is copied over the match in place; the
  // tests pair "Verify Signer" with "Forged Signer" (13 bytes each) and two UTCTime texts of equal
  // length.
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  // When from is absent the test fails, but the bytes still come back unchanged, so the caller
  // goes on with an unaltered copy.
  EXPECT_NE(at, bytes.end()) << from;
  if (at == bytes.end()) return bytes;
  // Searching again from one past the match catches a second occurrence, which would leave it
  // unclear which one was rewritten.
  EXPECT_EQ(bytes.end(), std::search(at + 1, bytes.end(), from.begin(), from.end())) << from << " occurs twice";
  std::copy(to.begin(), to.end(), at);
  return bytes;
}

// A certificate bound as UTCTime writes it.
std::string utcTime(time_t when) {
  // Sixteen bytes hold the 13 characters of YYMMDDHHMMSSZ plus the terminator.
  char text[16];
  tm parts{};
  // gmtime_r gives UTC fields to match the Z suffix; local time would shift the text away from
  // what the certificate holds.
  gmtime_r(&when, &parts);
  strftime(text, sizeof text, "%y%m%d%H%M%SZ", &parts);
  return text;
}

// These adapters turn byte vectors into the core's pointer-and-length calls, narrowing each size
// to int.
int verifyRaw(const Bytes& data, const Bytes& cert, const Bytes& sig) {
  return dwq_vs_Verify(data.data(), static_cast<int>(data.size()), cert.data(), static_cast<int>(cert.size()),
                       sig.data(), static_cast<int>(sig.size()));
}
// With no data this passes null and length 0, so the verifier has only the content carried in the
// SignedData.
int verifyAttached(const Bytes* data, const Bytes& p7) {
  return dwq_vs_pkcs7Verify(data != nullptr ? data->data() : nullptr, data != nullptr ? static_cast<int>(data->size()) : 0,
                            p7.data(), static_cast<int>(p7.size()));
}
int verifyDetached(const Bytes& data, const Bytes& p7) {
  return dwq_vs_pkcs7DetachVerify(data.data(), static_cast<int>(data.size()), p7.data(), static_cast<int>(p7.size()));
}

// Google Test builds a fresh fixture for each test, so the files under root come only from this
// test's SetUp and commands.
class Verify : public ::testing::Test {
 protected:
  // A CA and an RSA signer issued by it, written for the openssl command line.
  void SetUp() override {
    vopl_def_init();  // as the front ends' start does: the SM2 curve among others
    CertSpec caSpec;
    caSpec.serialHex = "20";
    caSpec.subject = "/CN=Velmo Verify CA";
    caSpec.isCa = true;
    caSpec.keyUsage = "critical,keyCertSign,cRLSign";
    ca = testing_support::makeCert(KeyKind::Rsa, caSpec);
    CertSpec signerSpec;
    signerSpec.serialHex = "21";
    signerSpec.subject = "/C=CN/CN=Verify Signer";
    signer = testing_support::makeCert(KeyKind::Rsa, signerSpec, &ca);
    // The prefixes give the paths the commands use, such as signer.key.pem and ca.pem; a test that
    // writes "signer" again replaces the fixture's signer on disk.
    ca.writeFiles(root.path(), "ca");
    signer.writeFiles(root.path(), "signer");
    // data is a member initialiser and is already set when SetUp runs, so data.bin holds the same
    // bytes the checks pass in memory.
    testing_support::writeFile(root / "data.bin", std::string(data.begin(), data.end()));
  }
  PlatformRoot root;
  PkiCert ca;
  PkiCert signer;
  Bytes data = bytesOf("data signed by openssl, verified by the core");
};

TEST_F(Verify, RawRsaSignaturesByOpensslForEachDigest) {
  const Bytes certDer = signer.der();
  const Bytes certB64 = bytesOf(signer.base64());
  const Bytes certPem = bytesOf(signer.pem());
  // sig.bin is overwritten for each digest, and each signature must verify whichever encoding of
  // the certificate is given: DER, base64 text or PEM.
  for (const char* md : {"md5", "sha1", "sha256", "sha384", "sha512"}) {
    SCOPED_TRACE(md);
    runOk("openssl dgst -" + std::string(md) + " -sign " + (root / "signer.key.pem").string() + " -out " +
          (root / "sig.bin").string() + " " + (root / "data.bin").string());
    const Bytes sig = bytesOf(readFile(root / "sig.bin"));
    EXPECT_EQ(0, verifyRaw(data, certDer, sig));
    EXPECT_EQ(0, verifyRaw(data, certB64, sig));
    EXPECT_EQ(0, verifyRaw(data, certPem, sig));
    Bytes other = data;
    other[0] ^= 1;
    EXPECT_EQ(-150302, verifyRaw(other, certDer, sig));  // the digest does not match
    Bytes badSig = sig;
    badSig[10] ^= 1;
    EXPECT_EQ(-150302, verifyRaw(data, certDer, badSig));  // the recovered digest does not match
  }
  // Text that only looks like base64 DER decodes to no certificate, so the call stops before any
  // signature check.
  EXPECT_EQ(PTQ_ACX_ERR_VERIFY_CERT, verifyRaw(data, bytesOf("MIIBnotacertificate"), bytesOf("sig")));
}

TEST_F(Verify, RawSm2SignatureByOpensslWithTheStandardId) {
  CertSpec spec;
  spec.serialHex = "22";
  spec.subject = "/CN=SM2 Signer";
  const auto sm2 = testing_support::makeCert(KeyKind::Sm2, spec);
  sm2.writeFiles(root.path(), "sm2");
  // With -rawin and -digest sm3, openssl hashes the data itself together with the signer id given
  // by distid, as the core must do for 0 to come back.
  runOk("openssl pkeyutl -sign -rawin -digest sm3 -inkey " + (root / "sm2.key.pem").string() + " -in " +
        (root / "data.bin").string() + " -pkeyopt distid:1234567812345678 -out " + (root / "sm2sig.bin").string());
  const Bytes sig = bytesOf(readFile(root / "sm2sig.bin"));
  EXPECT_EQ(0, verifyRaw(data, sm2.der(), sig));
  Bytes other = data;
  other.back() ^= 1;
  EXPECT_EQ(-150412, verifyRaw(other, sm2.der(), sig));  // the SM2 verifier's mismatch
  // Another signer id (the data as signed without one) does not verify with the standard id.
  runOk("openssl pkeyutl -sign -rawin -digest sm3 -inkey " + (root / "sm2.key.pem").string() + " -in " +
        (root / "data.bin").string() + " -pkeyopt distid:0000000000000000 -out " + (root / "sm2other.bin").string());
  // A wrong id gets the same code as changed data, since both only change the hash that is
  // checked.
  EXPECT_EQ(-150412, verifyRaw(data, sm2.der(), bytesOf(readFile(root / "sm2other.bin"))));
}

TEST_F(Verify, CmsSignedDataByOpensslAttachedAndDetached) {
  // Six combinations (three digests, each with and without signed attributes), and each one makes
  // an attached and then a detached SignedData.
  for (const char* md : {"sha1", "sha256", "sha512"}) {
    for (bool attrs : {true, false}) {
      SCOPED_TRACE(std::string(md) + (attrs ? " with signed attributes" : " without signed attributes"));
      const Bytes attached = testing_support::opensslCmsSign(root.path(), md, attrs, true);
      // Reads p7.der, where opensslCmsSign left the attached structure, as one-line base64 so the
      // text input is tried too; the detached call below overwrites that file.
      const Bytes attachedB64 = bytesOf(runOk("openssl base64 -A -in " + (root / "p7.der").string()));
      EXPECT_EQ(0, verifyAttached(nullptr, attached));
      EXPECT_EQ(0, verifyAttached(&data, attached));
      EXPECT_EQ(0, verifyAttached(nullptr, attachedB64));
      Bytes other = data;
      other[3] ^= 1;
      EXPECT_EQ(-151202, verifyAttached(&other, attached));       // data differs from the content
      EXPECT_EQ(-151203, verifyDetached(data, attached));         // content where none belongs

      const Bytes detached = testing_support::opensslCmsSign(root.path(), md, attrs, false);
      EXPECT_EQ(0, verifyDetached(data, detached));
      EXPECT_EQ(-151203, verifyAttached(nullptr, detached));      // no content to verify
      // Other data: with signed attributes their messageDigest differs, without them the
      // signature does not match.
      EXPECT_EQ(attrs ? -151317 : -150302, verifyDetached(other, detached));
    }
  }
}

TEST_F(Verify, SignedDataWithoutCertificateGives3614) {
  // -nocerts leaves the signer certificate out of the SignedData, so the verifier has no
  // certificate to check against, while openssl still needs -signer to sign.
  runOk("openssl cms -sign -binary -nocerts -md sha256 -in " + (root / "data.bin").string() + " -signer " +
        (root / "signer.pem").string() + " -inkey " + (root / "signer.key.pem").string() +
        " -nodetach -outform DER -out " + (root / "nocert.der").string());
  EXPECT_EQ(PTQ_ACX_ERR_VERIFY_CERT, verifyAttached(nullptr, bytesOf(readFile(root / "nocert.der"))));
  // Input that is no SignedData at all gets the same code.
  EXPECT_EQ(PTQ_ACX_ERR_VERIFY_CERT, verifyDetached(data, bytesOf("not a SignedData")));
}

// The signer certificate's rules after a valid signature, with certificates made for each
// row; the signature is OpenSSL's.
TEST_F(Verify, ValidityAndKeyUsageRules) {
  // The ends that should not matter lie a day on either side of now; the offsets of 200 and 400
  // seconds, and 100 and 400, fall on either side of the 300-second skew.
  const time_t now = time(nullptr);
  const time_t longAgo = now - 86400;
  const time_t later = now + 86400;
  const struct {
    time_t notBefore;
    time_t notAfter;
    const char* keyUsage;
    int expected;
    const char* why;
  } rows[] = {
      {longAgo, now - 200, "digitalSignature", 0, "expired inside the 300 s skew"},
      {longAgo, now - 400, "digitalSignature", PTQ_ACX_ERR_VERIFY_VALIDITY, "expired beyond the skew"},
      {now + 100, later, "digitalSignature", 0, "not yet valid inside the skew"},
      {now + 400, later, "digitalSignature", PTQ_ACX_ERR_VERIFY_VALIDITY, "not yet valid beyond the skew"},
      {longAgo, later, "", PTQ_ACX_ERR_VERIFY_USAGE, "no keyUsage extension"},
      {longAgo, later, "keyEncipherment", PTQ_ACX_ERR_VERIFY_USAGE, "encryption usage only"},
      {longAgo, later, "nonRepudiation", 0, "nonRepudiation alone allows signing"},
      {longAgo, later, "digitalSignature,decipherOnly", 0, "two bytes, signing usage in the first"},
      {longAgo, later, "keyAgreement,decipherOnly", PTQ_ACX_ERR_VERIFY_USAGE,
       "two bytes: decipherOnly (0x80 of the second byte) is not a signing usage"},
      {now - 400, now - 350, "keyEncipherment", PTQ_ACX_ERR_VERIFY_VALIDITY, "validity is tested before usage"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    CertSpec spec;
    spec.serialHex = "30";
    spec.subject = "/CN=Rule Signer";
    spec.keyUsage = row.keyUsage;
    spec.notBefore = row.notBefore;
    spec.notAfter = row.notAfter;
    const auto cert = testing_support::makeCert(KeyKind::Rsa, spec, &ca);
    // Rewriting the signer files makes every openssl command below, including those inside
    // opensslCmsSign, sign with this row's key and certificate.
    cert.writeFiles(root.path(), "signer");
    runOk("openssl dgst -sha256 -sign " + (root / "signer.key.pem").string() + " -out " + (root / "sig.bin").string() +
          " " + (root / "data.bin").string());
    const Bytes sig = bytesOf(readFile(root / "sig.bin"));
    // Each rule must give the same result from the raw call, from attached SignedData with signed
    // attributes and from detached SignedData without them.
    EXPECT_EQ(row.expected, verifyRaw(data, cert.der(), sig));
    EXPECT_EQ(row.expected, verifyAttached(nullptr, testing_support::opensslCmsSign(root.path(), "sha256", true, true)));
    EXPECT_EQ(row.expected, verifyDetached(data, testing_support::opensslCmsSign(root.path(), "sha256", false, false)));
    // The signature comes first: a bad one reports its own code whatever the certificate.
    Bytes badSig = sig;
    badSig[5] ^= 1;
    EXPECT_EQ(-150302, verifyRaw(data, cert.der(), badSig));
  }
}

// Nothing vouches for the signer certificate's own bytes: no issuer, chain or trust is
// consulted, so a carried or given certificate whose name and end date were rewritten after
// its issuer signed it still verifies, and an expired signer passes once its date is moved.
TEST_F(Verify, TheSignerCertificatesOwnBytesAreNotChecked) {
  const time_t now = time(nullptr);
  CertSpec spec;
  spec.serialHex = "31";
  spec.subject = "/CN=Verify Signer";
  // The validity ended a day ago, well beyond the skew, so the unaltered certificate is refused
  // for validity.
  spec.notBefore = now - 2 * 86400;
  spec.notAfter = now - 86400;
  const auto expired = testing_support::makeCert(KeyKind::Rsa, spec, &ca);
  expired.writeFiles(root.path(), "signer");
  const std::string end = utcTime(spec.notAfter);
  // Replacing the two year digits with 49 keeps the length the same and, under UTCTime's rule that
  // years below 50 are 20YY, moves the end date decades ahead.
  const std::string movedEnd = "49" + end.substr(2);
  const auto forged = [&](const Bytes& signedBytes) {
    // Each string must occur exactly once, which holds both for a bare certificate and for a
    // SignedData carrying it.
    return replacedOnce(replacedOnce(signedBytes, "Verify Signer", "Forged Signer"), end, movedEnd);
  };

  runOk("openssl dgst -sha256 -sign " + (root / "signer.key.pem").string() + " -out " + (root / "sig.bin").string() +
        " " + (root / "data.bin").string());
  const Bytes sig = bytesOf(readFile(root / "sig.bin"));
  EXPECT_EQ(PTQ_ACX_ERR_VERIFY_VALIDITY, verifyRaw(data, expired.der(), sig));
  const Bytes forgedDer = forged(expired.der());
  EXPECT_EQ(0, verifyRaw(data, forgedDer, sig));
  // openssl, which checks the certificate's own signature, refuses the forged one.
  testing_support::writeFile(root / "forged.der", std::string(forgedDer.begin(), forgedDer.end()));
  // -no_check_time keeps the expired date from being the reason, so a nonzero exit comes from the
  // issuer's signature over the changed bytes.
  EXPECT_NE(0, testing_support::runCommand("openssl verify -CAfile " + (root / "ca.pem").string() +
                                           " -no_check_time " + (root / "forged.der").string())
                   .exitCode);

  for (bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "attached" : "detached");
    const Bytes p7 = testing_support::opensslCmsSign(root.path(), "sha256", true, attached);
    EXPECT_EQ(PTQ_ACX_ERR_VERIFY_VALIDITY, attached ? verifyAttached(nullptr, p7) : verifyDetached(data, p7));
    // Only the carried certificate's bytes change, so the signature over the data stays as openssl
    // made it.
    const Bytes forgedP7 = forged(p7);
    EXPECT_EQ(0, attached ? verifyAttached(nullptr, forgedP7) : verifyDetached(data, forgedP7));
  }
}

}  // namespace
