// The admin command velmo_capi end to end, with PKCS#12 files from `openssl pkcs12 -export`.
#include <string>
#include <vector>

#include "capi_test_support.h"
#include "platform_testing/capi.h"

using namespace capi_test;
using testing_support::PlatformRoot;
using testing_support::runCommand;
using testing_support::runOk;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

const std::string kTool = VELMO_CAPI_TOOL;

std::string path(const TempDir& dir, const char* name) { return (dir / name).string(); }

// A key and self-signed certificate made by openssl, exported as PKCS#12 with a password.
void makePkcs12(const TempDir& dir, const std::string& keyOptions, const std::string& signOptions,
                const std::string& subject) {
  runOk("openssl genpkey " + keyOptions + " -out " + path(dir, "key.pem"));
  runOk("openssl req -new -x509 -key " + path(dir, "key.pem") + " " + signOptions + " -subj '" + subject +
        "' -days 30 -out " + path(dir, "cert.pem"));
  runOk("openssl pkey -in " + path(dir, "key.pem") + " -pubout -out " + path(dir, "pub.pem"));
  runOk("openssl pkcs12 -export -inkey " + path(dir, "key.pem") + " -in " + path(dir, "cert.pem") +
        " -passout pass:s3cret-pw -out " + path(dir, "cred.p12"));
}

// The MY store's only certificate signs data through the key its store entry links to.
std::vector<uint8_t> signThroughTheStore(ALG_ID algorithm, const std::string& data, std::string& subject) {
  StorePtr store(CertOpenSystemStoreW(0, u"MY"));
  EXPECT_TRUE(store);
  if (!store) return {};
  const CertPtr cert(CertEnumCertificatesInStore(store.get(), nullptr));
  EXPECT_TRUE(cert);
  if (!cert) return {};
  std::u16string text(512, u'\0');
  text.resize(CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, text.data(), 512) - 1);
  subject = utf8(text);
  HCRYPTPROV provider = 0;
  DWORD keySpec = 0;
  BOOL callerFree = FALSE;
  EXPECT_TRUE(CryptAcquireCertificatePrivateKey(cert.get(), CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &provider, &keySpec,
                                                &callerFree));
  return signWith(provider, algorithm, data, keySpec);
}

}  // namespace

TEST(CapiTool, ImportsAnRsaPkcs12AndRemovesIt) {
  PlatformRoot root;
  TempDir dir;
  makePkcs12(dir, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-sha256", "/C=CN/O=Velmo, Inc./CN=Alice");
  runOk(kTool + " register");
  EXPECT_NE(std::string::npos,
            runOk(kTool + " providers").find("Microsoft Enhanced RSA and AES Cryptographic Provider\t24"));

  // A wrong password imports nothing.
  const auto wrong = runCommand("echo wrong | " + kTool + " import " + path(dir, "cred.p12"));
  EXPECT_EQ(1, wrong.exitCode);
  EXPECT_EQ(std::string::npos, runOk(kTool + " stores").find("Alice"));

  // The password comes on standard input and appears in no output.
  const std::string imported = runOk("echo s3cret-pw | " + kTool + " import " + path(dir, "cred.p12"));
  EXPECT_EQ(std::string::npos, imported.find("s3cret-pw"));
  EXPECT_NE(std::string::npos, imported.find("keyspec exchange"));
  const std::string listed = runOk(kTool + " stores");
  EXPECT_NE(std::string::npos, listed.find("C=CN, O=\"Velmo, Inc.\", CN=Alice"));
  EXPECT_NE(std::string::npos, listed.find("key: Microsoft Enhanced RSA and AES Cryptographic Provider / {"));

  std::string subject;
  writeFile(dir / "data.bin", "tool data");
  writeBytes(dir / "sig.bin", [&] {
    auto s = signThroughTheStore(CALG_SHA_256, "tool data", subject);
    return std::vector<uint8_t>(s.rbegin(), s.rend());
  }());
  EXPECT_EQ("C=CN, O=\"Velmo, Inc.\", CN=Alice", subject);
  EXPECT_NE(std::string::npos, runOk("openssl dgst -sha256 -verify " + path(dir, "pub.pem") + " -signature " +
                                     path(dir, "sig.bin") + " " + path(dir, "data.bin"))
                                   .find("Verified OK"));
  EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());

  const std::string thumbprint = imported.substr(imported.find("thumbprint ") + 11, 40);
  runOk(kTool + " remove " + thumbprint);
  EXPECT_EQ(std::string::npos, runOk(kTool + " stores").find(thumbprint));
  EXPECT_EQ(std::string::npos, runOk(kTool + " containers").find("{"));
  EXPECT_EQ(1, runCommand(kTool + " remove " + thumbprint).exitCode);
}

