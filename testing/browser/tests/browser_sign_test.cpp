// Signing from the bank page: one RSA certificate in the current user's MY store, so the
// server signs with it without a chooser (the scripted dialog host traces any dialog); what
// the page received, turned back into DER, must satisfy openssl.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "browser_session.h"
#include "sign_client.h"
#include "support/test_support.h"

namespace {

using browser_check::BrowserSession;
using browser_check::DriveOptions;
using browser_check::kBankHost;
using browser_check::PageView;
using testing_support::readFile;
using testing_support::runOk;
using testing_support::writeFile;

class BrowserSign : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(importSigner());
    ASSERT_NO_FATAL_FAILURE(session_.start());
  }

  std::string file(const std::string& name) const { return session_.path(name); }

  // A self-signed RSA-2048 signer made by openssl, imported with its key into MY.
  void importSigner() {
    runOk("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + file("signer.key") + " -out " + file("signer.pem") +
          " -days 30 -subj '/CN=Browser Signer/O=Velmo Test Bank' -addext keyUsage=critical,digitalSignature,nonRepudiation");
    runOk("openssl x509 -in " + file("signer.pem") + " -outform DER -out " + file("signer.der"));
    runOk("openssl x509 -in " + file("signer.pem") + " -pubkey -noout -out " + file("signer.pub.pem"));
    runOk("openssl pkcs12 -export -inkey " + file("signer.key") + " -in " + file("signer.pem") +
          " -passout pass:signer-pw -out " + file("signer.p12"));
    runOk(std::string(VELMO_CAPI_TOOL) + " register");
    runOk(std::string(VELMO_CAPI_TOOL) + " import --password signer-pw " + file("signer.p12"));
  }

  // Decodes a URL-safe Base64 value of the page into a file.
  std::string decodeToFile(std::string value, const std::string& name) {
    std::replace(value.begin(), value.end(), '-', '+');
    std::replace(value.begin(), value.end(), '_', '/');
    std::replace(value.begin(), value.end(), '~', '=');
    writeFile(file(name + ".b64"), value);
    runOk("openssl base64 -d -A -in " + file(name + ".b64") + " -out " + file(name));
    return file(name);
  }

  // The answer's err, signData and signCert; the text signed goes to text.txt.
  void expectSigned(PageView& view) {
    EXPECT_EQ("0", view["err"]) << view["answer"];
    ASSERT_FALSE(view["signData"].empty()) << view["answer"];
    writeFile(file("text.txt"), view["text"]);
    EXPECT_EQ(readFile(file("signer.der")), readFile(decodeToFile(view["signCert"], "cert.der")))
        << "signCert is the store's only certificate";
  }

  testing_support::PlatformRoot root_;
  const sign_client::DialogScript dialogs_{root_, ""};  // before the server starts
  BrowserSession session_{root_};
};

// The text raw (the server's hash setting starts at SHA-1), its SHA-256 digest (algType 1:
// the signature is over the text) and an attached PKCS#7 that carries the text.
TEST_F(BrowserSign, PageSignsTextHashAndPkcs7) {
  DriveOptions o;
  o.grantedHosts = {kBankHost};
  o.buttons = {"sign", "signHash", "p7sign"};
  auto views = session_.drive(o);
  {
    SCOPED_TRACE("Vyr_Sign");
    ASSERT_NO_FATAL_FAILURE(expectSigned(views["sign"]));
    runOk("openssl dgst -sha1 -verify " + file("signer.pub.pem") + " -signature " +
          decodeToFile(views["sign"]["signData"], "raw.sig") + " " + file("text.txt"));
  }
  {
    SCOPED_TRACE("Vyr_Sign_Hash");
    ASSERT_NO_FATAL_FAILURE(expectSigned(views["signHash"]));
    runOk("openssl dgst -sha256 -verify " + file("signer.pub.pem") + " -signature " +
          decodeToFile(views["signHash"]["signData"], "hash.sig") + " " + file("text.txt"));
  }
  {
    SCOPED_TRACE("Vyr_P7_Sign");
    ASSERT_NO_FATAL_FAILURE(expectSigned(views["p7sign"]));
    runOk("openssl cms -verify -inform DER -binary -noverify -in " +
          decodeToFile(views["p7sign"]["signData"], "p7.der") + " -out " + file("content.out"));
    EXPECT_EQ(views["p7sign"]["text"], readFile(file("content.out")));
  }
  EXPECT_TRUE(dialogs_.traceLines().empty()) << "no dialog for the only certificate";
  session_.server().stop();
}

}  // namespace
