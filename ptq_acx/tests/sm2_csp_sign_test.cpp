// SM2 signing through the SM2 CSP, with the certificate found through its key container;
// raw r || s and PKCS#7 with either encoder, judged by openssl.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <sstream>

#include <string>
#include <vector>

#include "core_recheck.h"
#include "morv/vcore_array.h"
#include "morv/vasn1_pkcs7.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_mem.h"
#include "platform/registry.h"
#include "ptq_acx/ptq_acx_cert.h"
#include "ptq_acx/ptq_acx_gather.h"
#include "ptq_acx/ptq_acx_sign.h"
#include "ptq_acx_hash_setting.h"
#include "sm2_prehash.h"
#include "sign_test_support.h"
#include "support/vwcyt_fixture.h"

using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::readFile;
using testing_support::runOk;

using sign_test::fromBase64;
using sign_test::writeBytes;

namespace {

// "useQ7" as the core reads it (no explicit registry view).
void setUseQ7(const std::string& value) {
  testing_support::setRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmo_P7Format", "useQ7", value);
}

struct Parsed {
  std::string contentType;            // the outer ContentInfo's OID as asn1parse names it
  std::vector<uint8_t> lastOctets;    // the last OCTET STRING: the encryptedDigest
};

Parsed parse(const std::string& asn1parse) {
  Parsed p;
  std::istringstream lines(asn1parse);
  for (std::string line; std::getline(lines, line);) {
    if (p.contentType.empty() && line.find("d=1") != std::string::npos && line.find("OBJECT") != std::string::npos) {
      p.contentType = line.substr(line.rfind(':') + 1);
    }
    const size_t hex = line.find("OCTET STRING      [HEX DUMP]:");
    if (hex != std::string::npos) p.lastOctets = testing_support::fromHex(line.substr(line.rfind(':') + 1));
  }
  return p;
}

class Sm2CspSign : public vwcyt_test::CapiTest {
 protected:
  void TearDown() override {
    ptq_acx_certinfo_clear(&rec_);
    CapiTest::TearDown();
  }
  std::filesystem::path file(const std::string& name) const { return root_ / name; }
  void verifySm2(const std::vector<uint8_t>& sig) {
    // r || s from CryptoAPI, the DER SEQUENCE for openssl.
    ASSERT_EQ(sig.size(), 64u) << "a raw signature keeps CryptoAPI's form";
    verifySm2Der(vwcyt_test::sm2Der(sig.data()));
  }
  // The DER SM2Signature as it stands, with nothing converted on the way to openssl.
  void verifySm2Der(const std::vector<uint8_t>& der) {
    writeBytes(file("sm2.sig"), der);
    runOk("openssl pkeyutl -verify -pubin -inkey " + file("sm2.pub.pem").string() +
          " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + file("data.bin").string() + " -sigfile " +
          file("sm2.sig").string());
  }
  ptq_acx_certinfo rec_{};
};

}  // namespace

TEST_F(Sm2CspSign, RawAndPkcs7WithEitherEncoder) {
  ptq_acx_signHashAlg_reset();
  CertSpec s;
  s.serialHex = "3D01";
  s.subject = "/C=CN/O=Velmo/CN=SM2 Container";
  const PkiCert pki = makeCert(KeyKind::Sm2, s);
  pki.writeFiles(root_.path(), "sm2");
  vwcyt_test::putIntoContainer(vwcyt_test::kSm2Name, "sm2-c", AT_SIGNATURE, pki);
  vcore_array* list = nullptr;
  ASSERT_EQ(ptq_acx_getSignCertByType(nullptr, "CSP", "Velmo SM2", &list), 1);
  ASSERT_EQ(ptq_acx_findCertBySn(list, "3D01", &rec_), 0);
  vcore_array_free(list);
  EXPECT_STREQ(rec_.algName, "SM2");

  const std::string data = "SM2 through the CSP";
  testing_support::writeFile(file("data.bin"), data);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const int len = static_cast<int>(data.size());
  std::vector<char> out(16384);
  ptq_acx_setHashAlg(103);  // SM2 signs with SM3 whatever the setting says
  ASSERT_EQ(ptq_acx_sign(&rec_, bytes, len, out.data(), 1024), 88) << "64 bytes r || s";
  verifySm2(fromBase64(out.data()));
  EXPECT_EQ(0, core_recheck::raw(data, pki.der(), out.data()));

  struct Row {
    const char* useQ7;
    int detached;
    const char* why;
  };
  const Row rows[] = {
      {"0", 0, "own encoder, attached"},
      {"0", 1, "own encoder, detached"},
      {"1", 0, "OpenSSL encoder, attached"},
      {"1", 1, "OpenSSL encoder, detached"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ASSERT_NO_FATAL_FAILURE(setUseQ7(row.useQ7));
    EXPECT_EQ(ptq_acx_useQ7(), row.useQ7[0] == '1' ? 1 : 0);
    ASSERT_GT(ptq_acx_p7sign(&rec_, bytes, len, row.detached, out.data(), static_cast<int>(out.size())), 0);
    writeBytes(file("p7.der"), fromBase64(out.data()));
    const std::string parsed = runOk("openssl asn1parse -inform DER -in " + file("p7.der").string());
    const Parsed p = parse(parsed);
    // The OpenSSL encoder writes the SM2 content types of GM/T 0010, the own one PKCS#7's.
    EXPECT_EQ(p.contentType, row.useQ7[0] == '1' ? "1.2.156.10197.6.1.4.2.2" : "pkcs7-signedData") << parsed;
    EXPECT_NE(parsed.find(":sm3"), std::string::npos) << parsed;
    EXPECT_EQ(parsed.find(":" + data) != std::string::npos, row.detached == 0) << parsed;
    ASSERT_FALSE(p.lastOctets.empty()) << parsed;
    // The encryptedDigest ends the SignedData: the DER SM2Signature, never CryptoAPI's r || s.
    verifySm2Der(p.lastOctets);
    EXPECT_EQ(0, core_recheck::p7(data, out.data(), row.detached == 1));
  }

  // The verifier still takes a SignedData that carries r || s, as this store once wrote it.
  for (const int detached : {0, 1}) {
    SCOPED_TRACE(detached ? "r || s, detached" : "r || s, attached");
    ASSERT_EQ(ptq_acx_sign(&rec_, bytes, len, out.data(), 1024), 88);
    const std::vector<uint8_t> raw = fromBase64(out.data());
    unsigned char* der = nullptr;
    const int derLen = vasn1_p7sign_encode(bytes, len, pki.der().data(), static_cast<int>(pki.der().size()),
                                           raw.data(), static_cast<int>(raw.size()), 110, detached, &der);
    const vcore::VcorePtr<unsigned char> owner(der);
    ASSERT_GT(derLen, 0);
    std::vector<char> text(static_cast<size_t>(derLen) * 2);
    ASSERT_GT(vcore_base64_encode(der, derLen, text.data(), static_cast<int>(text.size())), 0);
    EXPECT_EQ(0, core_recheck::p7(data, text.data(), detached == 1));
  }

  // Over a hash: any digest id signs as SM3 for an SM2 certificate.
  const std::vector<uint8_t> e = sm2Prehash(pki.key.get(), data);
  ASSERT_EQ(ptq_acx_signHash(&rec_, 103, e.data(), static_cast<int>(e.size()), out.data(), 1024), 88);
  verifySm2(fromBase64(out.data()));
  // The value signed was made from the data with the default id: the data verifies.
  EXPECT_EQ(0, core_recheck::raw(data, pki.der(), out.data()));
}
