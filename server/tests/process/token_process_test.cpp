// The server program signs with token certificates: SoftHSM2 over PKCS#11 and the software
// SKF token, the PIN asked in the scripted PIN dialog, signatures checked by openssl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/unicode.h"
#include "server_process.h"
#include "sign_client.h"
#include "support/pkcs11_fixture.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"

using sign_client::Answer;
using sign_client::call;
using sign_client::fromUrlBase64;
using sign_client::urlBase64;
using sign_client::writeBytes;
using testing_support::runOk;
using testing_support::setMachineValue;

namespace {

// Builds a certificate spec with the given hex serial and a subject whose CN is cn; other CertSpec
// fields keep their defaults.
testing_support::CertSpec spec(const std::string& serial, const std::string& cn) {
  testing_support::CertSpec s;
  s.serialHex = serial;
  s.subject = "/C=CN/O=Velmo/CN=" + cn;
  return s;
}

// Counts lines containing fragment, so a line holding it twice still counts once; the trace checks
// below count dialog events this way.
size_t countOf(const std::vector<std::string>& lines, const std::string& fragment) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(fragment) != std::string::npos;
  return n;
}

}  // namespace

// Right PIN signs, a wrong one is refused by the token when it signs, a cancelled dialog
// answers "0" without a signature. The PIN never reaches the trace.
TEST(TokenProcess, SoftHsmPinDialog) {
  testing_support::PlatformRoot root;
  testing_support::SoftHsmStore store;
  store.addToken("velmo");
  const testing_support::PkiCert pki = testing_support::makeCert(testing_support::KeyKind::Rsa, spec("6B01", "HSM"));
  // The key and certificate go into token "velmo" under object id "01"; writeFiles then puts the
  // matching files, signer.pub.pem among them, under the root for openssl.
  store.import("velmo", pki, "01");
  pki.writeFiles(root.path(), "signer");
  setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\softhsm", "P11ImagePath",
                  testing_support::softHsmModule());
  const std::string data = "signed on SoftHSM through the server";
  testing_support::writeFile(root / "data.bin", data);
  const sign_client::DialogScript script(root, std::string("type ") + testing_support::kTokenUserPin +
                                                   "\nok\ntype 000000\nok\ncancel\n");
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  const std::vector<std::pair<std::string, std::string>> request = {
      {"method", "Vyr_Sign"}, {"algType", "RSA"}, {"oriData", urlBase64(data)}};

  Answer a = call(root, server, request);
  ASSERT_EQ("0", a["err"]);
  ASSERT_TRUE(a.count("signData"));
  EXPECT_EQ(pki.der(), fromUrlBase64(a["signCert"]));
  writeBytes(root / "raw.sig", fromUrlBase64(a["signData"]));
  // Verifying with -sha1 means the RSA signature must be over the SHA-1 digest of data.bin.
  runOk("openssl dgst -sha1 -verify " + (root / "signer.pub.pem").string() + " -signature " +
        (root / "raw.sig").string() + " " + (root / "data.bin").string());

  EXPECT_EQ((Answer{{"err", "-1007"}}), call(root, server, request)) << "wrong PIN";
  EXPECT_EQ((Answer{{"signCert", ""}, {"err", "0"}}), call(root, server, request)) << "cancelled";

  const std::vector<std::string> trace = script.traceLines();
  // Three results are traced, one per call; two are result 1 from the ok presses, and the third
  // comes from the cancel.
  EXPECT_EQ(3u, countOf(trace, R"({"dialog":"CPwdDlg","result")"));
  EXPECT_EQ(2u, countOf(trace, R"({"dialog":"CPwdDlg","result":1})"));
  EXPECT_EQ(0u, countOf(trace, "CCertifySelDlg"));
  EXPECT_EQ(0u, countOf(trace, testing_support::kTokenUserPin)) << "the PIN is never traced";
  server.stop();
}

