// The control's signing methods judged from outside: OpenSSL's command line, SoftHSM2 and
// the software SKF token hold and check the keys.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morv/vutil_errors.h"
#include "plugin_call.h"
#include "support/soft_hsm_signer.h"

using plugin_test::PluginCall;
using testing_support::runOk;
using testing_support::SoftHsmSigner;

namespace plugin_test {
namespace {

const std::string kData = "signed through the plug-in";

struct DigestCase {
  const char* name;     // as Vyr_SetSignHash takes it
  const char* openssl;  // as openssl dgst takes it
};
constexpr DigestCase kDigests[] = {
    {"MD5", "md5"}, {"SHA1", "sha1"}, {"SHA256", "sha256"}, {"SHA384", "sha384"}, {"SHA512", "sha512"},
};

TEST_F(PluginCall, CspSignaturesAreOpensslsForEveryDigest) {
  const auto pki = addStoreCert("6C01", "/C=CN/O=Velmo/CN=Plugin signer", "plug");
  pki.writeFiles(root_.path(), "signer");
  testing_support::writeFile(root_ / "data.bin", kData);
  for (const auto& d : kDigests) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(0, number(u"Vyr_SetSignHash", {str(d.name)}) > 0 ? 0 : 1);
    ASSERT_EQ(0, number(u"Vyr_Sign", {str(kData)}));
    const std::string expected = runOk("openssl dgst -" + std::string(d.openssl) + " -sign " + path("signer.key.pem") +
                                       " " + path("data.bin") + " | base64 -w0");
    EXPECT_EQ(expected, text(u"Vyr_GetSignData").value_or("none"));
    EXPECT_EQ(pki.base64(), text(u"Vyr_GetSignCert").value_or("none"));
    EXPECT_EQ(0, lastError());
    // The verifier takes OpenSSL's signature and refuses it over other data.
    EXPECT_EQ(0, number(u"Vyr_Verify", {str(kData), str(pki.base64()), str(expected)}));
    EXPECT_GT(0, number(u"Vyr_Verify", {str(kData + "!"), str(pki.base64()), str(expected)}));
  }
  EXPECT_TRUE(host_->shown.empty()) << "one certificate: no chooser";
}

TEST_F(PluginCall, Pkcs7SignaturesVerifyWithOpensslCms) {
  const auto pki = addStoreCert("6C02", "/CN=P7 signer", "p7");
  testing_support::writeFile(root_ / "data.bin", kData);
  for (const LONG isDetached : {0, 5}) {
    SCOPED_TRACE(isDetached);
    ASSERT_EQ(0, number(u"Vyr_P7_Sign", {str(kData), num(isDetached)}));
    const std::string p7 = text(u"Vyr_GetSignData").value_or("");
    writeBytes("p7.der", fromBase64(p7));
    runOk("openssl cms -verify -binary -noverify -inform DER -in " + path("p7.der") +
          (isDetached ? " -content " + path("data.bin") : std::string()) + " -out " + path("out.bin"));
    EXPECT_EQ(kData, testing_support::readFile(root_ / "out.bin"));
    EXPECT_EQ(0, number(u"Vyr_P7_Verify", {str(kData), str(p7), num(isDetached)}));
    EXPECT_GT(0, number(u"Vyr_P7_Verify", {str(kData + "!"), str(p7), num(isDetached)}));
    EXPECT_EQ(pki.base64(), text(u"Vyr_P7_GetCert", {str(p7)}).value_or(""));
    if (isDetached) {
      EXPECT_EQ(std::nullopt, text(u"Vyr_P7_GetOriData", {str(p7)}));
      EXPECT_EQ(0, lastError());
    } else {
      EXPECT_EQ(kData, text(u"Vyr_P7_GetOriData", {str(p7)}).value_or(""));
      EXPECT_EQ(base64Of({kData.begin(), kData.end()}), text(u"Vyr_P7_GetB64OriData", {str(p7)}).value_or(""));
    }
  }
  // OpenSSL's own SignedData verifies too.
  pki.writeFiles(root_.path(), "signer");
  runOk("openssl cms -sign -binary -nodetach -outform DER -in " + path("data.bin") + " -signer " +
        path("signer.pem") + " -inkey " + path("signer.key.pem") + " -out " + path("ossl.der"));
  const std::string der = testing_support::readFile(root_ / "ossl.der");
  const std::string ossl = base64Of({der.begin(), der.end()});
  EXPECT_EQ(0, number(u"Vyr_P7_Verify", {str(kData), str(ossl), num(0)}));
}

// An earlier control read a page's text up to its first U+0000, so "ab\0cd", "ab\0zz" and
// "ab" gave one signature and one digest. Text without a zero is signed as before.
TEST_F(PluginCall, TextHoldingZeroCharactersIsSignedAndHashedWhole) {
  const auto pki = addStoreCert("6C03", "/CN=Whole text", "whole");
  pki.writeFiles(root_.path(), "signer");
  for (const std::string& data : {std::string("ab\0cd", 5), std::string("ab\0zz", 5),
                                 std::string("\0\xE4\xB8\xAD\0", 5), kData}) {
    SCOPED_TRACE(testing::PrintToString(data));
    testing_support::writeFile(root_ / "data.bin", data);
    ASSERT_EQ(0, number(u"Vyr_Sign", {str(data)}));
    const std::string signature = text(u"Vyr_GetSignData").value_or("");
    EXPECT_EQ(runOk("openssl dgst -sha1 -sign " + path("signer.key.pem") + " " + path("data.bin") + " | base64 -w0"),
              signature);
    EXPECT_EQ(0, number(u"Vyr_Verify", {str(data), str(pki.base64()), str(signature)}));
    if (const size_t zero = data.find('\0'); zero != std::string::npos && zero > 0)
      EXPECT_GT(0, number(u"Vyr_Verify", {str(data.substr(0, zero)), str(pki.base64()), str(signature)}));

    ASSERT_EQ(0, number(u"Vyr_P7_Sign", {str(data), num(1)}));
    const std::string p7 = text(u"Vyr_GetSignData").value_or("");
    writeBytes("p7.der", fromBase64(p7));
    runOk("openssl cms -verify -binary -noverify -inform DER -in " + path("p7.der") + " -content " +
          path("data.bin") + " -out /dev/null");
    EXPECT_EQ(0, number(u"Vyr_P7_Verify", {str(data), str(p7), num(1)}));

    EXPECT_EQ(runOk("openssl dgst -sha1 -binary " + path("data.bin") + " | base64 -w0"),
              text(u"Vyr_CreateHashData", {str(data)}).value_or(""));
  }
}

TEST_F(PluginCall, DigestsAndFieldsAgreeWithOpenssl) {
  const auto pki = addStoreCert("6C0FFE", "/C=CN/O=Velmo/CN=Fields", "fields");
  pki.writeFiles(root_.path(), "cert");
  testing_support::writeFile(root_ / "data.bin", kData);
  for (const auto& [index, openssl] : std::vector<std::pair<LONG, std::string>>{{0, "sha1"}, {1, "sha256"}, {2, "md5"},
                                                                                 {3, "sha384"}, {4, "sha512"}}) {
    SCOPED_TRACE(openssl);
    ASSERT_EQ(0, number(u"Vyr_SetAlgType", {num(index)}));
    const std::string expected = runOk("openssl dgst -" + openssl + " -binary " + path("data.bin") + " | base64 -w0");
    EXPECT_EQ(expected, text(u"Vyr_CreateHashData", {str(kData)}).value_or(""));
    EXPECT_EQ(expected, text(u"Vyr_CreatHash", {str(path("data.bin"))}).value_or(""));
  }
  EXPECT_EQ(PTQ_ACX_ERR_HASH_ALG, number(u"Vyr_SetAlgType", {num(6)}));
  EXPECT_EQ(0, lastError()) << "a refused index leaves the last error";
  EXPECT_EQ(runOk("openssl dgst -sha384 -binary " + path("data.bin") + " | base64 -w0"),
            text(u"Vyr_CreatHashEx", {str(path("data.bin")), str("sha384")}).value_or(""));

  EXPECT_EQ(runOk("openssl x509 -in " + path("cert.pem") + " -noout -serial | cut -d= -f2 | tr -d '\\n'"),
            text(u"Vyr_GetSerialNumber", {str(pki.base64())}).value_or(""));
  EXPECT_EQ("C=CN, O=Velmo, CN=Fields", text(u"Vyr_GetCertSubject", {str(pki.base64())}).value_or(""));
  EXPECT_EQ("Velmo", text(u"Vyr_GetCertSubjectInfo", {str(pki.base64()), str("O")}).value_or(""));
  EXPECT_EQ(std::nullopt, text(u"Vyr_GetCertSubjectInfo", {str(pki.base64()), str("OU")}));
  EXPECT_EQ(-PTQ_ACX_ERR_SUBJECT_RDN, lastError());
}

// The control answers the text itself: a subject or a serial that its buffer holds comes
// back whole, also where the server's Base64 of it would not fit its field.
TEST_F(PluginCall, LongestSubjectAndSerialComeBackWhole) {
  for (const size_t length : {766, 1023}) {
    SCOPED_TRACE("a DN of " + std::to_string(length) + " characters");
    testing_support::CertSpec spec;
    spec.subject = "/title=" + std::string(length - 2, 't');
    const auto der = testing_support::makeCert(testing_support::KeyKind::Rsa, spec).der();
    EXPECT_EQ("T=" + std::string(length - 2, 't'), text(u"Vyr_GetCertSubject", {str(base64Of(der))}).value_or(""));
  }
  for (const size_t bytes : {95, 127}) {
    SCOPED_TRACE("a serial of " + std::to_string(bytes) + " bytes");
    testing_support::CertSpec spec;
    spec.serialHex = std::string(2 * bytes, '1');
    const auto der = testing_support::makeCert(testing_support::KeyKind::Rsa, spec).der();
    EXPECT_EQ(spec.serialHex, text(u"Vyr_GetSerialNumber", {str(base64Of(der))}).value_or(""));
  }
}

TEST_F(PluginCall, SoftHsmSignatureIsByteIdenticalToOpenssl) {
  const SoftHsmSigner signer(root_.path(), "6B11", "/CN=HSM signer");
  testing_support::writeFile(root_ / "data.bin", kData);
  host_->handler = [](platform::DialogModel& model) { return typePin(model, testing_support::kTokenUserPin); };
  ASSERT_EQ(0, number(u"Vyr_Sign", {str(kData)}));
  EXPECT_EQ(runOk("openssl dgst -sha1 -sign " + path("signer.key.pem") + " " + path("data.bin") + " | base64 -w0"),
            text(u"Vyr_GetSignData").value_or("none"));
  EXPECT_EQ(std::vector<std::string>{"CPwdDlg 105"}, host_->shown);
}

class PluginSkf : public PluginCall {
 protected:
  void SetUp() override {
    PluginCall::SetUp();
    testing_support::CertSpec spec;
    spec.serialHex = "7D01";
    spec.subject = "/CN=SKF RSA";
    rsa_ = testing_support::makeCert(testing_support::KeyKind::Rsa, spec);
    spec.serialHex = "7D02";
    spec.subject = "/CN=SKF SM2";
    sm2_ = testing_support::makeCert(testing_support::KeyKind::Sm2, spec);
    rsa_.writeFiles(root_.path(), "rsa");
    sm2_.writeFiles(root_.path(), "sm2");
    testing_support::writeFile(root_ / "data.bin", kData);
    const std::string config = "[device dev1]\n[application dev1/app]\npin = 123456\nretries = 6\n"
                               "[container dev1/app/rsa]\ntype = 1\nsign_cert = " + path("rsa.pem") +
                               "\nsign_key = " + path("rsa.key.pem") + "\n[container dev1/app/sm2]\ntype = 2\nsign_cert = " +
                               path("sm2.der") + "\nsign_key = " + path("sm2.key.pem") + "\n";
    testing_support::writeFile(root_ / "token.conf", config);
    skfConfig_.set(path("token.conf"));
    testing_support::setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\SKF\\Provider\\soft", "SKFImagePath",
                                     VELMO_SOFT_SKF);
  }
  // The last signature, judged by OpenSSL over data.bin.
  void verifySm2Signature() {
    std::vector<uint8_t> signature = fromBase64(text(u"Vyr_GetSignData").value_or(""));
    if (signature.size() == 64) signature = testing_support::sm2SignatureDer(signature.data());
    writeBytes("sm2.sig", signature);
    runOk("openssl pkeyutl -verify -pubin -inkey " + path("sm2.pub.pem") +
          " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + path("data.bin") + " -sigfile " +
          path("sm2.sig"));
  }
  testing_support::PkiCert rsa_, sm2_;
  testing_support::ScopedEnv skfConfig_{"VELMO_SOFT_SKF_CONFIG", std::nullopt};
};

