// Signatures made by page scripts on the NPAPI road, judged by OpenSSL's command line.
#include <gtest/gtest.h>

#include <string>

#include "np_page.h"
#include "support/soft_hsm_signer.h"

using testing_support::runOk;
using testing_support::SoftHsmSigner;

namespace plugin_test {
namespace {

const std::string kData = "signed from a page";

// The signature of the last Vyr_Sign in a file, from the page's Base64.
void writeSignature(const std::string& base64, const std::string& file) {
  runOk("printf '%s' '" + base64 + "' | base64 -d > " + file);
}

TEST_F(NpPage, SoftHsmSignatureFromAPageIsOpensslsOwn) {
  const SoftHsmSigner signer(root_.path(), "6B21", "/CN=HSM page signer");
  const auto& pki = signer.pki;
  testing_support::writeFile(root_ / "data.bin", kData);
  testing_support::writeFile(root_ / "dialogs.txt", std::string("type ") + testing_support::kTokenUserPin + "\nok\n");
  const testing_support::ScopedEnv script("VELMO_DIALOG_SCRIPT", path("dialogs.txt"));
  openPage();
  ASSERT_EQ("0", eval("plugin.Vyr_Sign('" + kData + "')"));
  EXPECT_EQ(runOk("openssl dgst -sha1 -sign " + path("signer.key.pem") + " " + path("data.bin") + " | base64 -w0"),
            eval("plugin.Vyr_GetSignData()"));
  EXPECT_EQ(pki.base64(), eval("plugin.Vyr_GetSignCert()"));
}

TEST_F(NpPage, ChineseTextIsSignedAsItsUtf8Bytes) {
  const auto pki = vwcyt_test::addRsaStoreCert("6B22", "/CN=\xE4\xB8\xAD\xE6\x96\x87 signer", "cn");
  pki.writeFiles(root_.path(), "signer");
  testing_support::writeFile(root_ / "text.bin", "\xE4\xB8\xAD\xE6\x96\x87");
  openPage();
  ASSERT_EQ("0", eval("plugin.Vyr_Sign('\xE4\xB8\xAD\xE6\x96\x87')"));
  writeSignature(eval("plugin.Vyr_GetSignData()"), path("text.sig"));
  EXPECT_EQ("Verified OK\n", runOk("openssl dgst -sha1 -verify " + path("signer.pub.pem") + " -signature " +
                                   path("text.sig") + " " + path("text.bin")));
  // The certificate's name reaches the page as the same characters.
  EXPECT_NE(std::string::npos,
            eval("plugin.Vyr_GetCertSubject(plugin.Vyr_GetSignCert())").find("CN=\xE4\xB8\xAD\xE6\x96\x87 signer"));
}

struct WholeTextCase {
  const char* why;
  const char* script;  // the text as a script literal
  std::string bytes;   // its UTF-8 bytes
};

const WholeTextCase kWholeTexts[] = {
    {"a zero character inside", "'ab\\u0000cd'", std::string("ab\0cd", 5)},
    {"another tail after the zero", "'ab\\u0000zz'", std::string("ab\0zz", 5)},
    {"zero characters around Chinese text", "'\\u0000\xE4\xB8\xAD\\u0000'", std::string("\0\xE4\xB8\xAD\0", 5)},
    {"no zero character: today's signature", "'signed from a page'", "signed from a page"},
};

// A page's text is data to the last byte: a zero character inside it neither ends what is
// signed, verified or hashed nor lets two texts share a signature.
TEST_F(NpPage, TextHoldingZeroCharactersIsSignedAndHashedWhole) {
  const auto pki = vwcyt_test::addRsaStoreCert("6B24", "/CN=Whole page text", "whole");
  pki.writeFiles(root_.path(), "signer");
  openPage();
  eval("cert = '" + pki.base64() + "'");
  for (const auto& c : kWholeTexts) {
    SCOPED_TRACE(c.why);
    testing_support::writeFile(root_ / "data.bin", c.bytes);
    ASSERT_EQ("0", eval(std::string("plugin.Vyr_Sign(") + c.script + ")"));
    const std::string signature = eval("signature = plugin.Vyr_GetSignData()");
    // RSA PKCS#1 v1.5 is deterministic: OpenSSL's signature over the same bytes is the same.
    EXPECT_EQ(runOk("openssl dgst -sha1 -sign " + path("signer.key.pem") + " " + path("data.bin") + " | base64 -w0"),
              signature);
    EXPECT_EQ("0", eval(std::string("plugin.Vyr_Verify(") + c.script + ", cert, signature)"));

    ASSERT_EQ("0", eval(std::string("plugin.Vyr_P7_Sign(") + c.script + ", false)"));
    const std::string p7 = eval("p7 = plugin.Vyr_GetSignData()");
    writeSignature(p7, path("p7.der"));
    runOk("openssl cms -verify -binary -noverify -inform DER -in " + path("p7.der") + " -out " + path("out.bin"));
    EXPECT_EQ(c.bytes, testing_support::readFile(root_ / "out.bin"));
    EXPECT_EQ("0", eval(std::string("plugin.Vyr_P7_Verify(") + c.script + ", p7, 0)"));

    EXPECT_EQ(runOk("openssl dgst -sha1 -binary " + path("data.bin") + " | base64 -w0"),
              eval(std::string("plugin.Vyr_CreateHashData(") + c.script + ")"));
  }
  // The text up to its zero is other data: the whole text's signature does not verify it.
  ASSERT_EQ("0", eval("plugin.Vyr_Sign('ab\\u0000cd')"));
  EXPECT_NE("0", eval("plugin.Vyr_Verify('ab', cert, plugin.Vyr_GetSignData())"));
}

// A DN value reaches the selection as the page's UTF-8 bytes, read up to a zero character as
// the COM road reads its BSTR.
TEST_F(NpPage, DnValuesSelectByTheirUtf8Text) {
  const auto chosen = vwcyt_test::addRsaStoreCert("6B25", "/CN=\xE4\xB8\xAD\xE6\x96\x87 Alice", "alice");
  vwcyt_test::addRsaStoreCert("6B26", "/CN=Bob", "bob");
  openPage();
  for (const char* value : {"'\xE4\xB8\xAD\xE6\x96\x87'", "'\xE4\xB8\xAD\xE6\x96\x87\\u0000Bob'"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(chosen.base64(), eval(std::string("plugin.Vyr_SelectCertByDn('CN', ") + value + ")"));
    EXPECT_EQ(chosen.base64(), eval(std::string("plugin.Vyr_SelectCertByRdn('CN', ") + value + ")"));
  }
}

struct DetachedCase {
  const char* why;
  const char* flag;  // script expression
  bool detached;
};

constexpr DetachedCase kDetachedFlags[] = {
    {"true", "true", true},
    {"false", "false", false},
    {"one", "1", true},
    {"256: only the low 8 bits pass", "256", false},
    {"257: the low 8 bits are 1", "257", true},
    {"a numeric text", "'1'", true},
    {"left out", "undefined", false},
};

TEST_F(NpPage, DetachedFlagPassesOnlyItsLowEightBits) {
  vwcyt_test::addRsaStoreCert("6B23", "/CN=P7 page signer", "p7");
  testing_support::writeFile(root_ / "data.bin", kData);
  openPage();
  for (const auto& c : kDetachedFlags) {
    SCOPED_TRACE(c.why);
    const std::string call = std::string(c.flag) == "undefined" ? "plugin.Vyr_P7_Sign('" + kData + "')"
                                                                 : "plugin.Vyr_P7_Sign('" + kData + "', " + c.flag + ")";
    ASSERT_EQ("0", eval(call));
    const std::string p7 = eval("plugin.Vyr_GetSignData()");
    writeSignature(p7, path("p7.der"));
    runOk("openssl cms -verify -binary -noverify -inform DER -in " + path("p7.der") +
          (c.detached ? " -content " + path("data.bin") : std::string()) + " -out " + path("out.bin"));
    EXPECT_EQ(kData, testing_support::readFile(root_ / "out.bin"));
    EXPECT_EQ(c.detached ? "null" : kData, eval("String(plugin.Vyr_P7_GetOriData('" + p7 + "'))"));
  }
}

}  // namespace
}  // namespace plugin_test
