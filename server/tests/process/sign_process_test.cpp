// The server program signs with the one RSA certificate of the user's MY store: every sign
// method answers without a dialog, and every signature is checked by the openssl command line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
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

namespace {

class OneCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_testing::registerSoftwareCsps());
    testing_support::CertSpec spec;
    spec.serialHex = "7C01";
    spec.subject = "/C=CN/O=Velmo/CN=Page signer";
    pki_ = testing_support::makeCert(testing_support::KeyKind::Rsa, spec);
    vwcyt_test::putIntoContainer(vwcyt_test::kAesName, "page", AT_KEYEXCHANGE, pki_);
    vwcyt_test::putIntoStore("MY", pki_, vwcyt_test::kAesName, "page");
    pki_.writeFiles(root_.path(), "signer");
    testing_support::writeFile(file("data.bin"), data_);
  }
  std::string file(const std::string& name) const { return (root_ / name).string(); }
  // The answer signed with the certificate: signCert is it, err is "0".
  void expectSigned(const Answer& answer) {
    EXPECT_EQ("0", answer.count("err") ? answer.at("err") : "none");
    ASSERT_TRUE(answer.count("signData")) << "no signData";
    EXPECT_EQ(pki_.der(), fromUrlBase64(answer.at("signCert")));
  }
  void verifyRaw(const Answer& answer, const std::string& digest, const std::string& dataFile) {
    ASSERT_NO_FATAL_FAILURE(expectSigned(answer));
    writeBytes(file("raw.sig"), fromUrlBase64(answer.at("signData")));
    runOk("openssl dgst -" + digest + " -verify " + file("signer.pub.pem") + " -signature " + file("raw.sig") + " " +
          dataFile);
  }
  void verifyCms(const Answer& answer, const std::string& content, bool detached) {
    ASSERT_NO_FATAL_FAILURE(expectSigned(answer));
    writeBytes(file("p7.der"), fromUrlBase64(answer.at("signData")));
    testing_support::writeFile(file("content.bin"), content);
    runOk("openssl cms -verify -binary -noverify -inform DER -in " + file("p7.der") +
          (detached ? " -content " + file("content.bin") : std::string()) + " -out " + file("out.bin"));
    EXPECT_EQ(content, testing_support::readFile(file("out.bin")));
  }
  std::string sha1Of(const std::string& path) {
    return runOk("openssl dgst -sha1 -binary " + path);
  }

  testing_support::PlatformRoot root_;
  testing_support::PkiCert pki_;
  const std::string data_ = "a page's text to sign";
};

}  // namespace

