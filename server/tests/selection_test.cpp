// Certificate selection and signing with certificates of the software CSPs (no PIN), the
// request handlers in front of them, and the result fields they fill. Signatures are judged
// by the openssl command line.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "methods/handler_args.h"
#include "methods/handlers.h"
#include "method_call.h"
#include "morv/vcore_array.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "platform/dialog_host.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_gather.h"
#include "ptq_acx/ptq_acx_log.h"
#include "methods/selection.h"
#include "methods/server_errors.h"
#include "methods/server_form.h"
#include "methods/server_results.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "support/vwcyt_fixture.h"

using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::PkiCert;
using testing_support::runOk;

namespace {

using namespace std::literals;

// Records which dialogs were shown; every one ends as cancelled.
class RecordingHost : public platform::DialogHost {
 public:
  // The host keeps a reference to the caller's vector, which must outlive it. The fixture owns
  // shown_ and swaps this host out in TearDown.
  explicit RecordingHost(std::vector<std::string>& shown) : shown_(shown) {}
  // Each modal dialog is initialised, its view name is appended to shown_, and IDCANCEL is
  // returned. So any chooser a test reaches ends without a choice, which the selecting calls
  // report as PTQ_ERR_NO_CHOICE.
  INT_PTR runModal(platform::DialogModel& model) override {
    model.init();
    shown_.push_back(model.view().name);
    return IDCANCEL;
  }
  // Message boxes are acknowledged with IDOK, and file pickers return no path. Neither is recorded
  // in shown_.
  int messageBox(const platform::MessageBoxRequest&) override { return IDOK; }
  std::optional<std::string> openFile(const platform::FileOpenRequest&) override { return std::nullopt; }
  void cancelOpenDialog() override {}