TEST_F(PluginSkf, Sm2SignatureVerifiesWithOpenssl) {
  host_->handler = [](platform::DialogModel& model) { return typePin(model, "123456"); };
  ASSERT_EQ(0, number(u"Vyr_SM2_Sign", {str(kData)}));
  EXPECT_EQ(sm2_.base64(), text(u"Vyr_GetSignCert").value_or(""));
  verifySm2Signature();
  EXPECT_EQ(std::vector<std::string>{"CPwdDlg 105"}, host_->shown);
}

// A page script may call the control again while its PIN dialog is open. The nested reset
// used to free the selected record that the outer signature was still using, and a nested
// signature ran on it as well.
TEST_F(PluginSkf, CallsFromUnderThePinDialogFreeNothingAndSignNothing) {
  auto second = newControl();
  int depth = 0;
  std::vector<LONG> nested;
  host_->handler = [&](platform::DialogModel& model) {
    if (++depth == 1) {
      nested.push_back(call(u"Vyr_Clean").number());
      nested.push_back(call(*second, u"Vyr_SM2_Sign", {str("other data")}).number());
      nested.push_back(call(*second, u"Vyr_SelectCertBySn", {str("7D02")}).number());
    }
    const INT_PTR answer = typePin(model, "123456");
    --depth;
    return answer;
  };
  ASSERT_EQ(0, number(u"Vyr_SM2_Sign", {str(kData)}));
  EXPECT_EQ((std::vector<LONG>{0, PTQ_ERR_NESTED_CALL, PTQ_ERR_NESTED_CALL}), nested);
  verifySm2Signature();
  EXPECT_EQ(sm2_.base64(), text(u"Vyr_GetSignCert").value_or(""));
  EXPECT_EQ(std::vector<std::string>{"CPwdDlg 105"}, host_->shown) << "the nested signature showed no dialog";
}