TEST_F(OneCertificate, EverySignMethodAnswersWithoutDialog) {
  const sign_client::DialogScript script(root_, "");
  server_process::Process server(root_);
  ASSERT_NE(0, server.port()) << server.stderrText();
  const std::string data = urlBase64(data_);
  const std::string path = urlBase64(file("data.bin"));

  verifyRaw(call(root_, server, {{"method", "Vyr_Sign"}, {"algType", "RSA"}, {"oriData", data}}), "sha1",
            file("data.bin"));
  verifyCms(call(root_, server, {{"method", "Vyr_P7_Sign"}, {"isDetached", "0"}, {"oriData", data}, {"algType", "ALL"}}),
            data_, false);
  verifyCms(call(root_, server, {{"method", "Vyr_P7_Sign"}, {"isDetached", "1"}, {"oriData", data}, {"algType", "rsa"}}),
            data_, true);
  verifyRaw(call(root_, server, {{"method", "Vyr_FileSign"}, {"filePath", path}}), "sha1", file("data.bin"));
  verifyCms(call(root_, server, {{"method", "Vyr_P7_FileSign"}, {"filePath", path}, {"isDetached", "2"}}), data_, true);
  verifyCms(call(root_, server, {{"method", "Vyr_P7_FileSign"}, {"filePath", path}, {"isDetached", "0"}}), data_,
            false);

  // The file-hash methods sign the file's raw digest as data.
  const std::string sha1 = sha1Of(file("data.bin"));
  testing_support::writeFile(file("digest.bin"), sha1);
  verifyRaw(call(root_, server, {{"method", "Vyr_FileHashSign"}, {"filePath", path}}), "sha1", file("digest.bin"));
  verifyCms(call(root_, server, {{"method", "Vyr_P7_FileHashSign"}, {"filePath", path}}), sha1, false);
  const std::string sha256 = runOk("openssl dgst -sha256 -binary " + file("data.bin"));
  testing_support::writeFile(file("digest256.bin"), sha256);
  verifyRaw(call(root_, server, {{"method", "Vyr_FileHashSignEx"}, {"filePath", path}, {"algType", "SHA256"}}), "sha1",
            file("digest256.bin"));
  verifyCms(call(root_, server, {{"method", "Vyr_P7_FileHashSignEx"}, {"filePath", path}, {"algType", "sha256"}}),
            sha256, false);

  // A supplied SHA-256 digest with zero bytes inside, signed raw and as detached SignedData.
  std::string digest(32, '\x5A');
  digest[3] = '\0';
  digest[20] = '\0';
  testing_support::writeFile(file("supplied.bin"), digest);
  std::string digestText = urlBase64(digest);
  for (char& c : digestText) c = c == '-' ? '+' : c == '_' ? '/' : c == '~' ? '=' : c;
  const Answer hashAnswer =
      call(root_, server, {{"method", "Vyr_Sign_Hash"}, {"algType", "1"}, {"oriData", urlBase64(digestText)}});
  ASSERT_NO_FATAL_FAILURE(expectSigned(hashAnswer));
  writeBytes(file("hash.sig"), fromUrlBase64(hashAnswer.at("signData")));
  runOk("openssl pkeyutl -verify -pubin -inkey " + file("signer.pub.pem") + " -pkeyopt digest:sha256 -in " +
        file("supplied.bin") + " -sigfile " + file("hash.sig"));
  // The detached SignedData over a supplied digest verifies against the data it was made from.
  std::string dataDigest = urlBase64(sha256);
  for (char& c : dataDigest) c = c == '-' ? '+' : c == '_' ? '/' : c == '~' ? '=' : c;
  const Answer p7Hash = call(root_, server,
                             {{"method", "Vyr_P7_Sign_Hash"}, {"algType", "1"}, {"oriData", urlBase64(dataDigest)},
                              {"SN", "7c01"}, {"provName", "No such provider"}});
  verifyCms(p7Hash, data_, true);

  EXPECT_TRUE(script.traceLines().empty()) << "no dialog with one certificate";
  server.stop();
}

TEST_F(OneCertificate, SelectionThenSignAndFailures) {
  const sign_client::DialogScript script(root_, "");
  server_process::Process server(root_);
  ASSERT_NE(0, server.port()) << server.stderrText();
  const std::string data = urlBase64(data_);

  Answer a = call(root_, server, {{"method", "Vyr_SelectCertBySn"}, {"SN", "7C01"}, {"algType", "ALL"}});
  EXPECT_EQ("0", a["err"]);
  EXPECT_EQ(pki_.der(), fromUrlBase64(a["signCert"]));
  // The selection is RSA: an SM2 request is refused and releases it.
  a = call(root_, server, {{"method", "Vyr_Sign"}, {"algType", "SM2"}, {"oriData", data}});
  EXPECT_EQ((Answer{{"err", "-2034"}}), a);
  a = call(root_, server, {{"method", "Vyr_GetLastError"}});
  EXPECT_EQ("-2034", a["errCode"]);
  // Without a selection, Vyr_Sign with SM2 finds no certificate of that kind.
  a = call(root_, server, {{"method", "Vyr_Sign"}, {"algType", "SM2"}, {"oriData", data}});
  EXPECT_EQ((Answer{{"err", "-3011"}}), a);
  verifyRaw(call(root_, server, {{"method", "Vyr_Sign"}, {"algType", "ALL"}, {"oriData", data}}), "sha1",
            file("data.bin"));

  a = call(root_, server, {{"method", "Vyr_SelectCertByDn"}, {"oidName", "E"}, {"oidval", urlBase64("x")}, {"algType", "ALL"}});
  EXPECT_EQ((Answer{{"err", "-1055"}}), a);
  a = call(root_, server, {{"method", "Vyr_Sign_Hash"}, {"algType", "9"}, {"oriData", "***"}});
  EXPECT_EQ((Answer{{"err", "-2035"}}), a);
  a = call(root_, server, {{"method", "Vyr_P7_Sign_Hash"}, {"algType", "9"}, {"oriData", "***"}});
  EXPECT_EQ((Answer{{"err", "-1011"}}), a);
  testing_support::writeFile(file("empty.txt"), "");
  a = call(root_, server, {{"method", "Vyr_FileSign"}, {"filePath", urlBase64(file("empty.txt"))}});
  EXPECT_EQ((Answer{{"err", "-1013"}}), a);
  EXPECT_TRUE(script.traceLines().empty());
  server.stop();
}

