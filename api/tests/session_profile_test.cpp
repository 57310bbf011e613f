// One signing session under two profiles: what the server's profile and the plug-in's differ
// in (output alphabet, the signer's DN, Base64 data, the DN look-up, keeping a selection for
// a digest), with certificates of the software CSPs (no PIN). Signatures are judged by the
// openssl command line.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/front_end_errors.h"
#include "api/profile.h"
#include "api/sign_methods.h"
#include "api/signing_session.h"
#include "morv/vcore_codec.h"
#include "platform/dialog_host.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_log.h"
#include "support/pki_fixture.h"
#include "support/recording_dialog_host.h"
#include "support/test_support.h"
#include "support/vwcyt_fixture.h"

using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::PkiCert;
using testing_support::runOk;

namespace {

// The server's profile: URL-safe output, the signer's DN returned, data signed exactly as given, a
// DN selection matched against the named attribute, and no kept selection when signing a digest.
constexpr api::Profile kUrlProfile = {
    .alphabet = api::Alphabet::UrlSafe,
    .outputsSubjectDn = true,
    .decodesBase64Data = false,
    .dnLookup = api::DnLookup::DnOrAttribute,
    .chooserTemplate = 205,
    .pinTemplate = 206,
    .selectionShowsCert = true,
    .hashSignKeepsSelection = false,
    .logsSignBoundaries = true,
    .signFailureLogsSignCode = false,
    .logsProviderGatherFailure = false,
    .serialFailureRepeatsCode = true,
};

// The plug-in's profile: standard Base64 output, no DN, Base64 request data decoded before
// signing, a DN selection matched anywhere in the subject, and an earlier selection reused when
// signing a digest.
constexpr api::Profile kStandardProfile = {
    .alphabet = api::Alphabet::Standard,
    .outputsSubjectDn = false,
    .decodesBase64Data = true,
    .dnLookup = api::DnLookup::SubjectContains,
    .chooserTemplate = 104,
    .pinTemplate = 105,
    .selectionShowsCert = false,
    .hashSignKeepsSelection = true,
    .logsSignBoundaries = false,
    .signFailureLogsSignCode = true,
    .logsProviderGatherFailure = true,
    .serialFailureRepeatsCode = false,
};

// Maps the URL-safe characters '-', '_' and '~' back to '+', '/' and '=', so texts in either
// alphabet go through one standard decoder. The buffer holds text.size()/4*3+1 bytes, so 8
// characters get room for 7 bytes and decode to at most 6. A failed decode counts as a test
// failure and returns an empty vector.
std::vector<uint8_t> decodeBase64(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c == '~' ? '=' : c;
  std::vector<uint8_t> out(text.size() / 4 * 3 + 1);
  const int n = vcore_base64_decode(text.c_str(), 0, out.data(), static_cast<int>(out.size()));
  EXPECT_GT(n, 0) << text;
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The buffer gets size/3*4+8 characters, which leaves room for a padded last group. For example,
// "abc" gets 12 characters of room and encodes to the 4 characters "YWJj". A non-positive result
// leaves the text empty.
std::string standardBase64(const std::string& bytes) {
  std::string out(bytes.size() / 3 * 4 + 8, '\0');
  const int n = vcore_base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()), out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// True when none of the standard-only characters '+', '/' or '=' appear, which is what a URL-safe
// text looks like.
bool hasUrlOnlyCharacters(const std::string& text) { return text.find_first_of("+/=") == std::string::npos; }

// Each test builds short-lived api::Session objects over the shared selected_ and lastError_. The
// tests read selected_ after a session call, so a selection made through one session shows up
// here.
class SessionProfile : public vwcyt_test::CapiTest {
 protected:
  void SetUp() override {
    CapiTest::SetUp();
    auto host = std::make_unique<RecordingDialogHost>();  // every dialog ends as cancelled
    host_ = host.get();
    // The previous host is kept so TearDown can put it back. Any dialog a test opens is recorded
    // in host_->views, which the tests expect to stay empty.
    previousHost_ = platform::setDialogHost(std::move(host));
  }
  void TearDown() override {
    // Frees a selection that is left over when an assertion stops a test before the session
    // releases it.
    ptq_acx_certinfo_free(selected_);
    platform::setDialogHost(std::move(previousHost_));
    ptq_acx_log_reset();
    CapiTest::TearDown();
  }
  PkiCert addStoreCert(const std::string& serial, const std::string& subject, const std::string& container) {
    return vwcyt_test::addRsaStoreCert(serial, subject, container);
  }
  std::string path(const std::string& name) const { return (root_ / name).string(); }
  void writeBytes(const std::string& name, const std::vector<uint8_t>& bytes) const {
    testing_support::writeFile(root_ / name, std::string(bytes.begin(), bytes.end()));
  }
  // A signature text, judged by openssl against data.bin.
  void expectRawSignatureOver(const char* signature, const std::string& data, const std::string& signer) {
    testing_support::writeFile(root_ / "data.bin", data);
    // decodeBase64 accepts either alphabet, so the same check serves both profiles.
    writeBytes("raw.sig", decodeBase64(signature));
    // Checks a SHA-1 RSA signature over data.bin against the public key that writeFiles stored as
    // <signer>.pub.pem.
    runOk("openssl dgst -sha1 -verify " + path(signer + ".pub.pem") + " -signature " + path("raw.sig") + " " +
          path("data.bin"));
  }

  // The current certificate selection. Sessions read it, set it and clear it.
  ptq_acx_certinfo* selected_ = nullptr;
  int lastError_ = 0;
  // Not owned: it points into the host that the platform took over in SetUp.
  RecordingDialogHost* host_ = nullptr;
  std::unique_ptr<platform::DialogHost> previousHost_;
};

}  // namespace

TEST_F(SessionProfile, OutputAlphabetAndSignerDnFollowTheProfile) {
  const PkiCert pki = addStoreCert("6A01", "/C=CN/O=Velmo/CN=Profiles", "profiles");
  pki.writeFiles(root_.path(), "signer");
  const std::string data = "one session, two front ends";
  struct Case {
    const char* why;
    const api::Profile* profile;
    bool urlSafe;
    bool dn;
  } const cases[] = {
      {"the server's page reads URL-safe texts and the signer's DN", &kUrlProfile, true, true},
      {"the plug-in's page reads standard Base64 and no DN", &kStandardProfile, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Every case opens a fresh session with its profile over the same selection and error slot.
    api::Session session(*c.profile, selected_, lastError_);
    api::SignRequest request;
    request.data.assign(data.begin(), data.end());
    request.algorithm = "RSA";
    const api::SignResult result = api::runSign(session, request);
    ASSERT_EQ(0, result.code);
    // A successful signature releases the selection it signed with, so the next case starts with
    // none.
    EXPECT_EQ(nullptr, selected_) << "the selection ends with the signature";
    ASSERT_NE(nullptr, result.signature.get());
    ASSERT_NE(nullptr, result.certificate.get());
    const std::string signCert(result.certificate.get());
    // The certificate text in either alphabet decodes to the signer's DER bytes.
    EXPECT_EQ(pki.der(), decodeBase64(signCert));
    // The certificate text must be shorter than kCertTextSize, leaving room for its terminating
    // zero.
    EXPECT_LT(signCert.size(), api::kCertTextSize);
    // A 2048-bit signature and a certificate: "+", "/" or "=" appear in standard Base64 of
    // these sizes with near certainty, and never in the URL-safe form.
    EXPECT_EQ(c.urlSafe, hasUrlOnlyCharacters(std::string(result.signature.get()) + signCert));
    // Only the server's profile returns a non-empty DN.
    EXPECT_EQ(c.dn, result.dn != nullptr && result.dn.get()[0] != '\0');
    expectRawSignatureOver(result.signature.get(), data, "signer");
  }
  // No dialog opened in either case, so the host that cancels everything never affected a result.
  EXPECT_TRUE(host_->views.empty());
}

TEST_F(SessionProfile, Base64DataIsDecodedOnlyWhereTheProfileTakesIt) {
  const PkiCert pki = addStoreCert("6A02", "/CN=Base64 data", "base64");
  pki.writeFiles(root_.path(), "signer");
  api::SignRequest request;
  // "YWJj", sent with base64 set.
  const std::string text = standardBase64("abc");
  request.data.assign(text.begin(), text.end());
  request.base64 = true;

  api::Session decoding(kStandardProfile, selected_, lastError_);
  const api::SignResult decoded = api::runSign(decoding, request);
  ASSERT_EQ(0, decoded.code);
  // The decoding profile signs the three bytes "abc".
  expectRawSignatureOver(decoded.signature.get(), "abc", "signer");

  api::Session asGiven(kUrlProfile, selected_, lastError_);
  const api::SignResult given = api::runSign(asGiven, request);
  ASSERT_EQ(0, given.code);
  // The URL profile signs the four characters of the Base64 text itself.
  expectRawSignatureOver(given.signature.get(), text, "signer");

  // Not Base64: refused before any dialog, and an earlier selection ends too.
  ASSERT_EQ(0, decoding.selectBySn("6A02", nullptr).code);
  ASSERT_NE(nullptr, selected_);
  // Three characters are not a whole Base64 group, so the decoding profile cannot decode them.
  request.data = {'Y', 'W', 'J'};
  const api::SignResult refused = api::runSign(decoding, request);
  EXPECT_EQ(PTQ_ERR_BASE64_DECODE, refused.code);
  EXPECT_EQ(nullptr, selected_);
  EXPECT_EQ(nullptr, refused.signature.get());
  EXPECT_TRUE(host_->views.empty());
}

// In the server's cases, Alice's O attribute "Alibaba Velmo" matches "Alibaba" but not "Alice". In
// the plug-in's cases, a DN selection finds "Alice" in the CN whatever the oid, while an attribute
// selection still checks only O. Bob's O "Velmo" matches neither value.
TEST_F(SessionProfile, SelectionsFollowTheProfile) {
  const PkiCert alice = addStoreCert("6A03", "/C=CN/O=Alibaba Velmo/CN=Alice", "alice");
  addStoreCert("6A04", "/C=CN/O=Velmo/CN=Bob", "bob");
  struct Case {
    const char* why;
    const api::Profile* profile;
    api::SelectRequest::By by;
    const char* oid;
    const char* value;
    int result;
    bool showsCert;
  } const cases[] = {
      {"the server matches the named attribute: no O holds Alice", &kUrlProfile, api::SelectRequest::By::Dn, "O",
       "Alice", PTQ_ACX_ERR_NOT_FOUND, false},
      {"the server's selection shows the certificate", &kUrlProfile, api::SelectRequest::By::Dn, "O", "Alibaba", 0,
       true},
      {"the plug-in matches the text anywhere in the subject", &kStandardProfile, api::SelectRequest::By::Dn, "O",
       "Alice", 0, false},
      {"the plug-in's attribute selection matches the attribute", &kStandardProfile,
       api::SelectRequest::By::Attribute, "O", "Alice", PTQ_ACX_ERR_NOT_FOUND, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    api::Session session(*c.profile, selected_, lastError_);
    api::SelectRequest request;
    request.by = c.by;
    request.oidName = c.oid;
    request.value = c.value;
    request.algorithm = "";
    const api::SelectResult result = api::runSelect(session, request);
    ASSERT_EQ(c.result, result.code);
    if (c.result == 0) {
      ASSERT_NE(nullptr, selected_);
      EXPECT_STREQ("Alice", selected_->subjectCn);
    } else {
      EXPECT_EQ(nullptr, selected_);
    }
    // Only the server's profile returns the selected certificate's text, and a failed selection
    // returns none.
    EXPECT_EQ(c.showsCert, result.certificate != nullptr && result.certificate.get()[0] != '\0');
    if (c.showsCert) EXPECT_EQ(alice.der(), decodeBase64(result.certificate.get()));
    // The selection is released so that the next case starts with selected_ null.
    session.releaseSelection();
  }
  EXPECT_TRUE(host_->views.empty());
}

TEST_F(SessionProfile, DigestSigningKeepsAnEarlierSelectionOnlyWhereTheProfileSaysSo) {
  const PkiCert first = addStoreCert("6A05", "/CN=First", "first");
  const PkiCert second = addStoreCert("6A06", "/CN=Second", "second");
  first.writeFiles(root_.path(), "first");
  second.writeFiles(root_.path(), "second");
  std::vector<uint8_t> digest(32);
  // 32 bytes, the SHA-256 digest size: 0, 7, 14 up to 217, all within a byte.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 7);
  writeBytes("digest.bin", digest);
  struct Case {
    const char* why;
    const api::Profile* profile;
    const char* signer;
  } const cases[] = {
      {"the server selects anew by the serial", &kUrlProfile, "second"},
      {"the plug-in signs with the earlier selection", &kStandardProfile, "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    api::Session session(*c.profile, selected_, lastError_);
    // Selects First before the request, which names Second's serial.
    ASSERT_EQ(0, session.selectBySn("6A05", nullptr).code);
    api::SignHashRequest request;
    request.digestBase64 = standardBase64(std::string(digest.begin(), digest.end()));
    request.hashAlg = 103;
    request.serial = "6A06";
    const api::SignResult result = api::runSignHash(session, request);
    ASSERT_EQ(0, result.code);
    // Both profiles end the selection after signing a digest.
    EXPECT_EQ(nullptr, selected_);
    writeBytes("hash.sig", decodeBase64(result.signature.get()));
    // Checks the signature over the raw digest, which was not hashed again, with sha256 as the
    // digest type. The expected signer shows which certificate the profile used.
    runOk("openssl pkeyutl -verify -pubin -inkey " + path(std::string(c.signer) + ".pub.pem") +
          " -pkeyopt digest:sha256 -in " + path("digest.bin") + " -sigfile " + path("hash.sig"));
  }
}

// The front end's table gives text only for its own codes. Core codes such as PTQ_ERR_BAD_ARG get
// their text from the core, and 0 has no text in either.
TEST(FrontEndErrors, EveryCodeHasItsMeaningAndTheCoreKeepsItsOwn) {
  EXPECT_STREQ("a result is longer than its answer field", api_front_end_error_text(PTQ_ERR_FIELD_TOO_LONG));
  EXPECT_EQ(nullptr, api_front_end_error_text(PTQ_ERR_BAD_ARG)) << "-1001 is the core's";
  EXPECT_NE(nullptr, ptq_acx_error_text(PTQ_ERR_BAD_ARG));
  EXPECT_NE(nullptr, ptq_acx_error_text(PTQ_ERR_BASE64_ENCODE));
  EXPECT_EQ(nullptr, api_front_end_error_text(0));
}

// The session hands back only texts that a front end's answer field holds whole: a longer one
// is refused with -1057 rather than cut.
TEST(SessionTexts, CertificateAndDnTextsFitTheirFieldsOrAreRefused) {
  // No fixture is needed here. The selection stays null because these calls only format text.
  ptq_acx_certinfo* selected = nullptr;
  int lastError = 0;
  // 4091 characters plus the four-character tail make 4095, which with the terminating zero fill
  // the field. The 4096-character case leaves no room for the zero.
  const std::string longest(4091, 'A');
  std::string dnOfLongest;
  // "eHh4" is the Base64 of "xxx" and has no padding, so 255 copies give the 1020-character text
  // of 765 'x' bytes in either alphabet.
  for (int i = 0; i < 255; ++i) dnOfLongest += "eHh4";
  struct Case {
    const char* why;
    const api::Profile* profile;
    bool dn;  // a DN text, else a certificate text
    std::string in;
    int code;
    std::optional<std::string> out;
  } const cases[] = {
      {"the longest certificate text, URL-safe", &kUrlProfile, false, longest + "+/==", 0, longest + "-_~~"},
      {"the longest certificate text, standard", &kStandardProfile, false, longest + "+/==", 0, longest + "+/=="},
      {"a certificate text one longer", &kUrlProfile, false, std::string(4096, 'A'), PTQ_ERR_FIELD_TOO_LONG, {}},
      {"a DN, URL-safe", &kUrlProfile, true, "CN=Alice", 0, "Q049QWxpY2U~"},
      {"a DN, standard", &kStandardProfile, true, "CN=Alice", 0, "Q049QWxpY2U="},
      {"765 bytes encode to 1020 characters, the longest that fit", &kUrlProfile, true, std::string(765, 'x'), 0,
       dnOfLongest},
      {"766 bytes encode to 1024: no room for the zero", &kUrlProfile, true, std::string(766, 'x'),
       PTQ_ERR_FIELD_TOO_LONG, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    api::Session session(*c.profile, selected, lastError);
    int code = 0;
    // dnText Base64-encodes the DN in the profile's alphabet: "CN=Alice" is 8 bytes, which become
    // 12 characters ending in one pad. certificateText only swaps the alphabet of an existing
    // Base64 text.
    const api::OwnedText text = c.dn ? session.dnText(c.in.c_str(), code) : session.certificateText(c.in.c_str(), code);
    EXPECT_EQ(c.code, code);
    // A refused text comes back null, with the reason in code.
    ASSERT_EQ(c.out.has_value(), text != nullptr);
    if (c.out) EXPECT_EQ(*c.out, text.get());
  }
}
