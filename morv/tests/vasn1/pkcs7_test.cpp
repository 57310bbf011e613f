/*
 * Tests the PKCS#7 SignedData encoder in two ways: by checking the bytes of the DER it returns,
 * and by letting the openssl command-line tool verify and parse that DER. Most tests go through
 * build, which picks the attached or detached entry point by whether the content is empty, copies
 * the output into a vector and releases the library's buffer. Signatures come from signData with a
 * real key where a verifier must accept them, and are fixed filler bytes where only the layout
 * matters. Failure tests check both the returned code and that no output buffer came back. The
 * issuerAndSerialNumber builder is also called directly to test the serial rule.
 */
#include "morv/vasn1_pkcs7.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "morv/vcore_mem.h"
#include "vopl/ossl_owners.h"

using testing_support::DiagnosticsRecorder;
using testing_support::fromHex;
using testing_support::readFile;
using testing_support::runCommand;
using testing_support::runOk;
using testing_support::TempDir;
using testing_support::toHex;
using testing_support::writeFile;
using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::PkiCert;
using testing_support::signData;

namespace {

// Content short enough that its OCTET STRING (04 03 followed by these bytes) can be found in the
// output by a hex search.
const std::vector<uint8_t> kAbc = {'a', 'b', 'c'};

std::string asString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A signer certificate with serial 0x1234 (02 02 12 34 in DER).
PkiCert makeCert(KeyKind key = KeyKind::Rsa) {
  CertSpec spec;
  // This four-byte INTEGER is what SerialMustBeMinimalInteger looks for and then rewrites in
  // place.
  spec.serialHex = "1234";
  return testing_support::makeCert(key, spec);
}

// Builds attached (data given) or detached (data empty); returns the DER or the code.
std::vector<uint8_t> build(const std::vector<uint8_t>& data, const std::vector<uint8_t>& cert,
                           const std::vector<uint8_t>& sig, int digestKid, int* rc) {
  // Starts null so that a failing call can be checked to have left it untouched.
  unsigned char* out = nullptr;
  *rc = data.empty() ? vasn1_p7sign_encode_detach(cert.data(), static_cast<int>(cert.size()), sig.data(),
                                                  static_cast<int>(sig.size()), digestKid, &out)
                     : vasn1_p7sign_encode_attach(data.data(), static_cast<int>(data.size()), cert.data(),
                                                  static_cast<int>(cert.size()), sig.data(),
                                                  static_cast<int>(sig.size()), digestKid, &out);
  std::vector<uint8_t> der;
  // A positive code is the DER length; for example, rc 1200 copies out[0] through out[1199].
  if (*rc > 0) der.assign(out, out + *rc);
  // On failure the encoders must not hand back a buffer; every failing case in
  // FailuresLeaveNoOutput passes through here.
  if (*rc <= 0) EXPECT_EQ(nullptr, out);
  vcore_free(out);
  return der;
}

// Searches the hex text rather than the raw bytes, so expected DER can be written as hex literals.
bool contains(const std::vector<uint8_t>& hay, const std::string& hex) {
  return toHex(hay).find(hex) != std::string::npos;
}

// How many asn1parse lines name exactly this object.
int countObject(const std::string& asn1parse, const std::string& name) {
  std::istringstream lines(asn1parse);
  int n = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.find("OBJECT") != std::string::npos && line.substr(line.rfind(':') + 1) == name) ++n;
  return n;
}

}  // namespace

