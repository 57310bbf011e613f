/*
 * Tests the vasn1_cert helpers: conversion of DER, Base64 or PEM text to DER, the key type probe
 * and the key usage probe. Certificates come from makeCert with keyUsage placed after
 * subjectKeyIdentifier. Each probe runs on more than one text form to show that the forms give the
 * same answer. Refusals are checked through return codes, a null output buffer and one logged
 * diagnostic. Cut inputs check that the probes fail within the given length.
 */
#include "morv/vasn1_cert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "morv/vcore_mem.h"

using testing_support::DiagnosticsRecorder;
using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;

namespace {

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A positive rc is the DER length, and the buffer is copied out. A negative rc must come with no
// buffer. vcore_free is called in every case.
std::vector<uint8_t> toDer(const std::string& text, int* rc) {
  unsigned char* out = nullptr;
  *rc = vasn1_cert_toDer(bytes(text), static_cast<int>(text.size()), &out);
  std::vector<uint8_t> der;
  if (*rc > 0) der.assign(out, out + *rc);
  if (*rc < 0) EXPECT_EQ(nullptr, out) << "no buffer is left on failure";
  vcore_free(out);
  return der;
}

// keyUsage after subjectKeyIdentifier, so that the probes have to look past another extension.
CertSpec signerSpec(const std::string& keyUsage = "digitalSignature") {
  CertSpec spec;
  // An empty usage stays empty, so the spec asks for no keyUsage extension. Any other usage gets
  // the critical prefix here.
  spec.keyUsage = keyUsage.empty() ? "" : "critical," + keyUsage;
  spec.keyUsageLast = true;
  return spec;
}

std::vector<uint8_t> signerDer() { return makeCert(KeyKind::Rsa, signerSpec()).der(); }

}  // namespace

TEST(Vasn1Cert, EveryTextFormGivesTheSameDer) {
  const PkiCert cert = makeCert(KeyKind::Rsa, signerSpec());
  const std::vector<uint8_t> der = cert.der();
  const std::string b64 = cert.base64();
  const std::string pem = cert.pem();
  struct Case {
    const char* why;
    std::string text;
  };
  // Every form must decode to the same bytes, with rc equal to the DER length. The last two cases
  // show that a trailing NUL and text before the begin marker are tolerated.
  const Case cases[] = {
      {"DER is copied", std::string(der.begin(), der.end())},
      {"one-line Base64", b64},
      {"PEM with line breaks", pem},
      {"PEM with its terminator", pem + std::string(1, '\0')},
      {"PEM after other text", "subject=CN=x\r\n" + pem},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int rc;
    EXPECT_EQ(der, toDer(c.text, &rc));
    EXPECT_EQ(static_cast<int>(der.size()), rc);
  }
}