// A refused PIN shows the tries left; the SM2 signature verifies with SM3 and the default id;
// a digest of SHA-1 does not fit the SM2 key (told after the PIN); a locked token shows only
// the locked text, and closing it answers the token's lock, not a cancel's "0".
TEST(TokenProcess, SoftSkfSm2PinRetries) {
  testing_support::PlatformRoot root;
  const testing_support::PkiCert sm2 = testing_support::makeCert(testing_support::KeyKind::Sm2, spec("7C02", "SKF SM2"));
  sm2.writeFiles(root.path(), "sm2");
  const std::string data = "signed on the SKF token through the server";
  testing_support::writeFile(root / "data.bin", data);
  testing_support::writeFile(root / "token.conf",
                             "[device dev1]\n[application dev1/app]\npin = 123456\nretries = 6\n"
                             "[container dev1/app/sm2]\ntype = 2\nsign_cert = " + (root / "sm2.der").string() +
                                 "\nsign_key = " + (root / "sm2.key.pem").string() + "\n");
  const testing_support::ScopedEnv config("VELMO_SOFT_SKF_CONFIG", (root / "token.conf").string());
  setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\SKF\\Provider\\soft", "SKFImagePath", VELMO_SOFT_SKF);
  // Answers in order: the wrong 654321 and then 123456 for the first sign, 123456 for the hash
  // call, which fails after the PIN, then six wrong PINs and esc in the last call.
  std::string lines = "type 654321\nok\ntype 123456\nok\n" "type 123456\nok\n";
  for (int i = 0; i < 6; ++i) lines += "type 000000\nok\n";
  lines += "esc\n";
  const sign_client::DialogScript script(root, lines);
  const testing_support::ScopedEnv english("LC_ALL", std::string("C.UTF-8"));
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();

  Answer a = call(root, server, {{"method", "Vyr_Sign"}, {"algType", "SM2"}, {"oriData", urlBase64(data)}});
  ASSERT_EQ("0", a["err"]);
  ASSERT_TRUE(a.count("signData"));
  EXPECT_EQ(sm2.der(), fromUrlBase64(a["signCert"]));
  std::vector<uint8_t> signature = fromUrlBase64(a["signData"]);
  // A 64-byte answer is raw r||s, 32 bytes each, and is rewrapped as DER for openssl; any other
  // size is passed on as it came.
  if (signature.size() == 64) signature = testing_support::sm2SignatureDer(signature.data());  // raw r||s
  writeBytes(root / "sm2.sig", signature);
  runOk("openssl pkeyutl -verify -pubin -inkey " + (root / "sm2.pub.pem").string() +
        " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + (root / "data.bin").string() + " -sigfile " +
        (root / "sm2.sig").string());

  std::string digest(20, '\x11');
  std::string digestText = urlBase64(digest);
  for (char& c : digestText) c = c == '-' ? '+' : c == '_' ? '/' : c == '~' ? '=' : c;
  // The 20-byte digest does not fit the SM2 key, and -3030 is answered only after the PIN has been
  // entered.
  EXPECT_EQ((Answer{{"err", "-3030"}}),
            call(root, server, {{"method", "Vyr_Sign_Hash"}, {"algType", "0"}, {"oriData", urlBase64(digestText)}}));
  // The token is locked by now, so closing its dialog answers the lock error instead of a cancel's
  // "0".
  EXPECT_EQ((Answer{{"err", "-160153"}}),
            call(root, server, {{"method", "Vyr_Sign"}, {"algType", "SM2"}, {"oriData", urlBase64(data)}}))
      << "the locked dialog closed";

  const std::vector<std::string> trace = script.traceLines();
  // Nine ok presses: three in the first two calls and six for the wrong PINs; the single result 2
  // is the esc.
  EXPECT_EQ(9u, countOf(trace, R"({"dialog":"CPwdDlg","result":1})"));
  EXPECT_EQ(1u, countOf(trace, R"({"dialog":"CPwdDlg","result":2})"));
  EXPECT_GE(countOf(trace, R"(remaining attempts times is 5",)"), 1u) << "the tries left after the first refusal";
  EXPECT_GE(countOf(trace, R"(Attempts times has been used up,Device locked!",)"), 1u);
  server.stop();
}