// An outside judge: OpenSSL's CMS verifier accepts what we write around a signature that a
// real RSA signer made, and asn1parse names the digest that was asked for.
TEST(Vasn1Pkcs7, OpensslVerifiesRsaSignedData) {
  struct Case {
    int kid;
    const EVP_MD* (*md)();
    const char* name;
  };
  // kid is the library's digest id and md the OpenSSL digest that makes the signature; 105 goes
  // with sha384 and 104 with sha512.
  const Case cases[] = {
      {101, EVP_md5, "md5"},       {102, EVP_sha1, "sha1"},     {103, EVP_sha256, "sha256"},
      {105, EVP_sha384, "sha384"}, {104, EVP_sha512, "sha512"},
  };
  const PkiCert cert = makeCert();
  const std::vector<uint8_t> data = testing_support::randomBytes(1000, 7);
  TempDir dir;
  const std::string p7 = (dir / "p7.der").string(), content = (dir / "data.bin").string(),
                    out = (dir / "out.bin").string();
  writeFile(content, asString(data));
  for (const auto& c : cases) {
    // One signature per digest is used for both forms, because it covers only the content and not
    // where the content is carried.
    const auto sig = signData(cert.key.get(), c.md(), data);
    for (bool detached : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (detached ? " detached" : " attached"));
      int rc;
      // An empty vector makes build take the detached entry point.
      const auto der = build(detached ? std::vector<uint8_t>{} : data, cert.der(), sig, c.kid, &rc);
      ASSERT_GT(rc, 0);
      writeFile(p7, asString(der));
      // Removing the last iteration's output stops a verify that writes nothing from passing on a
      // stale file.
      std::remove(out.c_str());
      // -noverify skips the chain check on the test certificate, so only the signature and the
      // structure are judged; a detached message also needs -content.
      runOk("openssl cms -verify -inform DER -binary -noverify -in " + p7 + (detached ? " -content " + content : "") +
            " -out " + out);
      EXPECT_EQ(asString(data), readFile(out));
      const auto parse = runCommand("openssl asn1parse -inform DER -in " + p7);
      ASSERT_EQ(0, parse.exitCode) << parse.output;
      // The digest appears twice: once in the digestAlgorithms SET and once in the SignerInfo.
      EXPECT_EQ(2, countObject(parse.output, c.name)) << parse.output;
      EXPECT_EQ(2, countObject(parse.output, "rsaEncryption")) << "the certificate's key and the SignerInfo";
      EXPECT_EQ(1, countObject(parse.output, "pkcs7-signedData"));
      EXPECT_EQ(1, countObject(parse.output, "pkcs7-data"));
    }
  }
}

TEST(Vasn1Pkcs7, TamperedContentFailsOpensslVerification) {
  const PkiCert cert = makeCert();
  const auto sig = signData(cert.key.get(), EVP_sha256(), kAbc);
  int rc;
  auto der = build(kAbc, cert.der(), sig, 103, &rc);
  ASSERT_GT(rc, 0);
  const std::string abc = toHex(kAbc);
  // Finds 04 03 followed by the content in the hex, halves the hex offset to get a byte offset,
  // then steps over the two header bytes; hex offset 100 gives byte 50, so byte 52 is changed.
  const size_t at = toHex(der).find("0403" + abc) / 2 + 2;
  // Only the content changes; the signature stays as it was, so verification must fail.
  der[at] = 'x';
  TempDir dir;
  writeFile(dir / "p7.der", asString(der));
  const auto verify = runCommand("openssl cms -verify -inform DER -binary -noverify -in " + (dir / "p7.der").string() +
                                 " -out /dev/null");
  EXPECT_NE(0, verify.exitCode) << verify.output;
}

TEST(Vasn1Pkcs7, AttachedLayout) {
  const PkiCert cert = makeCert();
  const std::vector<uint8_t> sig(256, 0x5A);
  int rc;
  const auto der = build(kAbc, cert.der(), sig, 103, &rc);
  ASSERT_GT(rc, 0);
  const std::string hex = toHex(der);
  EXPECT_EQ(0u, hex.find("3082"));
  // Hex offset 8 is byte 4, right after the outer SEQUENCE header 30 82 and its two length bytes.
  EXPECT_EQ(8u, hex.find("06092A864886F70D010702A082")) << "signedData, then [0] EXPLICIT";
  // version 1, SET { sha256 NULL }, { data, [0] { OCTET STRING "abc" } }, [0] { certificate }
  const auto certDer = cert.der();
  // Big-endian length for the A0 82 header; this only holds while the certificate is between 256
  // and 65535 bytes.
  const uint8_t certLen[] = {static_cast<uint8_t>(certDer.size() >> 8), static_cast<uint8_t>(certDer.size())};
  EXPECT_TRUE(contains(der, "020101310F300D06096086480165030402010500"
                            "301206092A864886F70D010701A0050403616263"
                            "A082" + toHex(certLen, 2) + toHex(certDer) + "3182"));
  // SignerInfo: version 1, issuerAndSerialNumber (serial 0x1234), sha256, rsaEncryption,
  // the 256-byte signature unchanged.
  EXPECT_TRUE(contains(der, "02021234300D06096086480165030402010500"
                            "300D06092A864886F70D0101010500" "04820100" + toHex(sig)));
  // The hex offset of the signature plus its hex length must reach the end of the output.
  EXPECT_EQ(der.size() * 2, hex.find(toHex(sig)) + sig.size() * 2) << "nothing follows the signature";
}

