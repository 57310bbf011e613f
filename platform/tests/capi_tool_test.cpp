// The admin command velmo_capi end to end, with PKCS#12 files from `openssl pkcs12 -export`.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "capi_test_support.h"
#include "platform/data_folder.h"
#include "platform_testing/capi.h"

using namespace capi_test;
using testing_support::PlatformRoot;
using testing_support::readFile;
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

// Every private key file under the data folder's key containers.
std::vector<std::filesystem::path> keyFiles(const PlatformRoot& root) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root / "csp", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().ends_with("-key.p8")) found.push_back(it->path());
  return found;
}

std::string valueAfter(const std::string& output, const std::string& label) {
  const size_t at = output.find(label + " ");
  if (at == std::string::npos) return "";
  const size_t start = at + label.size() + 1;
  return output.substr(start, output.find('\n', start) - start);
}

std::vector<uint8_t> bytesOf(const std::filesystem::path& path) {
  const std::string text = readFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

constexpr char kRsaCsp[] = "Microsoft Enhanced RSA and AES Cryptographic Provider";
constexpr char kRsaKeys[] = "RSA -pkeyopt rsa_keygen_bits:2048";

// Every file under the data folder's key containers with the SHA-256 of its bytes.
std::map<std::string, std::string> containerFiles(const PlatformRoot& root) {
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root / "csp", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() == ".lock") continue;
    const std::string bytes = readFile(it->path());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    found[it->path().string()] = testing_support::toHex(digest, sizeof digest);
  }
  return found;
}

// Whatever under the key containers is named as a writer's file not yet renamed into place.
std::vector<std::filesystem::path> leftovers(const PlatformRoot& root) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root / "csp", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with(".new-")) found.push_back(it->path());
  return found;
}

// The signature over data that the MY store's only certificate makes, judged with the
// public key in pub.pem of dir.
bool storeSignatureVerifies(const TempDir& dir, const std::string& data) {
  std::string subject;
  const auto signature = signThroughTheStore(CALG_SHA_256, data, subject);
  writeFile(dir / "data.bin", data);
  writeBytes(dir / "sig.bin", std::vector<uint8_t>(signature.rbegin(), signature.rend()));
  return runCommand("openssl dgst -sha256 -verify " + path(dir, "pub.pem") + " -signature " + path(dir, "sig.bin") +
                    " " + path(dir, "data.bin"))
             .output.find("Verified OK") != std::string::npos;
}