 private:
  std::vector<std::string>& shown_;
};

// Maps the URL alphabet the server writes ('-', '_', '~') back to standard Base64 ('+', '/', '=').
// toUrlAlphabet below does the reverse, one character at a time.
std::string urlToStd(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c == '~' ? '=' : c;
  return text;
}

// Room for standard.size() / 4 * 3 decoded bytes plus one. For example, 8 characters give a 7-byte
// buffer for at most 6 bytes.
std::vector<uint8_t> fromUrlBase64(const char* text) {
  const std::string standard = urlToStd(text);
  std::vector<uint8_t> out(standard.size() / 4 * 3 + 1);
  const int n = vcore_base64_decode(standard.c_str(), 0, out.data(), static_cast<int>(out.size()));
  // A failed decode fails the test but still returns an empty vector, so the comparison that
  // follows reports a mismatch instead of reading garbage.
  EXPECT_GT(n, 0) << text;
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string stdBase64(const std::vector<uint8_t>& bytes) {
  // Encoded length is ceil(n / 3) * 4, at most n / 3 * 4 + 4, so the extra 8 leaves headroom. For
  // example, 32 bytes give a 48-character buffer for 44 characters, trimmed to the returned count.
  std::string out(bytes.size() / 3 * 4 + 8, '\0');
  const int n = vcore_base64_encode(bytes.data(), static_cast<int>(bytes.size()), out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string urlBase64(const std::string& text) {
  // Base64UrlEncode returns a heap string that must go back through vcore_free. A null result
  // becomes an empty text.
  char* encoded = Base64UrlEncode(text.c_str());
  std::string out(encoded ? encoded : "");
  vcore_free(encoded);
  return out;
}

class Selection : public vwcyt_test::CapiTest {
 protected:
  // The recording host replaces the process-wide dialog host for the test, and the previous one is
  // kept to be put back. Result fields are reset so no earlier test's values leak into this one.
  void SetUp() override {
    CapiTest::SetUp();
    previousHost_ = platform::setDialogHost(std::make_unique<RecordingHost>(shown_));
    server_resetResults();
  }
  void TearDown() override {
    // The selection and the result fields are released while the recording host is still
    // installed. Only then is the previous host restored, the signing log reset, and the base
    // fixture torn down.
    server_releaseSelection();
    server_resetResults();
    platform::setDialogHost(std::move(previousHost_));
    ptq_acx_log_reset();
    CapiTest::TearDown();
  }
  PkiCert addStoreCert(const std::string& serial, const std::string& subject, const std::string& container) {
    // Delegates to the shared helper, so every store certificate here is RSA with its key in the
    // named container.
    return vwcyt_test::addRsaStoreCert(serial, subject, container);
  }
  // An SM2 certificate with its key in a container of the SM2 provider (not in a store).
  PkiCert addSm2ContainerCert(const std::string& serial, const std::string& subject, const std::string& container) {
    // The key usage is limited to digitalSignature, and the key goes in as AT_SIGNATURE, the key
    // spec the SM2 road below uses for its swaps.
    CertSpec spec;
    spec.serialHex = serial;
    spec.subject = subject;
    spec.keyUsage = "critical,digitalSignature";
    PkiCert pki = testing_support::makeCert(KeyKind::Sm2, spec);
    vwcyt_test::putIntoContainer(vwcyt_test::kSm2Name, container, AT_SIGNATURE, pki);
    return pki;
  }
  // A way to a certificate whose key file can be swapped with another key's: the selection
  // that picks the certificate, and the key files of its container and of the other key.
  struct KeyRoad {
    // Label shown through SCOPED_TRACE.
    const char* why;
    // Handler that selects the certificate from the fields in selection.
    int (*select)(const api::FieldReader&);
    std::vector<std::pair<const char*, std::string>> selection;
    // algType sent with the signing request, matching the road's key kind.
    const char* algType;
    // Provider whose key files swapKeyFiles and copyKeyFileInPlace operate on; mine and other name
    // the two containers whose files are exchanged.
    std::string keyStore;
    const char* mine;
    const char* other;
    // Key spec of both containers' key files: AT_KEYEXCHANGE for the store road and AT_SIGNATURE
    // for the SM2 road.
    DWORD keySpec;
  };
  // A store certificate and a container's SM2 certificate, each beside another key of its
  // kind in a container of its own.
  std::vector<KeyRoad> addCertificatesBesideOtherKeys(const char* storeSerial, const char* containerSerial) {
    addStoreCert(storeSerial, "/CN=Store signer", "mine");
    // An RSA key of the same spec as the store certificate's, in a container of its own, gives the
    // swap a key of the same kind to put in place.
    vwcyt_test::putIntoContainer(vwcyt_test::kAesName, "other", AT_KEYEXCHANGE,
                                 testing_support::makeCert(KeyKind::Rsa, CertSpec{}));
    addSm2ContainerCert(containerSerial, "/CN=Container signer", "sm2mine");
    // A key without a certificate, which the container search passes over.
    const PkiCert loose = testing_support::makeCert(KeyKind::Sm2, CertSpec{});
    // The loose SM2 key is written straight into a container with an empty certificate part. Its
    // file can then be swapped in, and the provider search still finds only sm2mine's certificate.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              platform::capi::writeKeyContainer(platform::unicode::utf8ToUtf16(vwcyt_test::kSm2Name), u"sm2other",
                                                AT_SIGNATURE, vwcyt_test::pkcs8Of(loose.key.get()), {}));
    // The store road selects by serial with algType RSA. The container road selects by the Base64
    // provider name and signs as SM2. Each road uses its own pair of containers, so changing one
    // never touches the other.
    return {{"a store certificate", Vyr_SelectCertBySn, {{"SN", storeSerial}, {"algType", "RSA"}}, "RSA",
             "Microsoft RSA", "mine", "other", AT_KEYEXCHANGE},
            {"a container's certificate", Vyr_SelectCertByCspProvider, {{"provName", urlBase64("Velmo SM2")}}, "SM2",
             vwcyt_test::kSm2Name, "sm2mine", "sm2other", AT_SIGNATURE}};
  }
  // Absolute path of a file in the test's scratch directory, as the openssl commands need.
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  void writeBytes(const std::string& name, const std::vector<uint8_t>& bytes) const {
    testing_support::writeFile(root_ / name, std::string(bytes.begin(), bytes.end()));
  }

  // Names of the dialog views run so far, in order; tests compare it to expect exactly which
  // choosers appeared.
  std::vector<std::string> shown_;
  std::unique_ptr<platform::DialogHost> previousHost_;
};

using Fields = method_call::Form;

// A signature's result as the session publishes it (the signer's certificate, then its DN,
// as the page's texts; the first that does not fit fails it), written to the record as the
// server writes every signature.
int writeSignatureOf(const char* certBase64, const char* dn) {
  api::Session session = server_session();
  api::SignResult result;
  // certificateText sets result.code. A negative code stops the DN and the signature from being
  // set, so the first text that does not fit decides the result.
  result.certificate = session.certificateText(certBase64, result.code);
  if (result.code >= 0 && dn) result.dn = session.dnText(dn, result.code);
  // A fixed placeholder signature is set only when both texts fit, so the record is written as a
  // complete signature.
  if (result.code >= 0) result.signature.reset(vcore_strndup("c2ln", 4));
  return server_writeSignature(std::move(result));
}

}  // namespace

// The fixed result fields used to be filled by copying whatever came: a longer text ran
// past g_signCert's 4096 bytes or g_certDn's 1024.
TEST(ResultFields, TextsThatDoNotFitAreRefusedWhole) {
  // The 4095 characters consist of 4091 letters plus "+/==". With the terminating zero they fill
  // the 4096-byte field exactly, and the stored form uses the URL alphabet ("-_~~").
  server_resetResults();
  const std::string longest(4095, 'A');
  EXPECT_EQ(0, writeSignatureOf((longest.substr(0, 4091) + "+/==").c_str(), nullptr));
  EXPECT_EQ(4096 - 1, g_signCertLen);
  EXPECT_EQ(longest.substr(0, 4091) + "-_~~", std::string(g_signCert));
  // One character more has no room for the zero. The write is refused, and the field is left empty
  // instead of holding a truncated text.
  EXPECT_EQ(PTQ_ERR_FIELD_TOO_LONG, writeSignatureOf(std::string(4096, 'A').c_str(), nullptr));
  EXPECT_EQ(0, g_signCertLen);
  EXPECT_STREQ("", g_signCert);

  // The DN is stored as URL-alphabet Base64 of its text, the form the other tests decode with
  // fromUrlBase64.
  EXPECT_EQ(0, writeSignatureOf("QUJD", "CN=Alice"));
  EXPECT_STREQ("Q049QWxpY2U~", g_certDn);
  // 766 bytes encode to 1024 characters: one more than the field holds with its zero.
  EXPECT_EQ(0, writeSignatureOf("QUJD", std::string(765, 'x').c_str()));
  EXPECT_EQ(1024u - 4, std::string(g_certDn).size());
  EXPECT_EQ(PTQ_ERR_FIELD_TOO_LONG, writeSignatureOf("QUJD", std::string(766, 'x').c_str()));
  EXPECT_STREQ("", g_certDn);
  // Frees what the successful writes allocated, since this plain TEST has no fixture TearDown to
  // do it.
  server_freeRequestResults();
}

TEST_F(Selection, OneCertificateSignsEveryModeWithoutDialog) {
  // The certificate and its public key are written as PEM files so openssl can verify with them.
  const PkiCert pki = addStoreCert("5A01", "/C=CN/O=Velmo/CN=Signer", "signer");
  pki.writeFiles(root_.path(), "signer");
  const std::string data = "signed through the server's glue";
  testing_support::writeFile(root_ / "data.bin", data);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const int len = static_cast<int>(data.size());

  // Mode 0 with algType RSA gives a raw signature that openssl checks as SHA-1 over the file's
  // bytes.
  ASSERT_EQ(0, Sign(bytes, "RSA", len, 0));
  EXPECT_EQ(nullptr, g_selectedCert) << "the selection ends with the signature";
  EXPECT_EQ(pki.der(), fromUrlBase64(g_signCert));
  // The reported length must equal the text's own length, with no padding or stale bytes counted.
  EXPECT_EQ(g_signCertLen, static_cast<int>(std::string(g_signCert).size()));
  // The slash-separated subject comes back as comma-separated RDNs in the same order.
  EXPECT_EQ("C=CN, O=Velmo, CN=Signer", [] {
    const auto dn = fromUrlBase64(g_certDn);
    return std::string(dn.begin(), dn.end());
  }());
  writeBytes("raw.sig", fromUrlBase64(g_signData));
  runOk("openssl dgst -sha1 -verify " + path("signer.pub.pem") + " -signature " + path("raw.sig") + " " +
        path("data.bin"));

  // Both modes produce CMS. Mode 2 verifies only when the content is supplied with -content, and
  // mode 1 carries it inside, so the extracted content is compared to the original each time.
  for (const int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    // The previous call's results are freed before the next signature.
    server_freeRequestResults();
    ASSERT_EQ(0, Sign(bytes, nullptr, len, mode));
    writeBytes("p7.der", fromUrlBase64(g_signData));
    runOk("openssl cms -verify -binary -noverify -inform DER -in " + path("p7.der") +
          (mode == 2 ? " -content " + path("data.bin") : std::string()) + " -out " + path("out.bin"));
    EXPECT_EQ(data, testing_support::readFile(root_ / "out.bin"));
  }
  server_freeRequestResults();
  // With a single certificate, every call selected it without showing the chooser.
  EXPECT_TRUE(shown_.empty());
}

// The digest used to be handed on by its text length, so a digest holding a zero byte was
// signed cut short.
TEST_F(Selection, SignHashSignsADigestHoldingZeroBytesWhole) {
  const PkiCert pki = addStoreCert("5A02", "/CN=Hash signer", "hash");
  pki.writeFiles(root_.path(), "signer");
  // A 32-byte digest (0xA0, 0xA1, …) with zero bytes at 7 and 16. A length taken from its text
  // would stop at byte 7.
  std::vector<uint8_t> digest(32);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
  digest[7] = 0;
  digest[16] = 0;
  writeBytes("digest.bin", digest);
  const std::string text = stdBase64(digest);
  // The length passed is that of the Base64 text, not of the digest. The openssl step checks the
  // result as a SHA-256 digest signature.
  ASSERT_EQ(0, SignHash(text.c_str(), nullptr, static_cast<int>(text.size()), 103, nullptr, 0));
  writeBytes("hash.sig", fromUrlBase64(g_signData));
  runOk("openssl pkeyutl -verify -pubin -inkey " + path("signer.pub.pem") + " -pkeyopt digest:sha256 -in " +
        path("digest.bin") + " -sigfile " + path("hash.sig"));
  server_freeRequestResults();

  // Naming the serial and asking for mode 2 gives a CMS structure that openssl can parse. The
  // selection is released afterwards as in the raw case.
  ASSERT_EQ(0, SignHash(text.c_str(), "5A02", static_cast<int>(text.size()), 103, nullptr, 2));
  writeBytes("hash.p7", fromUrlBase64(g_signData));
  runOk("openssl cms -cmsout -inform DER -in " + path("hash.p7") + " -noout");
  EXPECT_EQ(nullptr, g_selectedCert);
  server_freeRequestResults();
}

std::string toUrlAlphabet(std::string text) {
  // Inverse of urlToStd: standard Base64 into the URL alphabet the handlers take.
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? '~' : c;
  return text;
}

// An earlier server cut decoded data at its first zero byte: "ab\0cd", "ab\0zz" and "ab"
// gave one signature, which a bank verifying over the bytes it sent refuses.
TEST_F(Selection, DataHoldingZeroBytesIsSignedAndHashedWhole) {
  const PkiCert pki = addStoreCert("5A0C", "/CN=Whole data", "whole");
  pki.writeFiles(root_.path(), "signer");
  const std::string cert = toUrlAlphabet(stdBase64(pki.der()));
  // The s-suffix literals keep the embedded zeros, and one value begins with zeros. "ab" is the
  // prefix the cut-off behaviour would have signed.
  for (const std::string& data : {"ab\0cd"s, "ab\0zz"s, "\0\0x\0"s, "ab"s}) {
    SCOPED_TRACE(testing::PrintToString(data));
    testing_support::writeFile(root_ / "data.bin", data);
    const std::string oriData = toUrlAlphabet(stdBase64({data.begin(), data.end()}));

    Fields sign({{"algType", "ALL"}, {"oriData", oriData}});
    ASSERT_EQ(0, Vyr_Sign(sign.reader()));
    // Copied before server_freeRequestResults releases g_signData, because the verify request
    // needs it.
    const std::string signature = g_signData;
    writeBytes("raw.sig", fromUrlBase64(g_signData));
    runOk("openssl dgst -sha1 -verify " + path("signer.pub.pem") + " -signature " + path("raw.sig") + " " +
          path("data.bin"));
    server_freeRequestResults();

    Fields verify({{"certData", cert}, {"oriData", oriData}, {"signData", signature}});
    EXPECT_EQ(0, Vyr_Verify(verify.reader()));
    Fields verifyCut({{"certData", cert}, {"oriData", urlBase64("ab")}, {"signData", signature}});
    // Skipped for "ab" itself, where the prefix is the whole data and the signature must verify.
    if (data != "ab") EXPECT_GT(0, Vyr_Verify(verifyCut.reader())) << "the bytes before the zero are other data";

    // isDetached "0" carries the content inside the CMS, so openssl can extract it and the extract
    // is compared byte for byte.
    Fields p7({{"isDetached", "0"}, {"oriData", oriData}, {"algType", "ALL"}});
    ASSERT_EQ(0, Vyr_P7_Sign(p7.reader()));
    writeBytes("p7.der", fromUrlBase64(g_signData));
    runOk("openssl cms -verify -binary -noverify -inform DER -in " + path("p7.der") + " -out " + path("out.bin"));
    EXPECT_EQ(data, testing_support::readFile(root_ / "out.bin"));
    server_freeRequestResults();

    Fields hash({{"oriData", oriData}});
    ASSERT_EQ(0, Vyr_CreateHashData(hash.reader()));
    // The hash must equal openssl's SHA-1 of the file, after the URL alphabet is mapped back to
    // standard Base64.
    EXPECT_EQ(runOk("openssl dgst -sha1 -binary " + path("data.bin") + " | base64 -w0"), urlToStd(g_hashData));
  }
  EXPECT_TRUE(shown_.empty());
}

TEST_F(Selection, SignHashRefusals) {
  addStoreCert("5A03", "/CN=Refusals", "refusals");
  // 20 bytes of 0x11, which encode to 28 characters, the size of a SHA-1 digest.
  const std::string sha1 = stdBase64(std::vector<uint8_t>(20, 0x11));
  struct Case {
    const char* why;
    std::string digest;
    const char* serial;
    int hashAlg;
    int result;
  };
  const Case cases[] = {
      {"SM3 does not fit an RSA key", sha1, nullptr, 110, PTQ_ERR_HASH_KEY_MISMATCH},
      {"not Base64", "!!!!", nullptr, 102, PTQ_ERR_BASE64_DECODE},
      {"a length that is not a multiple of 4", "ESERE", nullptr, 102, PTQ_ERR_BASE64_DECODE},
      {"no certificate with that serial", sha1, "77", 102, PTQ_ACX_ERR_NOT_FOUND},
  };
  // Every refusal, whether in the hash check, the decoding or the lookup, must leave neither a
  // selection nor a signature behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.result, SignHash(c.digest.c_str(), c.serial, static_cast<int>(c.digest.size()), c.hashAlg, nullptr, 0));
    EXPECT_EQ(nullptr, g_selectedCert);
    EXPECT_EQ(nullptr, g_signData);
  }
}