TEST(CapiTool, ImportsAnSm2Pkcs12IntoANamedStoreAndContainer) {
  PlatformRoot root;
  TempDir dir;
  makePkcs12(dir, "-algorithm SM2", "-sm3 -sigopt distid:1234567812345678", "/CN=SM2 User");
  runOk(kTool + " register");
  runOk(kTool + " import --password s3cret-pw --container bank-key " + path(dir, "cred.p12"));
  EXPECT_NE(std::string::npos,
            runOk(kTool + " containers").find("Velmo SM2 Cryptographic Service Provider\n  bank-key signature"));

  std::string subject;
  writeFile(dir / "data.bin", "sm2 tool data");
  const auto signature = signThroughTheStore(CALG_SM3, "sm2 tool data", subject);
  ASSERT_EQ(64u, signature.size());
  std::vector<uint8_t> r(signature.rend() - 32, signature.rend()), s(signature.rbegin(), signature.rbegin() + 32);
  writeBytes(dir / "r.bin", r);
  writeBytes(dir / "s.bin", s);
  // The halves, each turned big-endian, as an ASN.1 SEQUENCE of two INTEGERs written by openssl.
  writeFile(dir / "sig.cnf", "asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x" + hexOf(r) + "\ns=INTEGER:0x" + hexOf(s) + "\n");
  runOk("openssl asn1parse -genconf " + path(dir, "sig.cnf") + " -noout -out " + path(dir, "sig.der"));
  EXPECT_NE(std::string::npos,
            runOk("openssl pkeyutl -verify -rawin -digest sm3 -pkeyopt distid:1234567812345678 -pubin -inkey " +
                  path(dir, "pub.pem") + " -sigfile " + path(dir, "sig.der") + " -in " + path(dir, "data.bin"))
                .find("Signature Verified Successfully"));
  EXPECT_EQ(2, runCommand(kTool + " import --keyspec both " + path(dir, "cred.p12")).exitCode);
}

// The tool says what it reads, turns the errors a person meets into words, and warns of a
// certificate that imports but cannot sign; it once printed bare codes (0x00000056 for a
// wrong password) and imported an expired certificate without a word.
TEST(CapiTool, SaysWhatItReadsAndWhatWentWrong) {
  PlatformRoot root;
  TempDir dir;
  const auto help = runCommand(kTool + " --help");
  EXPECT_EQ(0, help.exitCode);
  EXPECT_NE(std::string::npos, help.output.find("$VELMO_PLATFORM_ROOT")) << help.output;

  const time_t now = time(nullptr);
  struct Case {
    const char* why;
    time_t notBefore, notAfter;
    const char* keyUsage;
    const char* password;
    const char* said;  // nullptr: imports without a warning
  };
  const Case kCases[] = {
      {"a signing certificate", 0, 0, "critical,digitalSignature", "s3cret", nullptr},
      {"wrong password", 0, 0, "critical,digitalSignature", "wrong", "failed: the password is wrong"},
      {"expired", now - 7200, now - 3600, "critical,digitalSignature", "s3cret", "warning: the certificate has expired"},
      {"not yet valid", now + 3600, now + 7200, "nonRepudiation", "s3cret", "warning: the certificate is not valid yet"},
      {"encryption only", 0, 0, "keyEncipherment", "s3cret", "warning: the certificate's key usage does not allow signing"},
      {"no key usage", 0, 0, "", "s3cret", "warning: the certificate's key usage does not allow signing"},
  };
  int serial = 0x40;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    testing_support::CertSpec spec;
    spec.serialHex = std::to_string(++serial);
    spec.notBefore = c.notBefore;
    spec.notAfter = c.notAfter;
    spec.keyUsage = c.keyUsage;
    testing_support::makeCert(testing_support::KeyKind::Sm2, spec).writeFiles(dir.path(), "case");
    runOk("openssl pkcs12 -export -inkey " + path(dir, "case.key.pem") + " -in " + path(dir, "case.pem") +
          " -passout pass:s3cret -out " + path(dir, "case.p12"));
    const auto r = runCommand(kTool + " import --password " + c.password + " " + path(dir, "case.p12"));
    if (c.said == nullptr) {
      EXPECT_EQ(0, r.exitCode) << r.output;
      EXPECT_EQ(std::string::npos, r.output.find("warning")) << r.output;
      continue;
    }
    EXPECT_NE(std::string::npos, r.output.find(c.said)) << r.output;
  }
  writeFile(dir / "not.p12", "this is not a PKCS#12 file");
  const auto r = runCommand(kTool + " import --password x " + path(dir, "not.p12"));
  EXPECT_EQ(1, r.exitCode);
  EXPECT_NE(std::string::npos, r.output.find("failed: the file is not a PKCS#12")) << r.output;
}

// Registering the software CSPs makes the stores the signing programs search, whose
// absence was logged as an error at every signature.
TEST(CapiTool, RegisterMakesTheSearchedStores) {
  PlatformRoot root;
  runOk(kTool + " register");
  for (const char16_t* name : {u"MY", u"LUMBANK"}) {
    StorePtr store(CertOpenSystemStoreW(0, name));
    EXPECT_TRUE(store) << utf8(name);
  }
}
