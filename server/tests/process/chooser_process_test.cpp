// The chooser of the server program: two certificates in the user's MY store, the scripted
// host answering it, the signature checked by openssl.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform_testing/capi.h"
#include "server_process.h"
#include "sign_client.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "support/vwcyt_fixture.h"

using sign_client::Answer;
using sign_client::call;
using sign_client::fromUrlBase64;
using sign_client::urlBase64;
using sign_client::writeBytes;
using testing_support::runOk;

// Two certificates: the chooser lists both, its chosen row signs, and since the signature
// ended the selection the next request asks again.
TEST(TwoCertificates, ChooserRowSigns) {
  testing_support::PlatformRoot root;
  ASSERT_TRUE(platform_testing::registerSoftwareCsps());
  std::vector<testing_support::PkiCert> certs;
  for (const auto& [serial, cn] : {std::pair{"7D01", "Alice"}, std::pair{"7D02", "Bob"}}) {
    testing_support::CertSpec spec;
    spec.serialHex = serial;
    spec.subject = std::string("/C=CN/O=Velmo/CN=") + cn;
    certs.push_back(testing_support::makeCert(testing_support::KeyKind::Rsa, spec));
    vwcyt_test::putIntoContainer(vwcyt_test::kAesName, cn, AT_KEYEXCHANGE, certs.back());
    vwcyt_test::putIntoStore("MY", certs.back(), vwcyt_test::kAesName, cn);
  }
  const sign_client::DialogScript script(root, "select 1\nok\ncancel\n");
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();
  const std::vector<std::pair<std::string, std::string>> request = {
      {"method", "Vyr_Sign"}, {"algType", "ALL"}, {"oriData", urlBase64("chosen")}};

  Answer a = call(root, server, request);
  ASSERT_EQ("0", a["err"]);
  const std::vector<std::string> trace = script.traceLines();
  ASSERT_FALSE(trace.empty());
  // The rows in the chooser's order: name, issuer, algorithm.
  const std::string& first = trace.front();
  const size_t alice = first.find(R"(["Alice","Alice","RSA"])");
  const size_t bob = first.find(R"(["Bob","Bob","RSA"])");
  ASSERT_NE(std::string::npos, alice) << first;
  ASSERT_NE(std::string::npos, bob) << first;
  const testing_support::PkiCert& chosen = alice < bob ? certs[1] : certs[0];
  EXPECT_EQ(chosen.der(), fromUrlBase64(a["signCert"]));
  chosen.writeFiles(root.path(), "chosen");
  testing_support::writeFile(root / "data.bin", "chosen");
  writeBytes(root / "raw.sig", fromUrlBase64(a["signData"]));
  runOk("openssl dgst -sha1 -verify " + (root / "chosen.pub.pem").string() + " -signature " +
        (root / "raw.sig").string() + " " + (root / "data.bin").string());

  EXPECT_EQ((Answer{{"err", "-1005"}}), call(root, server, request)) << "the chooser again, cancelled";
  const std::vector<std::string> after = script.traceLines();
  size_t choosers = 0;
  for (const std::string& line : after) choosers += line.find(R"({"dialog":"CCertifySelDlg","result")") == 0;
  EXPECT_EQ(2u, choosers);
  server.stop();
}