// A request for the other key kind releases the selection, so the next request selects anew.
TEST_F(Selection, WrongAlgorithmReleasesTheSelection) {
  addStoreCert("5A04", "/CN=Only RSA", "rsa");
  const unsigned char data[] = "x";
  // An empty algType is accepted by the selection.
  ASSERT_EQ(0, SelectCertBySn("5A04", ""));
  ASSERT_NE(nullptr, g_selectedCert);
  // An SM2 request against the selected RSA certificate fails and drops the selection, producing
  // no signature.
  EXPECT_EQ(PTQ_ACX_ERR_ALG_MISMATCH, Sign(data, "SM2", 1, 0));
  EXPECT_EQ(nullptr, g_selectedCert);
  EXPECT_EQ(nullptr, g_signData);
  // With nothing selected, the lowercase "rsa" request still signs, so algType is matched without
  // regard to case.
  ASSERT_EQ(0, Sign(data, "rsa", 1, 0));
  EXPECT_NE(nullptr, g_signData);
  server_freeRequestResults();
}

// Two certificates share a serial: the first found is taken, without the chooser.
TEST_F(Selection, SharedSerialTakesTheFirstWithoutChooser) {
  addStoreCert("5A05", "/CN=First", "first");
  addStoreCert("5A05", "/CN=Second", "second");
  vcore_array* list = nullptr;
  // Both certificates are listed. The library's own first match, found with the lowercase serial,
  // is the reference, so the test makes no assumption about store order.
  ASSERT_EQ(2, ptq_acx_getAllSignCerts(nullptr, &list));
  ptq_acx_certinfo first{};
  ASSERT_EQ(0, ptq_acx_findCertBySn(list, "5a05", &first));
  vcore_array_free(list);

  ASSERT_EQ(0, SelectCertBySn("5a05", ""));
  ASSERT_NE(nullptr, g_selectedCert);
  EXPECT_STREQ(first.subjectDn, g_selectedCert->subjectDn);
  // g_signCert is held in the URL alphabet, so it is mapped back before comparing with the list's
  // standard Base64.
  EXPECT_STREQ(first.certB64, urlToStd(g_signCert).c_str());
  EXPECT_TRUE(shown_.empty());
  // Frees the strings that ptq_acx_findCertBySn filled into first.
  ptq_acx_certinfo_clear(&first);
}