TEST(Vasn1Pkcs7, DetachedContentInfoIsEmptyOctetString) {
  const PkiCert cert = makeCert();
  int rc;
  // Empty data selects the detached form; 102 is the sha1 id in the first test's table.
  const auto der = build({}, cert.der(), std::vector<uint8_t>(128, 1), 102, &rc);
  ASSERT_GT(rc, 0);
  EXPECT_TRUE(contains(der, "300F06092A864886F70D010701A0020400"));
}

TEST(Vasn1Pkcs7, Sm2TakesSm3AndTheSm2SignatureWhateverIsAsked) {
  const PkiCert cert = makeCert(KeyKind::Sm2);
  const auto sig = signData(cert.key.get(), EVP_sm3(), kAbc);
  int rc;
  // Asks for 103 (sha256 in the first test) although the key is SM2; the checks below expect SM3
  // in the output regardless.
  const auto der = build(kAbc, cert.der(), sig, 103, &rc);
  ASSERT_GT(rc, 0);
  const std::string sm3 = "300C06082A811CCF550183110500";
  EXPECT_TRUE(contains(der, "310E" + sm3)) << "digestAlgorithms";
  EXPECT_TRUE(contains(der, sm3 + "300D06092A811CCF5501822D010500")) << "SignerInfo digest and signature algorithms";
  EXPECT_TRUE(contains(der, "06092A864886F70D010702"));
  EXPECT_TRUE(contains(der, "06092A864886F70D010701"));
  EXPECT_FALSE(contains(der, "608648016503040201")) << "no SHA-256 anywhere";

  // Outside judge on the SM2 form: the encryptedDigest that asn1parse finds in what we wrote
  // verifies over the content with OpenSSL's SM2 (SM3, default signer id).
  TempDir dir;
  writeFile(dir / "p7.der", asString(der));
  writeFile(dir / "data.bin", asString(kAbc));
  const auto parse = runCommand("openssl asn1parse -inform DER -in " + (dir / "p7.der").string());
  ASSERT_EQ(0, parse.exitCode);
  // The encryptedDigest is the last OCTET STRING at depth 4 (ContentInfo > [0] > SignedData
  // > SET > SignerInfo).
  std::istringstream lines(parse.output);
  std::string offset;
  // Each matching line overwrites offset, so the last OCTET STRING at d=5 wins; the offset is the
  // text before the line's first colon.
  for (std::string line; std::getline(lines, line);)
    if (line.find("d=5") != std::string::npos && line.find("OCTET STRING") != std::string::npos)
      offset = line.substr(0, line.find(':'));
  ASSERT_FALSE(offset.empty()) << parse.output;
  const auto extract = runCommand("openssl asn1parse -inform DER -in " + (dir / "p7.der").string() + " -strparse " +
                                  offset + " -noout -out " + (dir / "sig.der").string());
  ASSERT_EQ(0, extract.exitCode) << extract.output;
  // The extracted bytes must equal what was passed in, so the encoder stores the signature
  // unchanged.
  EXPECT_EQ(asString(sig), readFile(dir / "sig.der"));
  vopl::BioPtr bio(BIO_new_file((dir / "pub.pem").c_str(), "w"));
  ASSERT_EQ(1, PEM_write_bio_PUBKEY(bio.get(), cert.key.get()));
  // Closing the BIO here flushes pub.pem before openssl reads it.
  bio.reset();
  runOk("openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -pubin -inkey " +
        (dir / "pub.pem").string() + " -in " + (dir / "data.bin").string() + " -sigfile " + (dir / "sig.der").string());
}