// Imports the credential makePkcs12 made; the tool's output.
std::string importCredential(const TempDir& dir, const std::string& options = "") {
  return runOk(kTool + " import --password s3cret-pw " + options + path(dir, "cred.p12"));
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

// The stores' listing printed a certificate's name as it was: ESC [2J cleared the screen,
// ESC ]0; set the window title, CR LF printed a line of its own and U+009B began a control
// sequence. The name is printed escaped; a Chinese name reads as it is.
TEST(CapiTool, ListsACertificatesNameEscaped) {
  PlatformRoot root;
  TempDir dir;
  makePkcs12(dir, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-utf8 -sha256",
             "/O=张三银行/CN=Mallory\x1B[2J\x1B]0;TITLE\x07\r\n  0000 CN=Evil\xC2\x9B");
  runOk(kTool + " register");
  const std::string imported = importCredential(dir);
  const std::string thumbprint = valueAfter(imported, "thumbprint");
  ASSERT_EQ(40u, thumbprint.size()) << imported;
  const std::string listed = runOk(kTool + " stores");
  EXPECT_EQ(std::string::npos, testing_support::findControl(listed, "\n")) << listed;
  EXPECT_TRUE(testing_support::isUtf8(listed)) << listed;
  EXPECT_NE(std::string::npos,
            listed.find("\n  " + thumbprint + "  O=张三银行, CN=\"Mallory\\x1B[2J\\x1B]0;TITLE\\x07\\r\\n  0000 " +
                        "CN=Evil\\xC2\\x9B\"\n    key: "))
      << listed;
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

// Importing one PKCS#12 again made a second key container and left the first behind, with
// the private key unencrypted in it; removing the certificate then took only the second.
TEST(CapiTool, ImportingTwiceThenRemovingLeavesNoKeyFile) {
  PlatformRoot root;
  TempDir dir;
  makePkcs12(dir, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-sha256", "/CN=Twice");
  runOk(kTool + " register");
  const std::string first = importCredential(dir);
  const std::string second = importCredential(dir);
  EXPECT_EQ(valueAfter(first, "thumbprint"), valueAfter(second, "thumbprint"));
  EXPECT_NE(std::string::npos,
            second.find("removed container " + std::string(kRsaCsp) + " / " + valueAfter(first, "container")))
      << second;
  EXPECT_EQ(1u, keyFiles(root).size());
  EXPECT_NE(std::string::npos, runOk(kTool + " stores").find(valueAfter(second, "container")));
  std::string subject;
  EXPECT_EQ(256u, signThroughTheStore(CALG_SHA_256, "twice", subject).size());
  EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());

  runOk(kTool + " remove " + valueAfter(second, "thumbprint"));
  EXPECT_TRUE(keyFiles(root).empty()) << keyFiles(root).front();
}

// Removing a certificate takes its key out of every container that holds it, not only the
// one its store entry links to; a key another store entry links to stays with that entry, a
// container that holds another key as well keeps that one, and the key kept with another
// certificate that a store holds stays, named in a warning. Beside a certificate that no
// store holds any more, the key goes.
TEST(CapiTool, RemovingACertificateTakesItsKeyFromEveryContainerThatNothingElseNeeds) {
  PlatformRoot root;
  TempDir dir;
  makePkcs12(dir, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-sha256", "/CN=Everywhere");
  runOk("openssl pkcs8 -topk8 -nocrypt -in " + path(dir, "key.pem") + " -outform DER -out " + path(dir, "key.p8"));
  runOk("openssl x509 -in " + path(dir, "cert.pem") + " -outform DER -out " + path(dir, "cert.der"));
  runOk("openssl req -new -x509 -key " + path(dir, "key.pem") + " -subj /CN=Renewed -days 30 -outform DER -out " +
        path(dir, "renewed.der"));
  runOk("openssl req -new -x509 -key " + path(dir, "key.pem") + " -subj /CN=Gone -days 30 -outform DER -out " +
        path(dir, "gone.der"));
  runOk("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + path(dir, "other.pem"));
  runOk("openssl pkcs8 -topk8 -nocrypt -in " + path(dir, "other.pem") + " -outform DER -out " + path(dir, "other.p8"));
  runOk(kTool + " register");
  const std::string mine = importCredential(dir);
  const std::string bank = importCredential(dir, "--store LUMBANK ");
  const auto key = bytesOf(dir / "key.p8"), cert = bytesOf(dir / "cert.der"), other = bytesOf(dir / "other.p8");
  const struct {
    const char16_t* container;
    DWORD keySpec;
    const std::vector<uint8_t>& key;
    std::vector<uint8_t> cert;
  } kContainers[] = {
      {u"left-over", AT_KEYEXCHANGE, key, cert},                 // the key with its certificate, linked from no store
      {u"key-only", AT_SIGNATURE, key, {}},                      // the key without a certificate
      {u"shared", AT_KEYEXCHANGE, key, cert},                    // the key, and another key beside it
      {u"shared", AT_SIGNATURE, other, {}},
      {u"renewed", AT_KEYEXCHANGE, key, bytesOf(dir / "renewed.der")},  // the key of another certificate too
      {u"gone", AT_KEYEXCHANGE, key, bytesOf(dir / "gone.der")},        // ... one that no store holds
      {u"unrelated", AT_SIGNATURE, other, {}},
  };
  for (const auto& c : kContainers)
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              platform::capi::writeKeyContainer(platform::capi::kEnhancedRsaAesProvider, c.container, c.keySpec,
                                                c.key, c.cert));
  ASSERT_EQ(9u, keyFiles(root).size());
  {  // The renewed certificate is in a store, without a link to its key.
    const auto renewed = bytesOf(dir / "renewed.der");
    StorePtr store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"OTHER"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, renewed.data(),
                                                 static_cast<DWORD>(renewed.size()), CERT_STORE_ADD_USE_EXISTING, nullptr));
  }

  const auto removed = runCommand(kTool + " remove " + valueAfter(mine, "thumbprint"));
  EXPECT_EQ(0, removed.exitCode) << removed.output;
  for (const std::string& gone :
       {valueAfter(mine, "container"), std::string("left-over"), std::string("key-only"), std::string("gone")})
    EXPECT_NE(std::string::npos, removed.output.find("removed container " + std::string(kRsaCsp) + " / " + gone + "\n"))
        << gone << "\n" << removed.output;
  EXPECT_NE(std::string::npos,
            removed.output.find("removed the exchange key of container " + std::string(kRsaCsp) + " / shared\n"))
      << removed.output;
  EXPECT_NE(std::string::npos, removed.output.find("warning: the key container " + std::string(kRsaCsp) +
                                                    " / renewed keeps the certificate's key as its exchange key with "
                                                    "another certificate"))
      << removed.output;
  const std::string containers = runOk(kTool + " containers");
  for (const std::string& kept : {valueAfter(bank, "container") + " exchange", std::string("shared signature\n"),
                                  std::string("renewed exchange"), std::string("unrelated signature")})
    EXPECT_NE(std::string::npos, containers.find("  " + kept)) << kept << "\n" << containers;
  EXPECT_EQ(4u, keyFiles(root).size());

  runOk(kTool + " remove --store LUMBANK " + valueAfter(bank, "thumbprint"));
  EXPECT_EQ(std::string::npos, runOk(kTool + " containers").find(valueAfter(bank, "container")));
  EXPECT_EQ(3u, keyFiles(root).size());  // the other key, twice, and the renewed certificate's
}

// `remove --keep-key` leaves every container as it was.
TEST(CapiTool, RemovingWithKeepKeyLeavesTheKey) {
  PlatformRoot root;
  TempDir dir;
  makePkcs12(dir, "-algorithm SM2", "-sm3 -sigopt distid:1234567812345678", "/CN=Kept");
  runOk(kTool + " register");
  const std::string imported = importCredential(dir);
  const std::string removed = runOk(kTool + " remove --keep-key " + valueAfter(imported, "thumbprint"));
  EXPECT_EQ(std::string::npos, removed.find("removed container")) << removed;
  EXPECT_EQ(1u, keyFiles(root).size());
}

// PKCS12_parse checks a MAC whenever it is given a password, so a file made with
// `openssl pkcs12 -nomac` was refused as "not a PKCS#12"; it is read bag by bag now, and a
// wrong password still shows, through the MAC where there is one and through the sealed
// bags where there is none.
TEST(CapiTool, ReadsAPkcs12WithoutAMac) {
  TempDir dir;
  makePkcs12(dir, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-sha256", "/CN=No MAC");
  struct Case {
    const char* why;
    const char* exportOptions;
    const char* passwordOut;
    const char* passwordIn;
    const char* said;  // nullptr: imports and signs
  };
  const Case kCases[] = {
      {"no MAC", "-nomac", "s3cret", "s3cret", nullptr},
      {"no MAC, legacy ciphers", "-nomac -legacy", "s3cret", "s3cret", nullptr},
      {"no MAC, empty password", "-nomac", "", "", nullptr},
      {"no MAC, legacy ciphers, empty password", "-nomac -legacy", "", "", nullptr},
      {"no MAC, nothing sealed", "-nomac -keypbe NONE -certpbe NONE", "s3cret", "any", nullptr},
      {"no MAC, wrong password", "-nomac", "s3cret", "wrong", "failed: the password is wrong"},
      {"no MAC, legacy ciphers, wrong password", "-nomac -legacy", "s3cret", "wrong", "failed: the password is wrong"},
      {"MAC, wrong password", "", "s3cret", "wrong", "failed: the password is wrong"},
      {"MAC, legacy ciphers, wrong password", "-legacy", "s3cret", "wrong", "failed: the password is wrong"},
  };
  writeFile(dir / "data.bin", "no mac data");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    PlatformRoot root;
    runOk(kTool + " register");
    runOk("openssl pkcs12 -export " + std::string(c.exportOptions) + " -inkey " + path(dir, "key.pem") + " -in " +
          path(dir, "cert.pem") + " -passout 'pass:" + c.passwordOut + "' -out " + path(dir, "case.p12"));
    const auto r = runCommand(kTool + " import --password '" + c.passwordIn + "' " + path(dir, "case.p12"));
    if (c.said != nullptr) {
      EXPECT_EQ(1, r.exitCode) << r.output;
      EXPECT_NE(std::string::npos, r.output.find(c.said)) << r.output;
      EXPECT_TRUE(keyFiles(root).empty());
      continue;
    }
    ASSERT_EQ(0, r.exitCode) << r.output;
    std::string subject;
    const auto signature = signThroughTheStore(CALG_SHA_256, "no mac data", subject);
    writeBytes(dir / "sig.bin", std::vector<uint8_t>(signature.rbegin(), signature.rend()));
    EXPECT_NE(std::string::npos, runOk("openssl dgst -sha256 -verify " + path(dir, "pub.pem") + " -signature " +
                                       path(dir, "sig.bin") + " " + path(dir, "data.bin"))
                                     .find("Verified OK"));
  }
}

// A signature here is at most 256 bytes, so an RSA key above 2048 bits imported without a
// word and then failed at every signature.
TEST(CapiTool, WarnsOfAnRsaKeyThatCannotSignHere) {
  struct Case {
    int bits;
    bool warned;
  };
  for (const Case c : {Case{2048, false}, Case{3072, true}}) {
    SCOPED_TRACE(c.bits);
    PlatformRoot root;
    TempDir dir;
    makePkcs12(dir, "-algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(c.bits),
               "-sha256 -addext keyUsage=critical,digitalSignature", "/CN=Large");
    const auto r = runCommand(kTool + " import --password s3cret-pw " + path(dir, "cred.p12"));
    EXPECT_EQ(0, r.exitCode) << r.output;
    const std::string warning = "velmo_capi: warning: the certificate's RSA key of " + std::to_string(c.bits) +
                                " bits does not allow signing here (at most 2048 bits)";
    EXPECT_EQ(c.warned, r.output.find(warning) != std::string::npos) << r.output;
    EXPECT_EQ(c.warned, r.output.find("warning") != std::string::npos) << r.output;
  }
}

// Imports and removals in several processes at once read the store's link and change the
// containers under one lock, so the imports of one certificate leave exactly one container,
// the one its store entry links to.
TEST(CapiTool, ImportsRunningAtOnceLeaveOneContainer) {
  PlatformRoot root;
  TempDir dir;
  makePkcs12(dir, "-algorithm SM2", "-sm3 -sigopt distid:1234567812345678", "/CN=At Once");
  runOk(kTool + " register");
  std::string imports;
  for (int i = 0; i < 6; ++i)
    imports += kTool + " import --password s3cret-pw " + path(dir, "cred.p12") + " > " + path(dir, "out") +
               std::to_string(i) + " 2>&1 & ";
  runOk(imports + "wait");
  EXPECT_EQ(1u, keyFiles(root).size());
  const std::string stores = runOk(kTool + " stores");
  const size_t link = stores.find("Provider / ");
  ASSERT_NE(std::string::npos, link) << stores;
  const std::string linked = stores.substr(link + 11, stores.find(' ', link + 11) - link - 11);
  EXPECT_NE(std::string::npos, runOk(kTool + " containers").find("  " + linked + " signature")) << linked;
  std::string subject;
  EXPECT_EQ(64u, signThroughTheStore(CALG_SM3, "at once", subject).size());
  EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());
}