struct PinEnding {
  const char* why;
  int wrongPins;  // typed before the dialog is closed
  LONG result;
};

// Only a PIN dialog cancelled while it asked for a PIN is the user's choice (0, nothing
// signed); closing the locked text that follows the last try answers the token's lock. The
// rows run in order on one token of six tries.
const PinEnding kPinEndings[] = {
    {"cancelled at the first showing", 0, 0},
    {"cancelled with tries left", 2, 0},
    {"locked text closed after the token's last four tries", 4, VUTIL_ERR_SKF_PIN_LOCKED},
};

TEST_F(PluginSkf, ClosingTheLockedTextIsNoCancel) {
  for (const auto& c : kPinEndings) {
    SCOPED_TRACE(c.why);
    int shown = 0;
    host_->handler = [&](platform::DialogModel& model) -> INT_PTR {
      return ++shown <= c.wrongPins ? typePin(model, "000000") : IDCANCEL;
    };
    EXPECT_EQ(c.result, number(u"Vyr_SM2_Sign", {str(kData)}));
    EXPECT_EQ(-c.result, lastError());
    EXPECT_EQ(std::nullopt, text(u"Vyr_GetSignData"));
    EXPECT_EQ(c.wrongPins + 1, shown);
  }
}

TEST_F(PluginCall, TwoControlsShareOneSelection) {
  addStoreCert("6C11", "/CN=First", "first");
  const auto second = addStoreCert("6C12", "/CN=Second", "second");
  auto other = newControl();
  EXPECT_EQ(second.base64(), text(u"Vyr_SelectCertBySn", {str("6c12")}).value_or(""));
  ASSERT_EQ(0, call(*other, u"Vyr_Sign", {str(kData)}).number());
  EXPECT_EQ(second.base64(), call(*other, u"Vyr_GetSignCert").utf8Text());
  EXPECT_EQ(second.base64(), text(u"Vyr_GetSignCert").value_or(""));
  EXPECT_TRUE(host_->shown.empty()) << "the selection made through the first control was used";
  // The signature ended the selection: the next one asks again.
  host_->handler = [](platform::DialogModel& model) { return pickRow(model, 1); };
  EXPECT_EQ(0, number(u"Vyr_Sign", {str(kData)}));
  EXPECT_EQ(std::vector<std::string>{"CCertifySelDlg 104"}, host_->shown) << "the plug-in's chooser, not topmost";
}