TEST(Vasn1Pkcs7, CertificateTextGivesTheSameBytes) {
  const PkiCert cert = makeCert();
  const std::vector<uint8_t> sig(256, 3);
  int rc;
  const auto fromDer = build(kAbc, cert.der(), sig, 105, &rc);
  ASSERT_GT(rc, 0);
  // Base64 and PEM forms of the same certificate must give exactly the DER that the binary form
  // gave.
  for (const std::string& text : {cert.base64(), cert.pem()}) {
    const std::vector<uint8_t> asBytes(text.begin(), text.end());
    EXPECT_EQ(fromDer, build(kAbc, asBytes, sig, 105, &rc));
  }
}

TEST(Vasn1Pkcs7, FailuresLeaveNoOutput) {
  const auto rsaDer = makeCert().der();
  const auto ecDer = makeCert(KeyKind::EcP256).der();
  const std::vector<uint8_t> sig(256, 1);
  struct Case {
    const char* why;
    std::vector<uint8_t> cert;
    int kid;
    int rc;
  };
  auto cut = rsaDer;
  // Truncated to 100 bytes, so the certificate's DER ends partway through.
  cut.resize(100);
  const Case cases[] = {
      {"SSL3 digest has no template", rsaDer, 108, -210021},
      {"digest id 0", rsaDer, 0, -210021},
      {"EC key on another curve", ecDer, 103, -210011},
      {"certificate cut short", cut, 103, -210011},
  };
  DiagnosticsRecorder log;
  // Each case is run in both the attached and the detached form, and both must return the same
  // code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int rc;
    EXPECT_TRUE(build(kAbc, c.cert, sig, c.kid, &rc).empty());
    EXPECT_EQ(c.rc, rc);
    EXPECT_TRUE(build({}, c.cert, sig, c.kid, &rc).empty());
    EXPECT_EQ(c.rc, rc);
  }
  // The failed digest lookup is also reported to the diagnostics log, not only returned as a code.
  EXPECT_TRUE(log.contains("vasn1_item_getByKid for 108 failed -210021"));
  unsigned char* out = nullptr;
  // Null data, zero data length, zero signature length and a null certificate each give -10002.
  EXPECT_EQ(-10002, vasn1_p7sign_encode_attach(nullptr, 3, rsaDer.data(), 10, sig.data(), 1, 103, &out));
  EXPECT_EQ(-10002, vasn1_p7sign_encode_attach(kAbc.data(), 0, rsaDer.data(), 10, sig.data(), 1, 103, &out));
  EXPECT_EQ(-10002, vasn1_p7sign_encode_detach(rsaDer.data(), 10, sig.data(), 0, 103, &out));
  EXPECT_EQ(-10002, vasn1_p7sign_encode_detach(nullptr, 10, sig.data(), 1, 103, &out));
  // out stays null after all four rejected calls.
  EXPECT_EQ(nullptr, out);
}

TEST(Vasn1Pkcs7, SerialMustBeMinimalInteger) {
  auto der = makeCert().der();
  // Matching the bytes before the serial as well ties the search to the serial field and not to
  // some other 12 34 in the certificate.
  const size_t pos = toHex(der).find("A003020102" "02021234");
  ASSERT_NE(std::string::npos, pos);
  const size_t at = pos / 2;
  vasn1_item* ok = vasn1_pkcs7_issuerAndSn_new(der.data(), static_cast<int>(der.size()));
  ASSERT_NE(nullptr, ok);
  EXPECT_NE(std::string::npos, toHex(ok->value, static_cast<size_t>(ok->len)).find("02021234"));
  vasn1_item_free(ok);
  // Rewrite the serial as 02 02 00 12 (a padded, non-minimal 0x12), keeping every length.
  der[at + 7] = 0x00;
  der[at + 8] = 0x12;
  // The builder rejects the padded serial outright and returns null.
  EXPECT_EQ(nullptr, vasn1_pkcs7_issuerAndSn_new(der.data(), static_cast<int>(der.size())));
  DiagnosticsRecorder log;
  int rc;
  // The encoder fails with the builder's code and logs which step failed.
  EXPECT_TRUE(build(kAbc, der, std::vector<uint8_t>(256, 1), 103, &rc).empty());
  EXPECT_EQ(-210021, rc);
  EXPECT_TRUE(log.contains("vasn1_pkcs7_issuerAndSn_new failed -210021"));
}