// A damaged hive listed as an empty store, with exit status 0; the command names the file.
TEST(CapiTool, NamesADamagedHiveInsteadOfListingNothing) {
  PlatformRoot root;
  TempDir dir;
  makePkcs12(dir, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-sha256", "/CN=Damaged hive");
  runOk(kTool + " register");
  importCredential(dir);
  const auto hive = root / "registry" / "HKEY_CURRENT_USER.reg";
  std::string text = readFile(hive);
  text[text.find("=hex:") + 6] = 'x';
  writeFile(hive, text);
  for (const char* command : {" stores", " containers", " import --password s3cret-pw "}) {
    SCOPED_TRACE(command);
    const std::string arguments = command + (std::string(command) == " import --password s3cret-pw " ? path(dir, "cred.p12") : "");
    const auto result = runCommand(kTool + arguments);
    EXPECT_EQ(1, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("velmo_capi: " + hive.string() + ": line ")) << result.output;
  }
  EXPECT_EQ(text, readFile(hive));
}

// A full disk read as "error 0x00000005" (access denied). In a small tmpfs of its own the
// import names the file it could not write and the full disk.
TEST(CapiTool, AFullDiskIsNamedWithTheFile) {
  PlatformRoot root;
  TempDir dir;
  makePkcs12(dir, "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "-sha256", "/CN=Full disk");
  const std::string folder = root.path().string();
  writeFile(dir / "full-disk.sh",
            "set -e; mount -t tmpfs -o size=64k,mode=0700 velmo-full " + folder + "; " + kTool + " register; " +
                "dd if=/dev/zero of=" + folder + "/filler bs=4k count=64 2>/dev/null || true; " + kTool +
                " import --password s3cret-pw " + path(dir, "cred.p12") + " && exit 9 || echo exit=$?; " + kTool +
                " stores");
  const auto result = runCommand("unshare -m --propagation private sh " + path(dir, "full-disk.sh") + " 2>&1");
  EXPECT_EQ(0, result.exitCode) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("velmo_capi: importing the PKCS#12 failed: " + folder + "/"))
      << result.output;
  EXPECT_NE(std::string::npos, result.output.find(": the disk is full; ")) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("(error 0x00000070)\nexit=1\n")) << result.output;
  EXPECT_EQ(std::string::npos, result.output.find("Full disk")) << "the certificate was listed: " << result.output;
}