// A container whose key file held another certificate's key signed, and the page got a
// signature that the certificate answered beside it does not verify. Such a key is not bound:
// the signature fails with 2009 as the page reads the last error, and nothing is signed.
TEST_F(PluginCall, AKeyThatIsNotTheCertificatesSignsNothing) {
  addStoreCert("6C31", "/CN=Store signer", "mine");
  vwcyt_test::putIntoContainer(vwcyt_test::kAesName, "other", AT_KEYEXCHANGE,
                               testing_support::makeCert(testing_support::KeyKind::Rsa, {}));
  testing_support::CertSpec spec;
  spec.serialHex = "6C32";
  spec.subject = "/CN=Container signer";
  spec.keyUsage = "critical,digitalSignature";
  vwcyt_test::putIntoContainer(vwcyt_test::kSm2Name, "sm2mine", AT_SIGNATURE,
                               testing_support::makeCert(testing_support::KeyKind::Sm2, spec));
  // A key without a certificate, which the container search passes over.
  const auto loose = testing_support::makeCert(testing_support::KeyKind::Sm2, {});
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            platform::capi::writeKeyContainer(platform::unicode::utf8ToUtf16(vwcyt_test::kSm2Name), u"sm2other",
                                              AT_SIGNATURE, vwcyt_test::pkcs8Of(loose.key.get()), {}));
  vwcyt_test::swapKeyFiles(root_.path(), "Microsoft RSA", "mine", "other", AT_KEYEXCHANGE);
  vwcyt_test::swapKeyFiles(root_.path(), vwcyt_test::kSm2Name, "sm2mine", "sm2other", AT_SIGNATURE);
  const struct {
    const char* why;
    std::function<bool()> select;
  } kCases[] = {
      {"a store certificate", [&] { return text(u"Vyr_SelectCertBySn", {str("6C31")}).has_value(); }},
      {"a container's certificate", [&] { return number(u"Vyr_SelectCertByCspProvider", {str("Velmo SM2")}) == 0; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(c.select());
    auto answer = call(u"Vyr_Sign", {str(kData)});
    EXPECT_EQ(VT_I4, answer.type());
    EXPECT_EQ(2009, lastError());
    EXPECT_EQ(std::nullopt, text(u"Vyr_GetSignData"));
    EXPECT_EQ(nullptr, plugin::pluginState().selected);
  }
  EXPECT_TRUE(host_->shown.empty());
}

TEST_F(PluginCall, ForeignPageDrawsNoDialogAndRunsNothing) {
  addStoreCert("6C21", "/CN=One", "one");
  addStoreCert("6C22", "/CN=Two", "two");
  auto foreign = newControl(u"https://evil.example/page.html");
  for (const char16_t* method : {u"Vyr_Sign", u"Vyr_FileSign", u"Vyr_CreatHash", u"Vyr_SelectCertByDn"}) {
    std::vector<testing_com::Variant> args;
    args.push_back(str(method == std::u16string_view(u"Vyr_SelectCertByDn") ? "" : path("data.bin")));
    if (method == std::u16string_view(u"Vyr_SelectCertByDn")) args.push_back(str(""));
    auto answer = call(*foreign, method, std::move(args));
    ASSERT_EQ(VT_I4, answer.type());
    EXPECT_EQ(PTQ_ERR_PAGE_REFUSED, answer.number());
  }
  EXPECT_TRUE(host_->shown.empty());
  EXPECT_EQ(0, lastError());
  EXPECT_EQ(nullptr, plugin::pluginState().selected);
}

}  // namespace
}  // namespace plugin_test
