// The verification methods on both roads: SM2 signatures that OpenSSL made, verifications
// that could not run, and SignedData whose outer type is not signedData.
#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <string>
#include <vector>

#include "morv/vcore_errors.h"
#include "morv/vopl_errors.h"
#include "np_page.h"
#include "plugin_call.h"

using testing_support::runOk;

namespace plugin_test {
namespace {

const std::string kData = "verified by the plug-in";
constexpr char kDefaultId[] = "1234567812345678";

// An SM2 signer with its certificate and key in files, for OpenSSL to sign with.
struct Sm2Signer {
  testing_support::PkiCert pki;
  std::filesystem::path folder;

  Sm2Signer(const std::filesystem::path& where, const std::string& serial) : folder(where) {
    testing_support::CertSpec spec;
    spec.serialHex = serial;
    spec.subject = "/CN=SM2 verified signer";
    spec.keyUsage = "critical,digitalSignature";
    pki = testing_support::makeCert(testing_support::KeyKind::Sm2, spec);
    pki.writeFiles(folder, "sm2");
    testing_support::writeFile(folder / "data.bin", kData);
  }
  // OpenSSL's DER signature of kData with the signer id.
  std::vector<uint8_t> opensslDer(const std::string& id) const {
    const std::string out = (folder / "sig.der").string();
    runOk("openssl pkeyutl -sign -rawin -digest sm3 -pkeyopt distid:" + id + " -inkey " +
          (folder / "sm2.key.pem").string() + " -in " + (folder / "data.bin").string() + " -out " + out);
    const std::string der = testing_support::readFile(folder / "sig.der");
    return {der.begin(), der.end()};
  }
};

// The same signature as 32-byte big-endian r followed by s.
std::vector<uint8_t> rawOf(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(nullptr, sig);
  std::vector<uint8_t> raw(64);
  if (sig == nullptr) return raw;
  EXPECT_EQ(32, BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32));
  EXPECT_EQ(32, BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32));
  ECDSA_SIG_free(sig);
  return raw;
}

struct Sm2Case {
  const char* why;
  const char* id;  // the signer id OpenSSL signs with
  bool raw;        // r || s instead of DER
  const char* data;
  int expected;
};

const Sm2Case kSm2Cases[] = {
    {"DER, default signer id", kDefaultId, false, nullptr, 0},
    {"r || s, default signer id", kDefaultId, true, nullptr, 0},
    {"DER, another signer id", "ALICE123@YAHOO.COM", false, nullptr, VOPL_ERR_SM2_SIG_BAD},
    {"r || s over other data", kDefaultId, true, "other data", VOPL_ERR_SM2_SIG_BAD},
};

// Each case as (data, signature Base64, expected code).
struct Sm2Call {
  std::string why, data, signature;
  int expected;
};
std::vector<Sm2Call> sm2Calls(const Sm2Signer& signer) {
  std::vector<Sm2Call> calls;
  for (const auto& c : kSm2Cases) {
    const auto der = signer.opensslDer(c.id);
    calls.push_back({c.why, c.data ? c.data : kData, base64Of(c.raw ? rawOf(der) : der), c.expected});
  }
  return calls;
}

TEST_F(PluginCall, Sm2SignaturesMadeByOpensslVerify) {
  const Sm2Signer signer(root_.path(), "7A01");
  for (const auto& c : sm2Calls(signer)) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.expected, number(u"Vyr_Verify", {str(c.data), str(signer.pki.base64()), str(c.signature)}));
    EXPECT_EQ(-c.expected, lastError());
  }
}

TEST_F(NpPage, Sm2SignaturesMadeByOpensslVerify) {
  const Sm2Signer signer(root_.path(), "7A02");
  openPage();
  for (const auto& c : sm2Calls(signer)) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(std::to_string(c.expected), eval("plugin.Vyr_Verify('" + c.data + "', '" + signer.pki.base64() +
                                               "', '" + c.signature + "')"));
    EXPECT_EQ(std::to_string(-c.expected), eval("plugin.Vyr_GetLastError()"));
  }
}

