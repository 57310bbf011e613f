// The page scripts of testing/plugin/pages run on each road of the plug-in, judged from
// outside: OpenSSL's command line checks every signature and digest, SoftHSM2 and the
// software SKF token hold the keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_fixture.h"
#include "support/test_support.h"

namespace page_test {
namespace {

using plugin_host::Road;
using testing_support::readFile;
using testing_support::occurrences;
using testing_support::runOk;
using testing_support::utf8OfLength;
using testing_support::writeFile;

// Every page test runs on COM and then on NPAPI in one process, with each road's library loaded
// once for the test. A page on the second road can therefore meet what the first left behind, as
// ASelectionOnOneRoadSignsOnTheOther relies on.
constexpr Road kRoads[] = {Road::Com, Road::Npapi};

const std::string kText = "signed on a page";
const std::string kChinese = "中文";

// Base64 of what openssl prints for command (binary output).
std::string base64Of(const std::string& command) { return runOk(command + " | base64 -w0"); }

TEST_F(PageScripts, SelectBySerial) {
  for (const Road road : kRoads) {
    const PageResult r = runPage(road, "select_by_serial.js", commonParams());
    // text() of a key holding no text falls back to "none", so a missing or null certificate fails
    // the comparison rather than matching.
    EXPECT_EQ(rsa_.base64(), r.text("bySerial").value_or("none"));
    EXPECT_EQ("0", r.value("bySerialError"));
    EXPECT_EQ(rsa_.base64(), r.text("byLowerCaseSerial").value_or("none"));
    EXPECT_EQ(rsa_.base64(), r.text("rsaBySerial").value_or("none"));
    EXPECT_EQ(sm2_.base64(), r.text("sm2BySerial").value_or("none"));
    EXPECT_EQ("null", r.value("rsaFilterOnSm2"));
    EXPECT_EQ("null", r.value("unknown"));
    EXPECT_NE("0", r.value("unknownError"));
  }
}

// The page's origin is the one its browser names (the COM site, the NPAPI window's location):
// a page off the allow-list runs nothing on either road.
TEST_F(PageScripts, APageOffTheAllowListRunsNothing) {
  for (const Road road : kRoads) {
    // The host begins with the allowed host's name but is another host, so matching on the start
    // of the origin must not let it through; the page then gets -4010 wherever it asked.
    const PageResult r = runPage(road, "select_by_serial.js", commonParams(), "https://bank.example.evil.test/page.html");
    EXPECT_EQ("-4010", r.value("bySerial"));
    EXPECT_EQ("-4010", r.value("unknownError"));
  }
}

TEST_F(PageScripts, SelectByDn) {
  // The subject written as the certificate orders it, C then O then CN, joined by ", ".
  const std::string dn = "C=CN, O=Velmo Bank, CN=" + std::string(kRsaCn);
  for (const Road road : kRoads) {
    const PageResult r = runPage(road, "select_by_dn.js",
                                 {{"cn", jsonText(kRsaCn)}, {"dn", jsonText(dn)}, {"sm2Cn", jsonText(kSm2Cn)}});
    EXPECT_EQ(rsa_.base64(), r.text("byDnPart").value_or("none"));
    EXPECT_EQ(rsa_.base64(), r.text("byCnAttribute").value_or("none"));
    EXPECT_EQ(rsa_.base64(), r.text("byWholeDn").value_or("none"));
    EXPECT_EQ(sm2_.base64(), r.text("sm2ByDnPart").value_or("none"));
    EXPECT_EQ("null", r.value("rsaFilterOnSm2"));
    EXPECT_NE("0", r.value("rsaFilterOnSm2Error"));
    EXPECT_EQ("null", r.value("noSuchName"));
    EXPECT_NE("0", r.value("noSuchNameError"));
  }
}

// PKCS#1 v1.5 is deterministic: the token's signature must be OpenSSL's, byte for byte.
TEST_F(PageScripts, SignTextIncludingChinese) {
  const std::vector<std::string> texts = {kText, kChinese};
  writeFile(root_ / "text0.txt", texts[0]);
  writeFile(root_ / "text1.txt", texts[1]);
  // Filled from the first road's run; each later road must print the same two signatures.
  std::vector<std::string> firstRoadSignatures;
  for (const Road road : kRoads) {
    const PageResult r = runPage(road, "sign_text.js",
                                 {{"serial", jsonText(kRsaSerial)},
                                  {"texts", "[" + jsonText(texts[0]) + ", " + jsonText(texts[1]) + "]"}});
    for (size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(texts[i]);
      // The page prints an array, flattened to keys such as "signatures.1.result".
      const std::string key = "signatures." + std::to_string(i) + ".";
      EXPECT_EQ("0", r.value(key + "result"));
      EXPECT_EQ("0", r.value(key + "lastError"));
      EXPECT_EQ(rsa_.base64(), r.text(key + "cert").value_or("none"));
      const std::string file = path("text" + std::to_string(i) + ".txt");
      EXPECT_EQ(base64Of("openssl dgst -sha256 -sign " + path("rsa.key.pem") + " " + file),
                r.text(key + "signature").value_or("none"));
      // Over the text's UTF-8 bytes, as a verifier of the bank would check it.
      writeBase64("text.sig", r.text(key + "signature").value_or(""));
      EXPECT_EQ("Verified OK\n", runOk("openssl dgst -sha256 -verify " + path("rsa.pub.pem") + " -signature " +
                                       path("text.sig") + " " + file));
    }
    const std::vector<std::string> signatures = {r.text("signatures.0.signature").value_or("none"),
                                                 r.text("signatures.1.signature").value_or("none")};
    if (firstRoadSignatures.empty()) firstRoadSignatures = signatures;
    EXPECT_EQ(firstRoadSignatures, signatures) << "the same page gives the same bytes on every road";
  }
}

// One selection for the whole process: what a page selected through one road, a page on the
// other road signs with, without a chooser (the trace holds PIN dialogs only).
TEST_F(PageScripts, ASelectionOnOneRoadSignsOnTheOther) {
  writeFile(root_ / "data.bin", kText);
  // Both orders, so the selection crosses from COM to NPAPI and back; runPage closes each page, so
  // the selection outlives the page that made it.
  const std::pair<Road, Road> kOrders[] = {{Road::Com, Road::Npapi}, {Road::Npapi, Road::Com}};
  for (const auto& [selecting, signing] : kOrders) {
    SCOPED_TRACE(std::string("selected on ") + plugin_host::roadName(selecting));
    const PageResult selected = runPage(selecting, "select.js", {{"serial", jsonText(kRsaSerial)}});
    EXPECT_EQ(rsa_.base64(), selected.text("selected").value_or("none"));
    const PageResult r = runPage(signing, "sign_selected.js", {{"text", jsonText(kText)}});
    EXPECT_EQ("0", r.value("result"));
    EXPECT_EQ(rsa_.base64(), r.text("cert").value_or("none"));
    EXPECT_EQ(base64Of("openssl dgst -sha1 -sign " + path("rsa.key.pem") + " " + path("data.bin")),
              r.text("signature").value_or("none"));
  }
}

TEST_F(PageScripts, SignHash) {
  writeFile(root_ / "data.bin", kText);
  // The page gets the Base64 of data.bin's raw SHA-256, and its raw signature must equal OpenSSL's
  // SHA-256 signature over data.bin itself, so signing the hash equals signing the data.
  const std::string digest = base64Of("openssl dgst -sha256 -binary " + path("data.bin"));
  for (const Road road : kRoads) {
    const PageResult r = runPage(road, "sign_hash.js", {{"serial", jsonText(kRsaSerial)}, {"digest", jsonText(digest)}});
    EXPECT_EQ("0", r.value("raw"));
    EXPECT_EQ(base64Of("openssl dgst -sha256 -sign " + path("rsa.key.pem") + " " + path("data.bin")),
              r.text("rawSignature").value_or("none"));
    EXPECT_EQ("0", r.value("p7"));
    writeBase64("hash.p7", r.text("p7Signature").value_or(""));
    // -noverify skips the certificate chain, so only the signature over data.bin's content is
    // checked.
    runOk("openssl cms -verify -binary -noverify -inform DER -in " + path("hash.p7") + " -content " +
          path("data.bin") + " -out " + path("hash.out"));
    EXPECT_EQ(rsa_.base64(), r.text("cert").value_or("none"));
    EXPECT_EQ("0", r.value("badIndex"));
    EXPECT_EQ("2035", r.value("badIndexError"));
  }
}

TEST_F(PageScripts, Pkcs7AttachedAndDetached) {
  const std::string text = kText + " " + kChinese;
  writeFile(root_ / "data.bin", text);
  for (const Road road : kRoads) {
    const PageResult r = runPage(road, "pkcs7.js", {{"serial", jsonText(kRsaSerial)}, {"text", jsonText(text)}});
    // One page run prints both forms; each is checked under its own key prefix.
    for (const bool detached : {false, true}) {
      const std::string key = detached ? "detached." : "attached.";
      SCOPED_TRACE(key);
      EXPECT_EQ("0", r.value(key + "result"));
      writeBase64("p7.der", r.text(key + "signedData").value_or(""));
      // Only the detached form needs the content passed to OpenSSL, but either way p7.out must
      // hold the original text. Only the attached form hands the text back to the page; the
      // detached one gives null.
      runOk("openssl cms -verify -binary -noverify -inform DER -in " + path("p7.der") +
            (detached ? " -content " + path("data.bin") : std::string()) + " -out " + path("p7.out"));
      EXPECT_EQ(text, readFile(root_ / "p7.out"));
      EXPECT_EQ(rsa_.base64(), r.text(key + "signer").value_or("none"));
      EXPECT_EQ("0", r.value(key + "verified"));
      EXPECT_NE("0", r.value(key + "otherTextVerified"));
      EXPECT_EQ("0", r.value(key + "contentError"));
      if (detached) {
        EXPECT_EQ("null", r.value(key + "content"));
      } else {
        EXPECT_EQ(text, r.text(key + "content").value_or("none"));
      }
    }
  }
}

TEST_F(PageScripts, FileSign) {
  writeFile(root_ / "data.bin", kText + "\nin a file\n");
  for (const Road road : kRoads) {
    const PageResult r = runPage(road, "file_sign.js", {{"serial", jsonText(kRsaSerial)}, {"file", jsonText(path("data.bin"))}});
    EXPECT_EQ("0", r.value("raw.result"));
    EXPECT_EQ(base64Of("openssl dgst -sha256 -sign " + path("rsa.key.pem") + " " + path("data.bin")),
              r.text("raw.signature").value_or("none"));
    for (const std::string form : {"attached", "detached"}) {
      SCOPED_TRACE(form);
      EXPECT_EQ("0", r.value(form + ".result"));
      writeBase64("file.p7", r.text(form + ".signature").value_or(""));
      runOk("openssl cms -verify -binary -noverify -inform DER -in " + path("file.p7") +
            (form == "detached" ? " -content " + path("data.bin") : std::string()) + " -out " + path("file.out"));
      EXPECT_EQ(readFile(root_ / "data.bin"), readFile(root_ / "file.out"));
    }
    // The file's digest is what gets signed, as data of its own.
    runOk("openssl dgst -sha256 -binary " + path("data.bin") + " > " + path("data.digest"));
    EXPECT_EQ("0", r.value("digest.result"));
    EXPECT_EQ(base64Of("openssl dgst -sha256 -sign " + path("rsa.key.pem") + " " + path("data.digest")),
              r.text("digest.signature").value_or("none"));
    // A missing file keeps result at 0 but reports through the last error, 1013, with a null
    // signature.
    EXPECT_EQ("0", r.value("missing.result"));
    EXPECT_EQ("1013", r.value("missing.lastError"));
    EXPECT_EQ("null", r.value("missing.signature"));
  }
}

TEST_F(PageScripts, Hashing) {
  writeFile(root_ / "text.txt", kChinese);
  writeFile(root_ / "data.bin", kText);
  // Each pair gives the page's name of the hash and OpenSSL's name for it. text.txt holds the
  // Chinese text as UTF-8, so the text digests are over those bytes.
  const std::pair<const char*, const char*> kDigests[] = {
      {"SHA1", "sha1"}, {"SHA256", "sha256"}, {"MD5", "md5"}, {"SHA384", "sha384"}, {"SHA512", "sha512"}, {"SM3", "sm3"}};
  for (const Road road : kRoads) {
    const PageResult r = runPage(road, "hashing.js", {{"text", jsonText(kChinese)}, {"file", jsonText(path("data.bin"))}});
    for (const auto& [name, openssl] : kDigests) {
      SCOPED_TRACE(name);
      EXPECT_EQ(base64Of("openssl dgst -" + std::string(openssl) + " -binary " + path("text.txt")),
                r.text(std::string("text.") + name).value_or("none"));
      EXPECT_EQ(base64Of("openssl dgst -" + std::string(openssl) + " -binary " + path("data.bin")),
                r.text(std::string("file.") + name).value_or("none"));
    }
    EXPECT_EQ(base64Of("openssl dgst -sha384 -binary " + path("data.bin")), r.text("fileSha384ByName").value_or("none"));
    EXPECT_EQ(r.text("file.SM3"), r.text("afterNamedHash")) << "a hash named for one call leaves the setting";
  }
}

TEST_F(PageScripts, CertificateFields) {
  const std::string subject =
      runOk("openssl x509 -in " + path("rsa.pem") + " -noout -subject -nameopt "
            "esc_2253,esc_ctrl,utf8,dump_nostr,dump_unknown,dump_der,sep_comma_plus_space,sname | sed 's/^subject=//' | "
            "tr -d '\\n'");
  // OpenSSL prints "serial=<hex>"; the hex after "=" is what the page must return.
  const std::string serial = runOk("openssl x509 -in " + path("rsa.pem") + " -noout -serial | cut -d= -f2 | tr -d '\\n'");
  for (const Road road : kRoads) {
    const PageResult r = runPage(road, "fields.js", commonParams());
    EXPECT_EQ(rsa_.base64(), r.text("cert").value_or("none"));
    EXPECT_EQ(subject, r.text("subject").value_or("none"));
    EXPECT_EQ(serial, r.text("serial").value_or("none"));
    EXPECT_EQ(kRsaCn, r.text("commonName").value_or("none"));
    EXPECT_EQ("Velmo Bank", r.text("organization").value_or("none"));
    EXPECT_EQ("null", r.value("missingAttribute"));
    EXPECT_NE("0", r.value("missingAttributeError"));
  }
}

TEST_F(PageScripts, VerifyOpensslSignatures) {
  const std::string text = kChinese + " " + kText;
  writeFile(root_ / "data.bin", text);
  // OpenSSL produces both inputs with the RSA key: a SHA-1 raw signature and an attached CMS
  // signed-data. The page must accept each over its text and reject them over another text.
  const std::string signature = base64Of("openssl dgst -sha1 -sign " + path("rsa.key.pem") + " " + path("data.bin"));
  const std::string signedData =
      base64Of("openssl cms -sign -binary -nodetach -outform DER -in " + path("data.bin") + " -signer " +
               path("rsa.pem") + " -inkey " + path("rsa.key.pem"));
  for (const Road road : kRoads) {
    const PageResult r = runPage(road, "verify.js",
                                 {{"text", jsonText(text)}, {"cert", jsonText(rsa_.base64())},
                                  {"signature", jsonText(signature)}, {"signedData", jsonText(signedData)}});
    EXPECT_EQ("0", r.value("raw"));
    EXPECT_NE("0", r.value("rawOtherText"));
    // A signature that does not decode verified nothing: its code, never 0.
    EXPECT_NE("0", r.value("rawNotBase64Error"));
    // The return value must be the error code negated: an error of 5 requires "-5".
    EXPECT_EQ("-" + r.value("rawNotBase64Error"), r.value("rawNotBase64"));
    EXPECT_EQ("0", r.value("signedData"));
    EXPECT_NE("0", r.value("signedDataOtherText"));
    EXPECT_EQ(text, r.text("content").value_or("none"));
    EXPECT_EQ("0", r.value("lastError"));
  }
}

TEST_F(PageScripts, Sm2SignatureVerifiesWithOpenssl) {
  writeFile(root_ / "data.bin", kChinese);
  for (const Road road : kRoads) {
    const PageResult r = runPage(road, "sm2.js", {{"sm2Serial", jsonText(kSm2Serial)}, {"text", jsonText(kChinese)}});
    EXPECT_EQ(sm2_.base64(), r.text("selected").value_or("none"));
    EXPECT_EQ("0", r.value("result"));
    EXPECT_EQ("0", r.value("lastError"));
    EXPECT_EQ(sm2_.base64(), r.text("cert").value_or("none"));
    writeBase64("sm2.sig", r.text("signature").value_or(""));
    std::string raw = readFile(root_ / "sm2.sig");
    // A 64-byte signature is the raw form and is rewritten as DER with sm2SignatureDer before
    // OpenSSL reads it; a signature of any other size is handed over unchanged.
    if (raw.size() == 64) {
      const auto der = testing_support::sm2SignatureDer(reinterpret_cast<const uint8_t*>(raw.data()));
      writeFile(root_ / "sm2.sig", std::string(der.begin(), der.end()));
    }
    // -rawin with -digest sm3 and distid makes OpenSSL hash the ID and the data itself, so the
    // page's signature verifies only if the signer used the same ID.
    EXPECT_NE(std::string::npos,
              runOk("openssl pkeyutl -verify -pubin -inkey " + path("sm2.pub.pem") +
                    " -rawin -digest sm3 -pkeyopt distid:1234567812345678 -in " + path("data.bin") + " -sigfile " +
                    path("sm2.sig"))
                  .find("Signature Verified Successfully"));
  }
}

TEST_F(PageScripts, Settings) {
  writeFile(root_ / "abc.bin", "abc");
  for (const Road road : kRoads) {
    // Three checks below differ by road.
    const bool com = road == Road::Com;
    const std::string log = std::string("page-") + plugin_host::roadName(road) + ".log";
    const PageResult r = runPage(road, "settings.js",
                                 {{"text", jsonText(kText)}, {"serial", jsonText(kRsaSerial)},
                                  {"logFile", jsonText(log)}, {"base64Text", jsonText("YWJj")}});
    EXPECT_EQ("3.0.25", r.text("version").value_or("none"));
    // Base64 lengths name the hash: 20 SHA-1 bytes make 28 characters (7 groups of 4), 32 SHA-256
    // bytes make 44, and 16 MD5 bytes make 24.
    EXPECT_EQ("28", r.value("sha1Length"));
    EXPECT_EQ("0", r.value("setSha256"));
    EXPECT_EQ("44", r.value("sha256Length"));
    EXPECT_EQ("-2035", r.value("badIndex"));
    EXPECT_EQ("0", r.value("badIndexError")) << "a refused index leaves the last error";
    EXPECT_EQ("44", r.value("afterCleanLength")) << "a clean keeps the signing hash";
    EXPECT_EQ("28", r.value("afterInitLength")) << "an init returns to SHA-1";
    EXPECT_EQ("null", r.value("signDataAfterInit"));
    EXPECT_EQ("0", r.value("emptyMessage"));
    EXPECT_EQ("1009", r.value("emptyMessageError"));
    EXPECT_EQ("0", r.value("setLog"));
    EXPECT_TRUE(std::filesystem::exists(root_ / "log" / log));
    EXPECT_EQ("-3009", r.value("setLogOutsideItsFolder")) << "a page names no path of its own";
    const std::string providers = r.text("providers").value_or("");
    // Each provider name must appear followed by CRLF in the list the page got.
    for (const std::string& name : {vwcyt_test::kAesName, vwcyt_test::kBaseName, vwcyt_test::kSm2Name})
      EXPECT_NE(std::string::npos, providers.find(name + "\r\n")) << providers;
    EXPECT_EQ("0", r.value("base64Sign"));
    // abc.bin holds "abc", so this holds only if the page decoded base64Text to exactly those
    // bytes before signing with SHA-1.
    EXPECT_EQ(base64Of("openssl dgst -sha1 -sign " + path("rsa.key.pem") + " " + path("abc.bin")),
              r.text("base64Signature").value_or("none"))
        << "the decoded bytes are signed";
    // Three members exist only on the COM road.
    EXPECT_EQ(com ? "103" : "missing", com ? r.value("setSignHash") : r.text("setSignHash").value_or("none"));
    EXPECT_EQ(com ? "0" : "missing", com ? r.value("initEx") : r.text("initEx").value_or("none"));
    EXPECT_EQ(com ? "present" : "missing", r.text("b64OriData").value_or("none"));
  }
}


// {"a", "b"} gives ["a", "b"] with each element escaped by jsonText; an empty list gives [].
std::string jsonArray(const std::vector<std::string>& texts) {
  std::string array;
  for (const std::string& text : texts) array += (array.empty() ? "[" : ", ") + jsonText(text);
  return array.empty() ? "[]" : array + "]";
}

// The control reads a subject attribute into 128 bytes and a signer certificate into 4096,
// each keeping its terminating zero: a longer text fails with the core's code and the
// method's line, and the page gets null.
TEST_F(PageScripts, FieldsLongerThanTheControlsBuffersFail) {
  struct Case {
    size_t size;  // the attribute value's bytes, the signer certificate's DER bytes
    bool fits;
  };
  // A 127-byte value plus its terminating zero fills the 128-byte buffer exactly; 128 bytes need
  // 129.
  const Case kAttributes[] = {{127, true}, {128, false}, {180, false}};
  // Base64 of 4092, 4096 and 5328 characters.
  const Case kSigners[] = {{3069, true}, {3072, false}, {3996, false}};
  std::vector<std::string> certs, signedData, signers;
  for (const Case& c : kAttributes) {
    testing_support::CertSpec spec;
    // The locality attribute carries the sized value, and the page asks for "L".
    spec.subject = "/C=CN/O=Velmo Bank/L=" + utf8OfLength(c.size) + "/CN=Long locality";
    certs.push_back(testing_support::makeCert(testing_support::KeyKind::Rsa, spec).base64());
  }
  writeFile(root_ / "data.bin", kText);
  for (const Case& c : kSigners) {
    // Each signer is a certificate whose DER is c.size bytes, written as signer<size>.* so OpenSSL
    // can sign data.bin with it.
    const auto signer = testing_support::makeCertOfSize({}, c.size);
    const std::string name = "signer" + std::to_string(c.size);
    signer.writeFiles(root_.path(), name);
    signers.push_back(signer.base64());
    signedData.push_back(base64Of("openssl cms -sign -binary -nodetach -outform DER -in " + path("data.bin") +
                                  " -signer " + path(name + ".pem") + " -inkey " + path(name + ".key.pem")));
  }
  for (const Road road : kRoads) {
    const std::string log = std::string("fields-") + plugin_host::roadName(road) + ".log";
    const PageResult r = runPage(road, "long_fields.js",
                                 {{"certs", jsonArray(certs)}, {"attribute", jsonText("L")},
                                  {"signedData", jsonArray(signedData)}, {"logFile", jsonText(log)}});
    for (size_t i = 0; i < std::size(kAttributes); ++i) {
      SCOPED_TRACE("a value of " + std::to_string(kAttributes[i].size) + " bytes");
      const std::string at = "attributes." + std::to_string(i);
      EXPECT_EQ(kAttributes[i].fits ? utf8OfLength(kAttributes[i].size) : "none", r.text(at + ".value").value_or("none"));
      // A value that fits is a text, so value() answers "missing"; one that does not is JSON null
      // with the error 2008.
      EXPECT_EQ(kAttributes[i].fits ? "missing" : "null", r.value(at + ".value"));
      EXPECT_EQ(kAttributes[i].fits ? "0" : "2008", r.value(at + ".error"));
    }
    for (size_t i = 0; i < std::size(kSigners); ++i) {
      SCOPED_TRACE("a signer of " + std::to_string(signers[i].size()) + " Base64 characters");
      const std::string at = "signers." + std::to_string(i);
      EXPECT_EQ(kSigners[i].fits ? signers[i] : "none", r.text(at + ".cert").value_or("none"));
      EXPECT_EQ(kSigners[i].fits ? "0" : "2004", r.value(at + ".error"));
    }
    const std::string lines = readFile(root_ / "log" / log);
    // Two of the three cases of each kind fail, so each failure line appears twice in this road's
    // own log.
    EXPECT_EQ(2u, occurrences(lines, "Vyr_GetCertSubjectInfo ptq_acx_cert_getSubjectRdn failed -2008 (-2008)\n")) << lines;
    EXPECT_EQ(2u, occurrences(lines, "Vyr_P7_GetCert ptq_acx_p7_getCertData failed -2004 (-2004)\n")) << lines;
  }
}

// The selection by serial number logs a gathering that found nothing with its code once; the
// selection among all certificates logs it with the code twice.
TEST_F(PageScripts, SerialSelectionLogsAFailedGatheringWithOneCode) {
  // No token module to gather from.
  testing_support::setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\PKCS11\\Provider\\softhsm", "P11ImagePath",
                                   path("missing-pkcs11.so"));
  // Both token modules point at files that do not exist, so gathering certificates finds no
  // module.
  testing_support::setMachineValue("SOFTWARE\\VELMO_II\\Cryptography\\SKF\\Provider\\soft", "SKFImagePath",
                                   path("missing-skf.so"));
  for (const Road road : kRoads) {
    const std::string log = std::string("serial-") + plugin_host::roadName(road) + ".log";
    const PageResult r = runPage(road, "serial_log.js", {{"logFile", jsonText(log)}});
    EXPECT_EQ("null", r.value("bySerial"));
    EXPECT_EQ("3011", r.value("bySerialError"));
    EXPECT_EQ("null", r.value("rsaBySerial"));
    EXPECT_EQ("null", r.value("sm2BySerial"));
    EXPECT_EQ("3011", r.value("fromAllError"));
    const std::string lines = readFile(root_ / "log" / log);
    // The plain pattern ends at the newline right after the code, so it never counts a line with
    // the code repeated in parentheses; the two forms are counted separately.
    EXPECT_EQ(3u, occurrences(lines, "ptq_acx_getAllSignCerts failed -3011\n")) << lines;
    EXPECT_EQ(1u, occurrences(lines, "ptq_acx_getAllSignCerts failed -3011 (-3011)\n")) << lines;
    EXPECT_EQ(1u, occurrences(lines, "Vyr_SelectCertBySn SelectCertBySn failed -3011\n")) << lines;
    EXPECT_EQ(1u, occurrences(lines, "Vyr_SelectCertByDn SelectCertFromAll failed -3011 (-3011)\n")) << lines;
  }
}

// What the page's attempt() recorded at key ("value ..." or "error ..."), or a plain value.
std::string attemptAt(const PageResult& r, const std::string& key) {
  // value is tried before error, and at each key a text before any other value. For example
  // "fraction.value" holding "0,24" gives "value 0,24". A key without either part falls back to
  // its plain text or value, such as "function", or "missing".
  for (const std::string part : {"value", "error"}) {
    if (const auto text = r.text(key + "." + part)) return part + " " + *text;
    if (const std::string other = r.value(key + "." + part); other != "missing") return part + " " + other;
  }
  return r.text(key).value_or(r.value(key));
}

struct ConversionCase {
  const char* key;
  const char* com;    // what the COM road answers ("value" or "error" first)
  const char* npapi;  // what the NPAPI road answers
};

// Each road converts a page's values as its browser did: IDispatch's rules (rounding, strict
// texts, exact argument counts, case-blind names) or the plug-in's own (truncation, leading
// digits, missing arguments as empty, exact names, only the low 8 bits of a flag).
TEST_F(PageScripts, EachRoadConvertsAsItsBrowserDid) {
  // For detachedFlag256: 256 has its low 8 bits all zero, so NPAPI reads the flag as 0 and signs
  // attached, while COM takes the whole value and signs detached.
  const ConversionCase kCases[] = {
      {"fraction", "value 0,24", "value 0,44"},  // 1.9: rounded to 2 (MD5) or cut to 1 (SHA-256)
      {"numericText", "error Error: Vyr_SetAlgType: Type mismatch (0x80020005), argument 1", "value 0,44"},
      {"nonNumericText", "error Error: Vyr_SetAlgType: Type mismatch (0x80020005), argument 1", "value 0,28"},
      {"trueValue", "value -2035,24", "value 0,44"},  // -1 is no index: MD5 stays
      {"nan", "error Error: Vyr_SetAlgType: Overflow (0x8002000A), argument 1", "value -2035"},
      {"huge", "error Error: Vyr_SetAlgType: Overflow (0x8002000A), argument 1", "value -2035"},
      {"noArguments", "error Error: Vyr_Sign: Wrong number of arguments or invalid property assignment (0x8002000E)",
       "value 0"},
      {"noArgumentsError", "0", "1009"},
      {"undefinedText", "value 0", "error Error: Bad Argument type!"},
      {"undefinedTextError", "1009", "0"},
      {"numberForText", "value null", "error Error: Bad Argument type!"},
      {"otherLetterCase", "function", "undefined"},
      {"extraArguments",
       "error Error: Vyr_GetVersion: Wrong number of arguments or invalid property assignment (0x8002000E)",
       "value 3.0.25"},
      {"detachedFlag256", "value 0,detached", "value 0,attached"},
  };
  for (const Road road : kRoads) {
    const PageResult r = runPage(road, "conversions.js", {{"serial", jsonText(kRsaSerial)}, {"text", jsonText(kText)}});
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.key);
      // The expected answer is picked by road; both roads run the same conversions.js with the
      // same params.
      EXPECT_EQ(road == Road::Com ? c.com : c.npapi, attemptAt(r, c.key));
    }
  }
}

}  // namespace
}  // namespace page_test
