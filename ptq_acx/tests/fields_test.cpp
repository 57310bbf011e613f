/*
 * Checks the certificate and SignedData field readers against the openssl command line.
 * Certificates made by the fixture are written under a per-test root, and each reader's output is
 * compared with what openssl prints for the same file. The readers take Base64 or PEM text and
 * return a length or a PTQ_ACX_ERR_* code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_hash.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"

using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::PlatformRoot;
using testing_support::runOk;

namespace {

// Drops the trailing line ends of a command's output so it can be compared with text a reader
// returned.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class Fields : public ::testing::Test {
 protected:
  PlatformRoot root;
};

TEST_F(Fields, SerialAndSubjectEqualOpenssl) {
  CertSpec spec;
  spec.serialHex = "8A0102030405060708090A0B0C0D0E0F";  // high bit set: encoded with a leading zero byte
  // The CN is given as UTF-8 bytes, so the DN and RDN readers are checked on multi-byte text.
  spec.subject = "/C=CN/O=Velmo Test/OU=Signing/CN=\xE5\xBC\xA0\xE4\xB8\x89";
  const auto cert = testing_support::makeCert(KeyKind::Rsa, spec);
  cert.writeFiles(root.path(), "c");
  const std::string pem = cert.pem();
  const std::string b64 = cert.base64();
  const std::string pemPath = (root / "c.pem").string();

  // Each reader accepts both bare Base64 and PEM, and both forms must give the same results.
  for (const std::string& text : {b64, pem}) {
    char sn[256];
    // Returns 34: 32 hex digits for the 16 serial bytes plus 2 for the leading zero byte.
    ASSERT_EQ(34, ptq_acx_cert_getHexSn(text.c_str(), sn, sizeof sn));
    // openssl prints the number; the DER's leading zero byte shows as 00.
    EXPECT_EQ("serial=" + std::string(sn + 2), trimmed(runOk("openssl x509 -noout -serial -in " + pemPath)));
    EXPECT_EQ("00", std::string(sn, 2));

    char dn[1024];
    const int dnLen = ptq_acx_cert_getSubjectDn(text.c_str(), dn, sizeof dn);
    const std::string judged = trimmed(
        runOk("openssl x509 -noout -subject -nameopt sep_comma_plus_space,utf8,-esc_msb -in " + pemPath));
    EXPECT_EQ("subject=" + std::string(dn), judged);
    // The DN reader's result counts the terminator, unlike the serial reader, whose result counts
    // the digits only.
    EXPECT_EQ(static_cast<int>(std::strlen(dn)) + 1, dnLen);

    char value[256];
    // The RDN reader returns the value's byte length: 6 for the CN's UTF-8 bytes and 10 for O.
    EXPECT_EQ(6, ptq_acx_cert_getSubjectRdn(text.c_str(), "CN", value, sizeof value));
    EXPECT_STREQ("\xE5\xBC\xA0\xE4\xB8\x89", value);
    EXPECT_EQ(10, ptq_acx_cert_getSubjectRdn(text.c_str(), "O", value, sizeof value));
    // An attribute the subject lacks gives PTQ_ACX_ERR_SUBJECT_RDN.
    EXPECT_EQ(PTQ_ACX_ERR_SUBJECT_RDN, ptq_acx_cert_getSubjectRdn(text.c_str(), "L", value, sizeof value));
  }
}

TEST_F(Fields, FieldErrors) {
  const auto cert = testing_support::makeCert(KeyKind::Sm2, {});
  const std::string b64 = cert.base64();
  char out[256];
  EXPECT_EQ(PTQ_ACX_ERR_ARG, ptq_acx_cert_getHexSn("", out, sizeof out));
  EXPECT_EQ(PTQ_ACX_ERR_ARG, ptq_acx_cert_getSubjectDn(nullptr, out, sizeof out));
  EXPECT_EQ(PTQ_ACX_ERR_CERT_LOAD, ptq_acx_cert_getHexSn("MIIBnotacert", out, sizeof out));
  EXPECT_EQ(PTQ_ACX_ERR_CERT_LOAD, ptq_acx_cert_getSubjectRdn("MIIBnotacert", "CN", out, sizeof out));
  EXPECT_EQ(PTQ_ACX_ERR_SN_HEX, ptq_acx_cert_getHexSn(b64.c_str(), out, 2));  // "01" needs 3 bytes
  // Three bytes fit the two digits and the terminator, and 2 is returned.
  EXPECT_EQ(2, ptq_acx_cert_getHexSn(b64.c_str(), out, 3));
  // A five-byte buffer is too small for the DN, and the reader returns the DN error instead of cut
  // text.
  EXPECT_EQ(PTQ_ACX_ERR_SUBJECT_DN, ptq_acx_cert_getSubjectDn(b64.c_str(), out, 5));
}

TEST_F(Fields, SignedDataContentAndSignerCertificate) {
  CertSpec caSpec;
  caSpec.serialHex = "10";
  caSpec.subject = "/CN=Velmo CA";
  caSpec.isCa = true;
  const auto ca = testing_support::makeCert(KeyKind::Rsa, caSpec);
  CertSpec signerSpec;
  signerSpec.serialHex = "11";
  signerSpec.subject = "/CN=Signer";
  const auto signer = testing_support::makeCert(KeyKind::Rsa, signerSpec, &ca);
  signer.writeFiles(root.path(), "signer");
  ca.writeFiles(root.path(), "ca");
  testing_support::writeFile(root / "data.bin", "the content of the SignedData");
  // Each sign call writes root/p7.der, so its Base64 is read right after the call, before the next
  // one overwrites the file.
  const auto attached = testing_support::opensslCmsSign(root.path(), "sha256", true, true);
  const std::string attachedB64 = runOk("openssl base64 -A -in " + (root / "p7.der").string());
  const auto detached = testing_support::opensslCmsSign(root.path(), "sha256", true, false);
  const std::string detachedB64 = runOk("openssl base64 -A -in " + (root / "p7.der").string());

  unsigned char content[256];
  // 29 is the byte length of the content text written to data.bin.
  EXPECT_EQ(29, ptq_acx_p7_getOriDataLen(attachedB64.c_str()));
  ASSERT_EQ(29, ptq_acx_p7_getOriData(attachedB64.c_str(), content, sizeof content));
  EXPECT_EQ("the content of the SignedData", std::string(reinterpret_cast<char*>(content), 29));
  // A detached SignedData carries no content, so 0 bytes come back.
  EXPECT_EQ(0, ptq_acx_p7_getOriData(detachedB64.c_str(), content, sizeof content));

  std::vector<char> certText(4096);
  // The signer certificate comes back as Base64 text, and the result is its length with no
  // terminator counted.
  const int n = ptq_acx_p7_getCertData(detachedB64.c_str(), certText.data(), static_cast<int>(certText.size()));
  ASSERT_GT(n, 0);
  EXPECT_EQ(signer.base64(), std::string(certText.data(), static_cast<size_t>(n)));

  EXPECT_EQ(PTQ_ACX_ERR_ARG, ptq_acx_p7_getOriData("", content, sizeof content));
  EXPECT_EQ(PTQ_ACX_ERR_ARG, ptq_acx_p7_getCertData(attachedB64.c_str(), nullptr, 10));
  // Text that does not decode as a SignedData gives the content error from one reader and the
  // signer-certificate error from the other.
  EXPECT_EQ(PTQ_ACX_ERR_P7_CONTENT, ptq_acx_p7_getOriData("MIIBbroken", content, sizeof content));
  EXPECT_EQ(PTQ_ACX_ERR_P7_SIGN_CERT, ptq_acx_p7_getCertData("MIIBbroken", certText.data(), 4096));
  EXPECT_EQ(PTQ_ACX_ERR_P7_SIGN_CERT, ptq_acx_p7_getCertData(attachedB64.c_str(), certText.data(), 10));  // too small
}

}  // namespace