TEST(Vasn1Cert, BadTextIsRefused) {
  const std::string b64 = makeCert(KeyKind::Rsa, signerSpec()).base64();
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  struct Case {
    const char* why;
    std::string text;
    int rc;
  };
  // Every marker problem gives one code, while a character outside the Base64 alphabet gives
  // another, so structure errors can be told apart from decoding errors.
  const Case cases[] = {
      {"markers in the wrong order", end + "\n" + b64 + "\n" + begin + "\n", -210011},
      {"no end marker", begin + "\n" + b64 + "\n", -210011},
      {"no begin marker", b64.substr(1) + "\n" + end, -210011},
      {"no Base64 between the markers", begin + "\nabc\n" + end, -210011},
      {"markers overlap", "-----BEGIN CERTIFICATE-----END CERTIFICATE-----", -210011},
      {"end marker cut by the length", begin + "\n" + b64 + "\n" + end.substr(0, 20), -210011},
      {"Base64 with a bad character", "MII*" + b64.substr(4), -110004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    int rc;
    toDer(c.text, &rc);
    EXPECT_EQ(c.rc, rc);
  }
  unsigned char* out = nullptr;
  // A null input and a zero length give the same code, before any parsing.
  EXPECT_EQ(-10002, vasn1_cert_toDer(nullptr, 4, &out));
  EXPECT_EQ(-10002, vasn1_cert_toDer(bytes(b64), 0, &out));
}

TEST(Vasn1Cert, MarkerSearchStaysWithinTheLength) {
  // The text is not terminated and the end marker lies just past the length given: found
  // only by a search that runs off the input.
  const std::string b64 = makeCert(KeyKind::Rsa, signerSpec()).base64();
  const std::string text = "-----BEGIN CERTIFICATE-----\n" + b64 + "\n-----END CERTIFICATE-----";
  // Dropping one byte cuts only the last dash, so the full end marker would lie one byte past the
  // readable data. The vector holds exactly len bytes, so a search past it would leave the
  // allocation.
  const int len = static_cast<int>(text.size()) - 1;
  std::vector<unsigned char> exact(text.begin(), text.begin() + len);
  unsigned char* out = nullptr;
  EXPECT_EQ(-210011, vasn1_cert_toDer(exact.data(), len, &out));
  EXPECT_EQ(nullptr, out);
}

TEST(Vasn1Cert, KeyTypeFromEveryForm) {
  struct Case {
    const char* why;
    KeyKind key;
    int type;
  };
  // RSA and SM2 keys give their key type numbers, and any other EC curve gives the failure code.
  // DER and PEM must agree.
  const Case cases[] = {
      {"RSA", KeyKind::Rsa, 201},
      {"SM2 key on the SM2 curve", KeyKind::Sm2, 210},
      {"EC key on P-256 is neither", KeyKind::EcP256, -210011},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const PkiCert cert = makeCert(c.key, signerSpec());
    const std::vector<uint8_t> der = cert.der();
    EXPECT_EQ(c.type, vasn1_cert_getKeyType(der.data(), static_cast<int>(der.size())));
    const std::string pem = cert.pem();
    EXPECT_EQ(c.type, vasn1_cert_getKeyType(bytes(pem), static_cast<int>(pem.size())));
  }
}

TEST(Vasn1Cert, KeyTypeOfBrokenDerIsLogged) {
  DiagnosticsRecorder log;
  auto der = signerDer();
  // 40 bytes end inside the TBSCertificate, so the element walk fails. Its own code is logged
  // before the probe returns the general failure code.
  EXPECT_EQ(-210011, vasn1_cert_getKeyType(der.data(), 40)) << "cut inside the TBSCertificate";
  EXPECT_TRUE(log.contains("vasn1_sequence_decode_getTLV failed -210003"));
  // A PEM start without an end marker also fails, rather than decoding part of the text.
  const std::string pemWithoutEnd = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  EXPECT_EQ(-210011, vasn1_cert_getKeyType(bytes(pemWithoutEnd), static_cast<int>(pemWithoutEnd.size())));
}

TEST(Vasn1Cert, UsageClassFromTheFirstKeyUsageByte) {
  struct Case {
    const char* why;
    std::string keyUsage;
    int usage;
  };
  // The class follows the first keyUsage byte. Signing bits alone give 1, encipherment bits alone
  // give 2, and signing mixed with dataEncipherment gives 0. A byte with none of these fails, and
  // a missing extension gives 0. The Base64 form must agree with the DER.
  const Case cases[] = {
      {"digitalSignature and nonRepudiation", "digitalSignature,nonRepudiation", 1},
      {"digitalSignature alone", "digitalSignature", 1},
      {"keyEncipherment and dataEncipherment", "keyEncipherment,dataEncipherment", 2},
      {"signing and dataEncipherment", "digitalSignature,dataEncipherment", 0},
      {"keyCertSign only", "keyCertSign", -210011},
      // A second keyUsage byte exists only for decipherOnly and must not pass as a signer.
      {"decipherOnly with keyAgreement", "keyAgreement,decipherOnly", -210011},
      {"signing with decipherOnly", "digitalSignature,keyAgreement,decipherOnly", 1},
      {"no keyUsage extension", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const PkiCert cert = makeCert(KeyKind::Rsa, signerSpec(c.keyUsage));
    const std::vector<uint8_t> der = cert.der();
    EXPECT_EQ(c.usage, vasn1_cert_getUsage(der.data(), static_cast<int>(der.size())));
    const std::string b64 = cert.base64();
    EXPECT_EQ(c.usage, vasn1_cert_getUsage(bytes(b64), static_cast<int>(b64.size())));
  }
  // The default spec without subjectKeyIdentifier, so the probe must also find keyUsage when fewer
  // extensions come before it.
  CertSpec alone = signerSpec();
  alone.subjectKeyId = false;
  const std::vector<uint8_t> der = makeCert(KeyKind::Rsa, alone).der();
  EXPECT_EQ(1, vasn1_cert_getUsage(der.data(), static_cast<int>(der.size())));
}

TEST(Vasn1Cert, CutCertificatesNeverReadPastTheLength) {
  const auto der = signerDer();
  // Tries every seventh prefix length below the full size. Each copy holds only len bytes, and
  // both probes must refuse it with the same code.
  for (size_t len = 1; len < der.size(); len += 7) {
    std::vector<uint8_t> cut(der.begin(), der.begin() + static_cast<long>(len));
    EXPECT_EQ(-210011, vasn1_cert_getUsage(cut.data(), static_cast<int>(len))) << len;
    EXPECT_EQ(-210011, vasn1_cert_getKeyType(cut.data(), static_cast<int>(len))) << len;
  }
}