TEST_F(Selection, SelectingOperations) {
  const PkiCert alice = addStoreCert("5A06", "/C=CN/O=Velmo/CN=Alice", "alice");
  addStoreCert("5A07", "/C=CN/O=Velmo/CN=Bob", "bob");
  const PkiCert carol = addSm2ContainerCert("5A0A", "/C=CN/CN=Carol", "carol");
  struct Case {
    const char* why;
    // Captureless lambdas, so each converts to a plain function pointer.
    int (*select)();
    int result;
    const PkiCert* selected;
  };
  const Case cases[] = {
      {"whole DN", [] { return SelectCertByDn("C=CN, O=Velmo, CN=Alice", "", "dn"); }, 0, &alice},
      {"one attribute", [] { return SelectCertByDn("Ali", "RSA", "CN"); }, 0, &alice},
      {"no match", [] { return SelectCertByDn("Dave", "", "CN"); }, PTQ_ACX_ERR_NOT_FOUND, nullptr},
      {"no SM2 certificate in the stores", [] { return SelectCertByDn("Alice", "SM2", "CN"); }, PTQ_ACX_ERR_NOT_FOUND,
       nullptr},
      {"two certificates go to the chooser, which is cancelled", [] { return SelectCertByDn("Velmo", "", "O"); },
       PTQ_ERR_NO_CHOICE, nullptr},
      {"the provider's one container", [] { return SelectCertByProvider("Velmo SM2"); }, 0, &carol},
      {"no provider of that name", [] { return SelectCertByProvider("Nobody"); }, PTQ_ACX_ERR_NO_CERTS, nullptr},
      {"all certificates of the stores", [] { return SelectCertFromAll(nullptr); }, PTQ_ERR_NO_CHOICE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // g_signCert is cleared before each case so a previous case's certificate cannot satisfy the
    // comparison below.
    std::memset(g_signCert, 0, sizeof g_signCert);
    EXPECT_EQ(c.result, c.select());
    EXPECT_EQ(c.selected != nullptr, g_selectedCert != nullptr);
    if (c.selected) EXPECT_EQ(c.selected->der(), fromUrlBase64(g_signCert));
  }
  // Only two cases reach the chooser: O=Velmo matches both Alice and Bob, and the stores hold two
  // certificates, since Carol is only in a container. Both choosers were cancelled.
  EXPECT_EQ((std::vector<std::string>{"CCertifySelDlg", "CCertifySelDlg"}), shown_) << "the chooser, twice";
}

// A failed argument check keeps the earlier selection; any later failure leaves none.
TEST_F(Selection, ArgumentChecksKeepTheSelection) {
  addStoreCert("5A08", "/CN=Kept", "kept");
  ASSERT_EQ(0, SelectCertBySn("5A08", nullptr));
  // Empty or missing required arguments are refused before any lookup, and the earlier selection
  // survives, as the check below shows.
  EXPECT_EQ(PTQ_ERR_BAD_ARG, SelectCertBySn("", nullptr));
  EXPECT_EQ(PTQ_ERR_BAD_ARG, SelectCertByDn("", nullptr, "CN"));
  EXPECT_EQ(PTQ_ERR_BAD_ARG, SelectCertByDn("Kept", nullptr, nullptr));
  EXPECT_EQ(PTQ_ERR_BAD_ARG, SelectCertByProvider(""));
  EXPECT_NE(nullptr, g_selectedCert);
  // A well-formed serial that matches nothing ends the earlier selection.
  EXPECT_EQ(PTQ_ACX_ERR_NOT_FOUND, SelectCertBySn("01", nullptr));
  EXPECT_EQ(nullptr, g_selectedCert);
}

TEST_F(Selection, HandlerAnswers) {
  addStoreCert("5A09", "/CN=Handlers", "handlers");
  addSm2ContainerCert("5A0B", "/CN=Container", "container");
  // An existing empty file, and a name beside it that does not exist, give the file handlers their
  // two failure cases.
  const std::string empty = (root_ / "empty.txt").string();
  testing_support::writeFile(empty, "");
  struct Case {
    const char* why;
    int (*handler)(const api::FieldReader&);
    std::vector<std::pair<const char*, std::string>> pairs;
    int result;
  };
  const Case cases[] = {
      {"oidName E is not accepted", Vyr_SelectCertByDn, {{"oidName", "E"}, {"oidval", urlBase64("x")}, {"algType", "ALL"}},
       PTQ_ERR_BAD_OID},
      {"oidval missing", Vyr_SelectCertByDn, {{"oidName", "CN"}, {"algType", "ALL"}}, PTQ_ERR_BAD_ARG},
      {"both empty offers every certificate (one here)", Vyr_SelectCertByDn,
       {{"oidName", ""}, {"oidval", ""}, {"algType", "all"}}, 0},
      {"CN with its value", Vyr_SelectCertByDn, {{"oidName", "CN"}, {"oidval", urlBase64("Handlers")}, {"algType", "RSA"}},
       0},
      {"by serial", Vyr_SelectCertBySn, {{"SN", "5A09"}, {"algType", "ALL"}}, 0},
      {"by attribute", Vyr_SelectCertByRdn, {{"oidName", "CN"}, {"oidval", urlBase64("Hand")}, {"algType", "ALL"}}, 0},
      {"by provider", Vyr_SelectCertByCspProvider, {{"provName", urlBase64("SM2")}}, 0},
      {"provider name not Base64", Vyr_SelectCertByCspProvider, {{"provName", "abc"}}, PTQ_ERR_BASE64_DECODE},
      {"unknown hash index before the Base64 check", Vyr_Sign_Hash, {{"algType", "9"}, {"oriData", "%%%"}},
       PTQ_ACX_ERR_HASH_ALG},
      {"the PKCS#7 form decodes first", Vyr_P7_Sign_Hash, {{"algType", "9"}, {"oriData", "%%%"}},
       PTQ_ERR_BASE64_DECODE},
      {"an empty file", Vyr_FileSign, {{"filePath", urlBase64(empty)}}, PTQ_ACX_ERR_HASH_FILE},
      {"a missing file to hash", Vyr_FileHashSign, {{"filePath", urlBase64(empty + ".none")}}, PTQ_ACX_ERR_HASH_FILE},
      {"P7 file sign without isDetached", Vyr_P7_FileSign, {{"filePath", urlBase64(empty)}}, PTQ_ERR_BAD_ARG},
      {"sign without data", Vyr_Sign, {{"algType", "RSA"}, {"oriData", ""}}, PTQ_ERR_BAD_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Fields fields(c.pairs);
    // A sentinel that no handler returns, so the next check proves each handler wrote g_lastError,
    // including for success.
    g_lastError = 12345;
    EXPECT_EQ(c.result, c.handler(fields.reader()));
    EXPECT_EQ(c.result, g_lastError);
    // A successful selection fills the certificate field.
    if (c.result == 0) EXPECT_NE(0, g_signCertLen);
    // Each case starts with nothing selected.
    server_releaseSelection();
  }
  EXPECT_TRUE(shown_.empty());
}

// A container whose key file held another certificate's key signed with err 0, and the
// signature did not verify with the certificate answered beside it. Such a key is not bound:
// -2009 with the glue's failure line, and no signature.
TEST_F(Selection, AKeyThatIsNotTheCertificatesSignsNothing) {
  const std::vector<KeyRoad> kCases = addCertificatesBesideOtherKeys("5A20", "5A21");
  // Signing log to a file, read back after the loop for the binding failure line.
  ASSERT_EQ(0, ptq_acx_setLog(path("sign.log").c_str(), 0));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // The certificate's container now holds the other key of the same kind.
    vwcyt_test::swapKeyFiles(root_.path(), c.keyStore, c.mine, c.other, c.keySpec);
    const Fields select(c.selection);
    // Selection still succeeds, because the mismatch shows only when signing binds the key to the
    // certificate.
    ASSERT_EQ(0, c.select(select.reader()));
    const Fields sign({{"algType", c.algType}, {"oriData", urlBase64("signed with a key not its own")}});
    // The handler returns the provider error while g_lastError holds -2009. No signature length is
    // left, and the selection is released.
    EXPECT_EQ(PTQ_ACX_ERR_CAPI_PROVIDER, Vyr_Sign(sign.reader()));
    EXPECT_EQ(-2009, g_lastError);
    EXPECT_EQ(0, g_signDataLen);
    EXPECT_EQ(nullptr, g_selectedCert);
    server_freeRequestResults();
  }
  // Logging is turned off before the file is read.
  ptq_acx_unsetLog();
  const std::string log = testing_support::readFile(root_ / "sign.log");
  const std::string line = "vwcyt_signctx_setCert fail -260043";
  // The failure line must appear at least twice, once for each road, since the second search
  // starts after the first hit.
  const size_t first = log.find(line);
  EXPECT_NE(std::string::npos, first) << log;
  EXPECT_NE(std::string::npos, log.find(line, first + 1)) << "once for each" << log;
  EXPECT_TRUE(shown_.empty());
}

// The comparison of a container's key with the certificate rides on the key decoded once per
// key file: a key file changed after a signature, whether another file is renamed in or the
// file is written over in place, is compared again before the next signature with that
// certificate, which signs nothing.
TEST_F(Selection, AKeyChangedAfterASignatureSignsNothing) {
  const std::vector<KeyRoad> kRoads = addCertificatesBesideOtherKeys("5A22", "5A23");
  // Swaps the road's two key files. Applied twice it restores the original files, which the third
  // step relies on.
  const auto swap = [this](const KeyRoad& r) {
    vwcyt_test::swapKeyFiles(root_.path(), r.keyStore, r.mine, r.other, r.keySpec);
  };
  // Steps run in order against the same containers, so each starts from the files the previous one
  // left. The last step copies the other key's file over the certificate's own while keeping its
  // name.
  const struct {
    const char* why;
    std::function<void(const KeyRoad&)> change;
    bool signs;
  } kSteps[] = {
      {"its own key", [](const KeyRoad&) {}, true},
      {"another key renamed in", swap, false},
      {"its own key renamed back", swap, true},
      {"another key written over it in place",
       [this](const KeyRoad& r) { vwcyt_test::copyKeyFileInPlace(root_.path(), r.keyStore, r.other, r.mine, r.keySpec); },
       false},
  };
  for (const KeyRoad& road : kRoads) {
    SCOPED_TRACE(road.why);
    for (const auto& step : kSteps) {
      SCOPED_TRACE(step.why);
      // The change is applied before selecting, so each signature meets the key files as they now
      // are.
      step.change(road);
      const Fields select(road.selection);
      ASSERT_EQ(0, road.select(select.reader()));
      const Fields sign({{"algType", road.algType}, {"oriData", urlBase64("signed after a change of key files")}});
      // A signature made with the right key, followed by a changed key file, must fail on the next
      // attempt, and restoring the key must make it sign again.
      if (step.signs) {
        EXPECT_EQ(0, Vyr_Sign(sign.reader()));
        EXPECT_LT(0, g_signDataLen);
      } else {
        EXPECT_EQ(PTQ_ACX_ERR_CAPI_PROVIDER, Vyr_Sign(sign.reader()));
        EXPECT_EQ(-2009, g_lastError);
        EXPECT_EQ(0, g_signDataLen);
      }
      // The selection ends after every signature, successful or not, so each step selects anew.
      EXPECT_EQ(nullptr, g_selectedCert);
      server_freeRequestResults();
    }
  }
  EXPECT_TRUE(shown_.empty());
}

// The signing log keeps the methods' own progress and failure lines, odd spellings included.
TEST_F(Selection, LogLines) {
  addStoreCert("5A0C", "/CN=Logged", "logged");
  // Every call below fails or finds nothing. Their return values are ignored, and only the lines
  // they write to the log are checked.
  ASSERT_EQ(0, ptq_acx_setLog(path("sign.log").c_str(), 0));
  Fields provider({{"provName", urlBase64("Nobody")}});
  Vyr_SelectCertByCspProvider(provider.reader());
  Fields p7({{"isDetached", "1"}, {"oriData", urlBase64("x")}, {"algType", "SM2"}});
  Vyr_P7_Sign(p7.reader());
  Fields raw({{"algType", "SM2"}, {"oriData", urlBase64("x")}});
  Vyr_Sign(raw.reader());
  Fields byDn({{"oidName", "E"}, {"oidval", urlBase64("a@b")}, {"algType", "ALL"}});
  Vyr_SelectCertByDn(byDn.reader());
  Fields bySn({{"SN", "77"}, {"algType", "ALL"}});
  Vyr_SelectCertBySn(bySn.reader());
  ptq_acx_unsetLog();
  const std::string log = testing_support::readFile(root_ / "sign.log");
  // Each line is looked for anywhere in the log, so their order is not checked. The expected texts
  // include trailing spaces and newlines where the handlers write them.
  for (const char* line : {
           "------------Vyr_SelectCertByCspProvider begin-------------------",
           "------------Vyr_SelectCertByCspProvider provName=Nobody-------------------",
           "------------Vyr_SelectCertByCspProvider end-------------------",
           "------------Vyr_P7_Sign start-------------------",
           "------------Sign start-------------------",
           "------------Sign end-------------------",
           "Vyr_P7_Sign Sign failed -3011 \n",
           "Vyr_Sign Sign failed -3011 (-3011)",
           "------------Vyr_Sign end err=-3011-------------------",
           "------------Vyr_SelectCertByDn oidName=E,oidValue=a@b,algType=-------------------",
           "Vyr_SelectCertByDn [strDN(E)] failed (-1055)",
           "------------Vyr_SelectCertBySn strHexSn=77,algType=ALL-------------------",
           "ptq_acx_findCertBySn for 77 failed -3011 (-3011)",
           "Vyr_SelectCertBySn SelectCertBySn failed -3011",
       })
    EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
}

// Values a hostile page may send end in an error code, with nothing selected.
TEST_F(Selection, HostileValuesAreRefused) {
  addStoreCert("5A0D", "/CN=Target", "target");
  std::string binary(3000, '\0');
  // Since 37 is odd, i * 37 + 1 passes through all 256 byte values every 256 bytes, zero included.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 37 + 1);
  // 6000 bytes encode to 8000 Base64 characters, which are then URL-encoded once more for oriData.
  const std::string longDigestText = stdBase64(std::vector<uint8_t>(6000, 0x41));
  struct Case {
    const char* why;
    int (*handler)(const api::FieldReader&);
    std::vector<std::pair<const char*, std::string>> pairs;
  };
  const Case cases[] = {
      {"names and values differ in number", Vyr_SelectCertByRdn,
       {{"oidName", "CN,O,OU"}, {"oidval", urlBase64("a,b")}, {"algType", "ALL"}}},
      {"a serial of 5000 digits", Vyr_SelectCertBySn, {{"SN", std::string(5000, 'F')}, {"algType", "ALL"}}},
      {"a provider name of binary bytes", Vyr_SelectCertByCspProvider, {{"provName", urlBase64(binary)}}},
      {"a DN value of binary bytes", Vyr_SelectCertByDn,
       {{"oidName", "DN"}, {"oidval", urlBase64(binary)}, {"algType", "RSA"}}},
      {"a digest of 6000 bytes", Vyr_Sign_Hash, {{"algType", "1"}, {"oriData", urlBase64(longDigestText)}}},
      {"a serial with control characters", Vyr_P7_Sign_Hash,
       {{"algType", "1"}, {"oriData", urlBase64(stdBase64(std::vector<uint8_t>(32, 1)))}, {"SN", "\x01\r\n"}}},
      {"a path that is not UTF-8", Vyr_FileSign, {{"filePath", urlBase64("/tmp/\xff\xfe")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Fields fields(c.pairs);
    // Each handler returns a negative code, and leaves neither a selection nor a signature.
    EXPECT_LT(c.handler(fields.reader()), 0);
    EXPECT_EQ(nullptr, g_selectedCert);
    EXPECT_EQ(nullptr, g_signData);
  }
}