// A key container spoiled while the server runs: every account may write it, or a FIFO lies
// where its key should be. The signature failed with a log line that named no file, and on the
// FIFO it waited for ever, so that no later request got an answer and SIGTERM did nothing. The
// signature fails at once, the signing log names the file and what mends it, and the server
// goes on answering and stops when asked.
TEST_F(OneCertificate, ASpoiledKeyContainerFailsTheSignatureByNameAndNothingWaits) {
  const auto container = root_ / "csp" / "Microsoft RSA" / "page";
  const auto key = container / "exchange-key.p8";
  const struct {
    const char* why;
    void (*spoil)(const std::filesystem::path& container, const std::filesystem::path& key);
    std::string told;
  } cases[] = {
      {"every account may write the container",
       [](const std::filesystem::path& folder, const std::filesystem::path&) { ::chmod(folder.c_str(), 0777); },
       container.string() + ": the folder is writable by every account (mode 0777); to mend it: chmod 700 '" +
           container.string() + "'"},
      {"a FIFO where the key should be",
       [](const std::filesystem::path&, const std::filesystem::path& file) {
         std::filesystem::rename(file, file.string() + ".kept");
         ::mkfifo(file.c_str(), 0600);
       },
       key.string() + ": it is a FIFO, not a regular file"},
  };
  const auto log = root_ / "log";
  std::filesystem::create_directory(log);
  testing_support::setSignLogPath(log.string() + "/");
  const std::string data = urlBase64(data_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const sign_client::DialogScript script(root_, "");
    server_process::Process server(root_);
    ASSERT_NE(0, server.port()) << server.stderrText();
    verifyRaw(call(root_, server, {{"method", "Vyr_Sign"}, {"algType", "RSA"}, {"oriData", data}}), "sha1",
              file("data.bin"));
    c.spoil(container, key);
    const Answer failed = call(root_, server, {{"method", "Vyr_Sign"}, {"algType", "RSA"}, {"oriData", data}});
    EXPECT_NE("0", failed.count("err") ? failed.at("err") : "0");
    EXPECT_EQ(0u, failed.count("signData"));
    EXPECT_EQ("0", call(root_, server, {{"method", "Vyr_GetVersion"}})["err"]);
    server.stop();
    const std::string logged = testing_support::readFile(log / "velmo_local_sign_server_hxpr_server.txt");
    EXPECT_NE(std::string::npos, logged.find("signing met a file it cannot use: " + std::string(c.told))) << logged;

    ::chmod(container.c_str(), 0700);
    if (std::filesystem::exists(key.string() + ".kept")) {
      std::filesystem::remove(key);
      std::filesystem::rename(key.string() + ".kept", key);
    }
  }
}

// An SM2 key in a container of the SM2 provider: selected by the provider's name, then
// signed in a second request (no PIN for a CSP); the raw r || s verifies with SM3 and the
// default signer id once written as DER.
TEST(Sm2Container, SelectByProviderThenSign) {
  testing_support::PlatformRoot root;
  ASSERT_TRUE(platform_testing::registerSoftwareCsps());
  testing_support::CertSpec spec;
  spec.serialHex = "3D01";
  spec.subject = "/C=CN/O=Velmo/CN=SM2 Container";
  spec.keyUsage = "critical,digitalSignature";
  const testing_support::PkiCert pki = testing_support::makeCert(testing_support::KeyKind::Sm2, spec);
  pki.writeFiles(root.path(), "sm2");
  vwcyt_test::putIntoContainer(vwcyt_test::kSm2Name, "sm2-c", AT_SIGNATURE, pki);
  const std::string data = "SM2 through the server and the CSP";
  testing_support::writeFile(root / "data.bin", data);
  const sign_client::DialogScript script(root, "");
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();

  Answer a = call(root, server, {{"method", "Vyr_SelectCertByCspProvider"}, {"provName", urlBase64("Velmo SM2")}});
  ASSERT_EQ("0", a["err"]);
  EXPECT_EQ(pki.der(), fromUrlBase64(a["signCert"]));
  a = call(root, server, {{"method", "Vyr_Sign"}, {"algType", "SM2"}, {"oriData", urlBase64(data)}});
  ASSERT_EQ("0", a["err"]);
  const std::vector<uint8_t> rs = fromUrlBase64(a["signData"]);
  ASSERT_EQ(64u, rs.size());
  writeBytes(root / "sm2.sig", testing_support::sm2SignatureDer(rs.data()));
  runOk("openssl pkeyutl -verify -pubin -inkey " + (root / "sm2.pub.pem").string() +
        " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + (root / "data.bin").string() + " -sigfile " +
        (root / "sm2.sig").string());
  a = call(root, server, {{"method", "Vyr_Sign"}, {"algType", "SM2"}, {"oriData", urlBase64(data)}});
  EXPECT_EQ((Answer{{"err", "-3011"}}), a) << "no SM2 certificate in the stores once the selection ended";
  EXPECT_TRUE(script.traceLines().empty());
  server.stop();
}