// An import into a container that held another certificate's key under the same key spec
// wrote over it: that key was lost, and its certificate's store entry, still linked to the
// container, signed with the new key. Such an import is refused and changes nothing; the
// same key again imports as before.
TEST(CapiTool, AnImportNeverWritesOverAnotherKey) {
  PlatformRoot root;
  TempDir first, second;
  makePkcs12(first, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=First in the box");
  makePkcs12(second, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=Second for the box");
  runOk(kTool + " register");
  const std::string imported = importCredential(first, "--container box ");
  const auto containersBefore = containerFiles(root);
  const std::string storesBefore = runOk(kTool + " stores");

  const auto refused = runCommand(kTool + " import --password s3cret-pw --container box " + path(second, "cred.p12"));
  EXPECT_EQ(1, refused.exitCode);
  EXPECT_NE(std::string::npos, refused.output.find("velmo_capi: importing the PKCS#12 failed: the key container " +
                                                   std::string(kRsaCsp) + " / box holds another exchange key, which "
                                                   "stays as it is; nothing was imported"))
      << refused.output;
  EXPECT_EQ(std::string::npos, refused.output.find("thumbprint")) << refused.output;
  EXPECT_EQ(containersBefore, containerFiles(root));
  EXPECT_EQ(storesBefore, runOk(kTool + " stores"));
  EXPECT_TRUE(storeSignatureVerifies(first, "signed by the first certificate's own key"));

  const std::string again = importCredential(first, "--container box ");
  EXPECT_EQ(valueAfter(imported, "thumbprint"), valueAfter(again, "thumbprint"));
  EXPECT_EQ(std::string::npos, again.find("removed")) << again;
  EXPECT_EQ(containersBefore, containerFiles(root));

  // Nor is a key written over that does not read.
  const auto unreadable = root / "csp" / "Microsoft RSA" / "box" / "signature-key.p8";
  writeFile(unreadable, "not a key");
  ASSERT_EQ(0, ::chmod(unreadable.c_str(), 0600));
  const auto damaged =
      runCommand(kTool + " import --password s3cret-pw --container box --keyspec signature " + path(second, "cred.p12"));
  EXPECT_EQ(1, damaged.exitCode);
  EXPECT_NE(std::string::npos, damaged.output.find("/ box holds an unreadable signature key")) << damaged.output;
  EXPECT_EQ("not a key", readFile(unreadable));
  EXPECT_EQ(storesBefore, runOk(kTool + " stores"));
}

// Two certificates imported into one container under its two key specs both stayed on disk
// after both were removed: each removal kept the whole container for the other's key.
TEST(CapiTool, RemovingBothCertificatesOfASharedContainerLeavesNoKey) {
  PlatformRoot root;
  TempDir first, second;
  makePkcs12(first, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=Signature key");
  makePkcs12(second, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=Exchange key");
  runOk(kTool + " register");
  const std::string signer = importCredential(first, "--container box --keyspec signature ");
  const std::string exchanger = importCredential(second, "--container box ");
  ASSERT_EQ(2u, keyFiles(root).size());

  const std::string removedFirst = runOk(kTool + " remove " + valueAfter(signer, "thumbprint"));
  EXPECT_NE(std::string::npos,
            removedFirst.find("removed the signature key of container " + std::string(kRsaCsp) + " / box\n"))
      << removedFirst;
  EXPECT_EQ(1u, keyFiles(root).size());
  EXPECT_NE(std::string::npos, runOk(kTool + " containers").find("  box exchange\n"));
  EXPECT_TRUE(storeSignatureVerifies(second, "the other key of the container still signs"));

  const std::string removedSecond = runOk(kTool + " remove " + valueAfter(exchanger, "thumbprint"));
  EXPECT_NE(std::string::npos, removedSecond.find("removed container " + std::string(kRsaCsp) + " / box\n"))
      << removedSecond;
  EXPECT_TRUE(keyFiles(root).empty()) << keyFiles(root).front();
  EXPECT_EQ(std::string::npos, runOk(kTool + " containers").find("box"));
}

// A writer killed before its rename left its file behind: a private key in a hidden temporary
// file of a container, which no import or removal found, or a container folder that held
// nothing else. Each leftover is laid out here as such a writer leaves it (a mkostemp or
// mkdtemp name, mode 0600 or 0700, the key's PKCS#8); the next change of a container under
// the containers' lock takes it away, and a container made empty on purpose stays.
TEST(CapiTool, WhatAKilledWriterLeftGoesWithTheNextImportOrRemove) {
  TempDir first, second;
  makePkcs12(first, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=Left behind");
  makePkcs12(second, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=Next import");
  runOk("openssl pkcs8 -topk8 -nocrypt -in " + path(first, "key.pem") + " -outform DER -out " + path(first, "key.p8"));
  const std::string key = readFile(first / "key.p8");
  const struct {
    const char* why;
    std::string next;  // the command after the killed one; {thumbprint} stands for the import's
    size_t keysLeft;
  } kNext[] = {
      {"an import into another container", kTool + " import --password s3cret-pw " + path(second, "cred.p12"), 2},
      {"the same import again", kTool + " import --password s3cret-pw --container box " + path(first, "cred.p12"), 1},
      {"the certificate's removal", kTool + " remove {thumbprint}", 0},
  };
  for (const auto& c : kNext) {
    SCOPED_TRACE(c.why);
    PlatformRoot root;
    runOk(kTool + " register");
    const std::string imported = importCredential(first, "--container box ");
    Provider empty;
    ASSERT_TRUE(CryptAcquireContextW(empty.out(), u"made-empty", platform::capi::kEnhancedRsaAesProvider,
                                     PROV_RSA_AES, CRYPT_NEWKEYSET));
    const auto rsaStore = root / "csp" / "Microsoft RSA";
    const auto sm2Store = root / "csp" / "Velmo SM2 Cryptographic Service Provider";
    const struct {
      std::filesystem::path folder;  // made 0700 when missing
      const char* file;
    } kLeftovers[] = {
        {rsaStore / "box", ".new-Kq3ZxT"},                                        // a key half renamed in its container
        {rsaStore / "%7B0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9%7D", ".new-AbCdEf"},  // an earlier writer's new folder
        {rsaStore / ".new-9xYz12", "exchange-key.p8"},                             // a staged container
        {sm2Store / ".new-Zz0011", "signature-key.p8"},
    };
    for (const auto& l : kLeftovers) {
      std::filesystem::create_directories(l.folder);
      ASSERT_EQ(0, ::chmod(l.folder.c_str(), 0700));
      writeFile(l.folder / l.file, key);
      ASSERT_EQ(0, ::chmod((l.folder / l.file).c_str(), 0600));
    }
    ASSERT_EQ(4u, leftovers(root).size());

    std::string next = c.next;
    if (const size_t at = next.find("{thumbprint}"); at != std::string::npos)
      next.replace(at, 12, valueAfter(imported, "thumbprint"));
    runOk(next);
    EXPECT_TRUE(leftovers(root).empty()) << leftovers(root).front();
    EXPECT_FALSE(std::filesystem::exists(kLeftovers[1].folder));
    const std::string containers = runOk(kTool + " containers");
    EXPECT_NE(std::string::npos, containers.find("  made-empty\n")) << containers;
    EXPECT_EQ(c.keysLeft, keyFiles(root).size());
  }
}

// A renewed certificate (the same key) imported into the original's container and removed
// before the original left the key on disk: the container's certificate file named the
// renewed one, so the original's removal kept the key "with another certificate" that no
// store held any more. Once every certificate that links a key is removed, in either order,
// no copy of it is left.
TEST(CapiTool, RemovingARenewedCertificateAndTheOriginalInEitherOrderLeavesNoKey) {
  TempDir dir;
  makePkcs12(dir, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=Original");
  runOk("openssl req -new -x509 -key " + path(dir, "key.pem") + " -sha256 -subj /CN=Renewed -days 60 -out " +
        path(dir, "renewed.pem"));
  runOk("openssl pkcs12 -export -inkey " + path(dir, "key.pem") + " -in " + path(dir, "renewed.pem") +
        " -passout pass:s3cret-pw -out " + path(dir, "renewed.p12"));
  for (const bool renewedFirst : {true, false}) {
    SCOPED_TRACE(renewedFirst ? "the renewed certificate first" : "the original first");
    PlatformRoot root;
    runOk(kTool + " register");
    const std::string original = importCredential(dir, "--container box ");
    const std::string renewed = runOk(kTool + " import --password s3cret-pw --container box " + path(dir, "renewed.p12"));
    ASSERT_EQ(1u, keyFiles(root).size());
    std::string order[] = {valueAfter(renewed, "thumbprint"), valueAfter(original, "thumbprint")};
    if (!renewedFirst) std::swap(order[0], order[1]);

    const auto first = runCommand(kTool + " remove " + order[0]);
    EXPECT_EQ(0, first.exitCode) << first.output;
    EXPECT_EQ(std::string::npos, first.output.find("removed")) << first.output;
    EXPECT_TRUE(storeSignatureVerifies(dir, "the certificate left still signs with the key"));

    const auto second = runCommand(kTool + " remove " + order[1]);
    EXPECT_EQ(0, second.exitCode) << second.output;
    EXPECT_EQ(std::string::npos, second.output.find("warning")) << second.output;
    EXPECT_NE(std::string::npos, second.output.find("removed container " + std::string(kRsaCsp) + " / box\n"))
        << second.output;
    EXPECT_TRUE(keyFiles(root).empty()) << keyFiles(root).front();
  }
}

// A key container another account owns or may write was passed over without a word: `stores`
// listed the store, `remove` took the certificate out of the store and left the key. Every
// command of both tools refuses the data folder, naming the container and the command that
// mends it, and a removal through the library stops before it changes anything.
TEST(CapiTool, AContainerAnotherAccountCouldHaveFilledIsNamedAndNothingIsRemoved) {
  TempDir dir;
  makePkcs12(dir, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=Spoiled box");
  const struct {
    const char* why;
    uid_t owner;
    mode_t mode;
    const char* fix;
  } kCases[] = {
      {"every account may write the container", 0, 0777, "chmod 700 "},
      {"the container is another account's", 65534, 0700, "chown -R root "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    PlatformRoot root;
    runOk(kTool + " register");
    const std::string thumbprint = valueAfter(importCredential(dir, "--container box "), "thumbprint");
    const auto box = root / "csp" / "Microsoft RSA" / "box";
    ASSERT_EQ(0, ::chown(box.c_str(), c.owner, c.owner));
    ASSERT_EQ(0, ::chmod(box.c_str(), c.mode));

    for (const std::string& command :
         {kTool + " stores", kTool + " containers", kTool + " remove " + thumbprint,
          kTool + " import --password s3cret-pw " + path(dir, "cred.p12"),
          std::string(VELMO_REG_TOOL) + " keys 'HKCU\\SOFTWARE\\Microsoft\\SystemCertificates'"}) {
      SCOPED_TRACE(command);
      const auto r = runCommand(command);
      EXPECT_EQ(1, r.exitCode) << r.output;
      EXPECT_NE(std::string::npos, r.output.find(": " + box.string() + ": ")) << r.output;
      EXPECT_NE(std::string::npos, r.output.find(c.fix + ("'" + box.string() + "'"))) << r.output;
    }

    platform::capi::RemoveResult removed;
    EXPECT_EQ(static_cast<DWORD>(NTE_PERM), platform::capi::removeCertificate(thumbprint, {}, removed));
    EXPECT_FALSE(removed.certificateRemoved);
    const auto problem = platform::lastFileProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(box, problem->path);

    ASSERT_EQ(0, ::chown(box.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(box.c_str(), 0700));
    EXPECT_NE(std::string::npos, runOk(kTool + " stores").find(thumbprint));
    EXPECT_EQ(1u, keyFiles(root).size());
  }
}

// An import killed after its container was renamed into place but before the store was
// written left a whole container, a private key that no store entry names, and no later
// import or removal took it away. strace kills the import where it starts to write the store
// (the hive's lock, which only writers open) or where its marks go; the next change under
// the containers' lock takes out what it added that no store entry links (a container it
// made, a key it added to a container) and keeps a key that its store entry links.
TEST(CapiTool, AnImportKilledBeforeItsStoreEntryLeavesNoKeyBehind) {
  TempDir killed, held, next;
  makePkcs12(killed, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=Killed import");
  makePkcs12(held, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=Held before");
  makePkcs12(next, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=Next import");
  const struct {
    const char* why;
    bool boxHeldAKey;      // box held another certificate's signature key before
    const char* killedAt;  // below the data folder: the file whose open or removal kills
    const char* calls;     // the system calls on it that kill
    bool linked;           // the killed import's store entry was written
  } kCases[] = {
      {"a new container, killed at the store write", false, "registry/HKEY_CURRENT_USER.lock", "openat", false},
      {"a key added to a container, killed at the store write", true, "registry/HKEY_CURRENT_USER.lock", "openat",
       false},
      {"a new container, killed after the store write", false, "csp/Microsoft RSA/box/.import-container",
       "unlink,unlinkat", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    PlatformRoot root;
    runOk(kTool + " register");
    if (c.boxHeldAKey) importCredential(held, "--container box --keyspec signature ");
    const std::string at = (root / c.killedAt).string();
    const auto run = runCommand("strace -f -qq -o /dev/null -P '" + at + "' -e trace=" + c.calls + " -e inject=" +
                                c.calls + ":signal=KILL " + kTool + " import --password s3cret-pw --container box " +
                                path(killed, "cred.p12"));
    ASSERT_EQ(128 + SIGKILL, run.exitCode) << "the fixture did not kill the import: " << run.output;
    ASSERT_EQ(c.linked, runOk(kTool + " stores").find("Killed import") != std::string::npos);
    ASSERT_EQ(c.boxHeldAKey ? 2u : 1u, keyFiles(root).size());

    runOk(kTool + " import --password s3cret-pw " + path(next, "cred.p12"));
    const std::string containers = runOk(kTool + " containers");
    const char* box = c.linked ? "  box exchange\n" : c.boxHeldAKey ? "  box signature\n" : nullptr;
    if (box != nullptr)
      EXPECT_NE(std::string::npos, containers.find(box)) << containers;
    else
      EXPECT_EQ(std::string::npos, containers.find("  box")) << containers;
    EXPECT_EQ((c.linked || c.boxHeldAKey ? 2u : 1u), keyFiles(root).size());
    EXPECT_EQ(std::string::npos, runOk("find " + (root / "csp").string() + " -name '.import-*'").find(".import-"));
    EXPECT_EQ(c.linked, runOk(kTool + " stores").find("Killed import") != std::string::npos);
  }
}

// A FIFO where a container's key or certificate should be kept `containers` and `remove`
// waiting for ever. Each ends at once with status 1, naming the file and how to mend it, and
// the removal changes nothing; nor is a FIFO taken for the containers' lock file.
TEST(CapiTool, AFifoInAContainerIsNamedAndNothingWaitsForIt) {
  TempDir dir;
  makePkcs12(dir, std::string("-algorithm ") + kRsaKeys, "-sha256", "/CN=Fifo in the box");
  const struct {
    const char* file;  // below the data folder
    const char* command;
  } kCases[] = {
      {"csp/Microsoft RSA/box/exchange-key.p8", "containers"},
      {"csp/Microsoft RSA/box/exchange-key.p8", "remove"},
      {"csp/Microsoft RSA/box/exchange-cert.der", "remove"},
      {"csp/.lock", "remove"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.command) + " with a FIFO as " + c.file);
    PlatformRoot root;
    runOk(kTool + " register");
    const std::string thumbprint = valueAfter(importCredential(dir, "--container box "), "thumbprint");
    const auto file = root / c.file;
    std::filesystem::rename(file, file.string() + ".kept");
    ASSERT_EQ(0, ::mkfifo(file.c_str(), 0600));
    const std::string command = std::string(c.command) == "remove" ? " remove " + thumbprint : " containers";
    const auto r = runCommand("timeout -s KILL 60 " + kTool + command);
    EXPECT_EQ(1, r.exitCode) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(file.string() + ": it is a FIFO, not a regular file")) << r.output;
    const std::string word = file.string().find(' ') == std::string::npos ? file.string() : "'" + file.string() + "'";
    const std::string aside =
        file.string().find(' ') == std::string::npos ? file.string() + ".aside" : "'" + file.string() + ".aside'";
    EXPECT_NE(std::string::npos, r.output.find("mv " + word + " " + aside)) << r.output;
    EXPECT_NE(std::string::npos, runOk(kTool + " stores").find(thumbprint));
  }
}