// The plug-in's own SM2 SignedData from the SM2 CSP, verified by its verifier.
TEST_F(PluginCall, Sm2SignedDataOfTheCspVerifies) {
  const Sm2Signer signer(root_.path(), "7A03");
  vwcyt_test::putIntoContainer(vwcyt_test::kSm2Name, "sm2-verify", AT_SIGNATURE, signer.pki);
  for (const LONG isDetached : {0, 1}) {
    SCOPED_TRACE(isDetached);
    ASSERT_EQ(0, number(u"Vyr_SelectCertByCspProvider", {str("Velmo SM2")}));
    ASSERT_EQ(0, number(u"Vyr_P7_SM2_Sign", {str(kData), num(isDetached)}));
    const std::string p7 = text(u"Vyr_GetSignData").value_or("");
    EXPECT_EQ(0, number(u"Vyr_P7_Verify", {str(kData), str(p7), num(isDetached)}));
    EXPECT_GT(0, number(u"Vyr_P7_Verify", {str(kData + "!"), str(p7), num(isDetached)}));
  }
}

struct UnverifiedCase {
  const char* why;
  const char16_t* method;
  const char* message;
  const char* second;  // the certificate ("cert": the signer's) or the SignedData
  const char* signature;  // Vyr_Verify only
  int expected;
};

const UnverifiedCase kUnverified[] = {
    {"empty signature", u"Vyr_Verify", "data", "cert", "", PTQ_ERR_BAD_ARG},
    {"empty certificate", u"Vyr_Verify", "data", "", "AAAA", PTQ_ERR_BAD_ARG},
    {"signature that is not Base64", u"Vyr_Verify", "data", "cert", "!!!!", VCORE_ERR_BASE64_CHAR},
    {"empty message of a SignedData", u"Vyr_P7_Verify", "", "MIIB", nullptr, PTQ_ERR_TO_UTF8},
    {"empty SignedData", u"Vyr_P7_Verify", "data", "", nullptr, PTQ_ERR_BAD_ARG},
};

// A verification that could not run answers the code it leaves as the last error, never 0.
TEST_F(PluginCall, VerificationThatRanNothingAnswersItsCode) {
  const auto pki = addStoreCert("7A04", "/CN=Unverified", "unverified");
  for (const auto& c : kUnverified) {
    SCOPED_TRACE(c.why);
    const std::string second = std::string(c.second) == "cert" ? pki.base64() : c.second;
    const auto third = c.signature != nullptr ? str(c.signature) : num(1);
    EXPECT_EQ(c.expected, number(c.method, {str(c.message), str(second), third}));
    EXPECT_EQ(-c.expected, lastError());
  }
}

// Flips one bit in the outer contentType OID's last byte of a SignedData the plug-in made.
std::string withOuterTypeFlipped(const std::string& p7Base64) {
  std::vector<uint8_t> der = fromBase64(p7Base64);
  // SEQUENCE header, then 06 09 2A 86 48 86 F7 0D 01 07 02.
  const size_t header = der[1] & 0x80 ? 2u + (der[1] & 0x7F) : 2u;
  EXPECT_EQ(0x06, der[header]);
  der[header + 2 + der[header + 1] - 1] ^= 0x01;
  return base64Of(der);
}

TEST_F(PluginCall, SignedDataOfAnotherOuterTypeDoesNotVerify) {
  addStoreCert("7A05", "/CN=Outer type", "outer");
  for (const LONG isDetached : {0, 1}) {
    SCOPED_TRACE(isDetached);
    ASSERT_EQ(0, number(u"Vyr_P7_Sign", {str(kData), num(isDetached)}));
    const std::string p7 = text(u"Vyr_GetSignData").value_or("");
    ASSERT_EQ(0, number(u"Vyr_P7_Verify", {str(kData), str(p7), num(isDetached)}));
    EXPECT_EQ(VOPL_ERR_P7_STRUCTURE, number(u"Vyr_P7_Verify", {str(kData), str(withOuterTypeFlipped(p7)), num(isDetached)}));
  }
}

TEST_F(NpPage, SignedDataOfAnotherOuterTypeDoesNotVerify) {
  vwcyt_test::addRsaStoreCert("7A06", "/CN=Outer type page", "outer");
  openPage();
  ASSERT_EQ("0", eval("plugin.Vyr_P7_Sign('" + kData + "', 1)"));
  const std::string p7 = eval("plugin.Vyr_GetSignData()");
  ASSERT_EQ("0", eval("plugin.Vyr_P7_Verify('" + kData + "', '" + p7 + "', 1)"));
  EXPECT_EQ(std::to_string(VOPL_ERR_P7_STRUCTURE),
            eval("plugin.Vyr_P7_Verify('" + kData + "', '" + withOuterTypeFlipped(p7) + "', 1)"));
}

}  // namespace
}  // namespace plugin_test