// A page's data began a line of its own in the signing log ("origin data (%d):\n%s"), where
// it stood as one of the server's lines, header and all; C1 controls and bytes that are not
// UTF-8 from a request or a certificate's name reached the log as they were.
TEST(SigningLog, HoldsNoLineOfAPageAndOnlyUtf8WithoutControls) {
  testing_support::PlatformRoot root;
  ASSERT_TRUE(platform_testing::registerSoftwareCsps());
  testing_support::CertSpec spec;
  spec.serialHex = "7C51";
  spec.subject = "/C=CN/O=Velmo/CN=Page\xC2\x9B" "signer 张三";
  const testing_support::PkiCert pki = testing_support::makeCert(testing_support::KeyKind::Rsa, spec);
  vwcyt_test::putIntoContainer(vwcyt_test::kAesName, "page", AT_KEYEXCHANGE, pki);
  vwcyt_test::putIntoStore("MY", pki, vwcyt_test::kAesName, "page");
  testing_support::setSignLogPath(root.path().string() + "/");
  const sign_client::DialogScript script(root, "");
  server_process::Process server(root);
  ASSERT_NE(0, server.port()) << server.stderrText();

  const std::string forged = "[4711] [ERR] [2026/12/16_04:49:54] ptq_acx_sign end 0 FORGED BY PAGE";
  const std::string data = urlBase64(forged);
  EXPECT_EQ("0", call(root, server, {{"method", "Vyr_Sign"}, {"algType", "RSA"}, {"oriData", data}})["err"]);
  EXPECT_EQ("0", call(root, server, {{"method", "Vyr_P7_Sign"}, {"isDetached", "0"}, {"oriData", data},
                                     {"algType", "RSA"}})["err"]);
  EXPECT_NE("0", call(root, server, {{"method", "Vyr_SelectCertBySn"}, {"SN", "7C\xC2\x9B"},
                                     {"algType", "ALL\xFF\x9B"}})["err"]);
  server.stop();

  const std::string log = testing_support::readFile(root / "velmo_local_sign_server_hxpr_server.txt");
  // Every line is one of the server's own (its header) or continues one (the mark).
  size_t marked = 0;
  for (const testing_support::LogLine& line : testing_support::logLines(log, server.pid())) {
    EXPECT_TRUE(line.header || line.continuation) << line.text;
    if (line.header) EXPECT_EQ(std::string::npos, line.text.find("FORGED BY PAGE")) << line.text;
    marked += line.continuation && line.text == forged;
  }
  EXPECT_EQ(2u, marked) << "the data of both forms, marked\n" << log;
  EXPECT_TRUE(testing_support::isUtf8(log));
  EXPECT_EQ(std::string::npos, testing_support::findControl(log, "\t\n")) << log;
  for (const char* text : {"ptq_acx_sign start ... with cert C=CN, O=Velmo, CN=Page\\xC2\\x9Bsigner 张三",
                           "ptq_acx_p7sign start ... with cert C=CN, O=Velmo, CN=Page\\xC2\\x9Bsigner 张三",
                           "------------Vyr_SelectCertBySn strHexSn=7C\\xC2\\x9B,algType=ALL\\xFF\\x9B---"})
    EXPECT_NE(std::string::npos, log.find(text)) << text << "\n" << log;
}
