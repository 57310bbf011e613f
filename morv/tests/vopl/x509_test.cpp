/*
 * Checks the vopl_x509 certificate calls: loading one certificate from DER, Base64 or PEM bytes,
 * reading its validity bounds, judging it against the clock with a tolerance, decoding key usage
 * and telling RSA from SM2 keys. Certificates come from makeCert with a CertSpec.
 * AgreeWithOpensslCommandLine compares the results with what the openssl command prints for the
 * same file. The daylight-saving tests set TZ through a scoped helper that restores the default
 * zone when it is destroyed.
 */
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/pki_fixture.h"
#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "vopl/ossl_owners.h"
#include "morv/vopl_errors.h"
#include "morv/vopl_x509.h"

using namespace testing_support;

namespace {

std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Casts the length to int because the loader takes one; the owner frees the result and holds null
// when loading fails.
vopl::X509Ptr load(const std::vector<uint8_t>& in) {
  return vopl::X509Ptr(vopl_x509cert_load(static_cast<int>(in.size()), in.data()));
}

// Fingerprints a certificate so that loads from different byte forms can be compared as one
// certificate.
std::vector<uint8_t> sha1Of(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(1, X509_digest(cert, EVP_sha1(), md, &len));
  return {md, md + len};
}

// Key usage bits as `openssl x509 -ext keyUsage` names them.
const std::map<std::string, std::pair<int, uint8_t>> kUsageNames = {
    {"Digital Signature", {0, 0x80}}, {"Non Repudiation", {0, 0x40}},
    {"Key Encipherment", {0, 0x20}},  {"Data Encipherment", {0, 0x10}},
    {"Key Agreement", {0, 0x08}},     {"Certificate Sign", {0, 0x04}},
    {"CRL Sign", {0, 0x02}},          {"Encipher Only", {0, 0x01}},
    {"Decipher Only", {1, 0x80}},
};

// Returns the rest of the line after the first occurrence of key, or an empty string if key is
// absent. For example, "serial=7F01\n" with key "serial=" gives "7F01".
std::string lineAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at);
  return text.substr(at + key.size(), end - at - key.size());
}

// Reads openssl's date text as UTC through timegm, so the result does not depend on TZ.
time_t opensslDate(const std::string& text) {  // "Dec 14 18:04:40 2026 GMT"
  struct tm t {};
  EXPECT_NE(nullptr, strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &t)) << text;
  return timegm(&t);
}

}  // namespace

// Every accepted form must give the same SHA-1, and a byte after the DER is ignored. Loading
// prepares the certificate by storing vopl_x509cert_thumbprintHash of that SHA-1 in extra-data
// slot 0.
TEST(X509Load, DerBase64AndPemGiveTheSamePreparedCertificate) {
  const auto fixture = makeCert(KeyKind::Sm2, CertSpec{});
  const auto der = fixture.der();
  std::string wrapped = fixture.base64();
  for (size_t i = 64; i < wrapped.size(); i += 65) wrapped.insert(i, "\r\n");
  const auto expectedSha1 = sha1Of(fixture.cert.get());
  struct Form { const char* why; std::vector<uint8_t> bytes; };
  const Form forms[] = {
      {"DER", der},
      {"one-line Base64", bytesOf(fixture.base64())},
      {"Base64 with line breaks", bytesOf(wrapped)},
      {"PEM", bytesOf(fixture.pem())},
      {"DER followed by other bytes", [&] { auto v = der; v.push_back(0); return v; }()},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.why);
    auto cert = load(f.bytes);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(expectedSha1, sha1Of(cert.get()));
    const auto slot = reinterpret_cast<uintptr_t>(X509_get_ex_data(cert.get(), 0));
    EXPECT_EQ(vopl_x509cert_thumbprintHash(expectedSha1.data()), slot);
  }
}

// Anything other than one readable certificate gives null: truncated or damaged DER, damaged
// Base64 or PEM, plain text, a null buffer, and a length of -1 or 1.
TEST(X509Load, RefusesWhatIsNotOneCertificate) {
  const auto fixture = makeCert(KeyKind::Rsa, CertSpec{});
  const auto der = fixture.der();
  const std::string pem = fixture.pem();
  const std::string b64 = fixture.base64();
  struct Case { const char* why; std::vector<uint8_t> bytes; };
  const Case cases[] = {
      {"one byte", {0x30}},
      {"DER cut short", std::vector<uint8_t>(der.begin(), der.end() - 1)},
      {"DER with a wrong inner length", [&] { auto v = der; v[5] ^= 0x01; return v; }()},
      {"Base64 that does not start with M is read as PEM", bytesOf("QQ" + b64)},
      {"Base64 of garbage", bytesOf("MIIB!!!!")},
      {"PEM without its end marker", bytesOf(pem.substr(0, pem.size() - 10))},
      {"PEM body damaged", [&] { auto v = bytesOf(pem); v[40] = '*'; v[41] = '*'; return v; }()},
      {"text", bytesOf("hello world")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(nullptr, load(c.bytes));
  }
  EXPECT_EQ(nullptr, vopl_x509cert_load(static_cast<int>(der.size()), nullptr));
  EXPECT_EQ(nullptr, vopl_x509cert_load(-1, der.data()));
  EXPECT_EQ(nullptr, vopl_x509cert_load(1, der.data()));
}

TEST(X509Load, PemIsReadOnlyWithinTheGivenLength) {
  // No terminator and a length that stops before the end marker: AddressSanitizer catches
  // any read past the block, and the certificate must not be found.
  const std::string pem = makeCert(KeyKind::Sm2, CertSpec{}).pem();
  const size_t cut = pem.find("-----END");
  std::unique_ptr<unsigned char[]> exact(new unsigned char[pem.size()]);
  std::memcpy(exact.get(), pem.data(), pem.size());
  EXPECT_EQ(nullptr, vopl::X509Ptr(vopl_x509cert_load(static_cast<int>(cut), exact.get())));
  // The full length, still without a terminator, must load.
  EXPECT_NE(nullptr, vopl::X509Ptr(vopl_x509cert_load(static_cast<int>(pem.size()), exact.get())));
}

TEST(X509Init, NullIsRefusedAndLogged) {
  DiagnosticsRecorder log;
  EXPECT_EQ(VCORE_ERR_ARG, vopl_x509cert_init(nullptr));
  EXPECT_TRUE(log.contains("vopl_x509cert_init arg pX509 is NULL"));
}

// Builds an SM2 root and three leaves that differ in key type, serial, key usage and date
// encoding. Each is written as PEM and openssl x509 is asked for its fields; the vopl calls on the
// same DER must agree.
TEST(X509Fields, AgreeWithOpensslCommandLine) {
  TempDir dir;
  const time_t now = time(nullptr);
  CertSpec ca;
  ca.serialHex = "7F01";
  ca.subject = "/C=CN/O=Velmo Test/CN=SM2 Root";
  ca.isCa = true;
  ca.keyUsage = "critical,keyCertSign,cRLSign";
  ca.notBefore = now - 86400;
  ca.notAfter = now + 20 * 365 * 86400L;
  const auto root = makeCert(KeyKind::Sm2, ca);

  struct Case { const char* why; KeyKind kind; CertSpec spec; bool issued; };
  CertSpec leaf;
  leaf.serialHex = "00A1B2C3D4E5F60718293A4B5C6D7E8F";
  leaf.subject = "/C=CN/O=Velmo Test/CN=Alice";
  leaf.keyUsage = "critical,digitalSignature,nonRepudiation";
  leaf.notBefore = now - 3600;
  leaf.notAfter = now + 86400;
  CertSpec twoBytes = leaf;
  twoBytes.serialHex = "80";  // needs a leading zero byte in DER
  twoBytes.keyUsage = "keyAgreement,decipherOnly";
  CertSpec general = leaf;
  general.serialHex = "1234567890";
  general.keyUsage = "keyEncipherment,dataEncipherment";
  general.notAfter = 2650000000;  // 2053: written as GeneralizedTime
  const Case cases[] = {
      {"SM2 root", KeyKind::Sm2, ca, false},
      {"SM2 leaf issued by the root", KeyKind::Sm2, leaf, true},
      {"RSA leaf with a two-byte key usage", KeyKind::Rsa, twoBytes, false},
      {"ECDSA P-256 leaf with GeneralizedTime", KeyKind::EcP256, general, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto fixture = makeCert(c.kind, c.spec, c.issued ? &root : nullptr);
    fixture.writeFiles(dir.path(), "cert");
    const auto judged = runCommand("openssl x509 -in " + (dir / "cert.pem").string() +
                                   " -noout -serial -startdate -enddate -ext keyUsage -text");
    ASSERT_EQ(0, judged.exitCode) << judged.output;

    auto cert = load(fixture.der());
    ASSERT_NE(nullptr, cert);

    // serial: openssl prints the unsigned value in hex
    ASN1_INTEGER* serial = X509_get_serialNumber(cert.get());
    // BIGNUM hex drops leading zero bytes, as openssl's serial= output does, so 00A1B2... compares
    // as A1B2... and 80 compares as 80.
    vopl::BnPtr serialBn(ASN1_INTEGER_to_BN(serial, nullptr));
    vopl::OsslBytes<char> serialHex(BN_bn2hex(serialBn.get()));
    EXPECT_EQ(lineAfter(judged.output, "serial="), std::string(serialHex.get()));

    struct tm from {}, to {};
    ASSERT_EQ(0, vopl_x509cert_getValidity(&from, cert.get(), &to));
    from.tm_isdst = to.tm_isdst = -1;  // the local bounds carry no daylight flag
    // mktime reads the bounds as local time, so getValidity must fill them in local time; both
    // sides then compare as absolute seconds.
    EXPECT_EQ(opensslDate(lineAfter(judged.output, "notBefore=")), mktime(&from));
    EXPECT_EQ(opensslDate(lineAfter(judged.output, "notAfter=")), mktime(&to));

    unsigned char usage[2] = {0, 0};
    // The return value is the number of usage bytes written: 2 only when a second-byte bit
    // (decipherOnly) is set, otherwise 1.
    const int n = vopl_x509cert_getKeyUsage(cert.get(), usage);
    ASSERT_GT(n, 0);
    unsigned char judgedUsage[2] = {0, 0};
    const std::string names = judged.output.substr(judged.output.find("X509v3 Key Usage"));
    // Takes the single line after the X509v3 Key Usage header, where openssl names the usages that
    // are set.
    const std::string list = names.substr(names.find('\n') + 1, names.find('\n', names.find('\n') + 1) - names.find('\n') - 1);
    for (const auto& [name, bit] : kUsageNames)
      if (list.find(name) != std::string::npos) judgedUsage[bit.first] |= bit.second;
    EXPECT_EQ(judgedUsage[1] ? 2 : 1, n);
    EXPECT_EQ(judgedUsage[0], usage[0]);
    EXPECT_EQ(judgedUsage[1], usage[1]);

    const std::string keyAlg = lineAfter(judged.output, "Public Key Algorithm: ");
    EXPECT_EQ(keyAlg == "rsaEncryption", vopl_x509cert_isRsa(cert.get()) == 1) << keyAlg;
    // isSm2 answers 1 for id-ecPublicKey keys as well as sm2 ones, so the P-256 leaf counts too.
    EXPECT_EQ(keyAlg == "id-ecPublicKey" || keyAlg == "sm2", vopl_x509cert_isSm2(cert.get()) == 1) << keyAlg;
  }
}

// The tolerance widens both bounds. With 300 s, a certificate that expired 200 s ago, or that
// starts 200 s from now, still passes, while 400 s fails either way; a null certificate gives 0.
TEST(X509Validity, ToleranceWidensBothBounds) {
  const time_t now = time(nullptr);
  struct Case { const char* why; time_t notBefore, notAfter; int64_t tolerance; int valid; };
  const Case cases[] = {
      {"inside the period", now - 10, now + 3600, 0, 1},
      {"expired 200 s ago, tolerance 300", now - 7200, now - 200, 300, 1},
      {"expired 200 s ago, no tolerance", now - 7200, now - 200, 0, 0},
      {"expired 400 s ago, tolerance 300", now - 7200, now - 400, 300, 0},
      {"valid in 200 s, tolerance 300", now + 200, now + 7200, 300, 1},
      {"valid in 200 s, no tolerance", now + 200, now + 7200, 0, 0},
      {"valid in 400 s, tolerance 300", now + 400, now + 7200, 300, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CertSpec spec;
    spec.notBefore = c.notBefore;
    spec.notAfter = c.notAfter;
    const auto fixture = makeCert(KeyKind::Sm2, spec);
    EXPECT_EQ(c.valid, vopl_x509cert_isTimeValid(fixture.cert.get(), c.tolerance));
  }
  EXPECT_EQ(0, vopl_x509cert_isTimeValid(nullptr, 300));
}

namespace {

// A zone one hour ahead under daylight saving, whose daylight saving ends at the UTC moment
// fallBack (an hour of local time is then repeated). Set for the object's life.
class ZoneEndingDaylightSavingAt {
 public:
  // Builds a POSIX TZ rule: XST at UTC+0 and XDT one hour ahead. Daylight time starts at local
  // midnight on day (yday+183) mod 365 and ends on zero-based day end.tm_yday at end's clock time.
  // For example, a fallBack at 10:00 UTC on day 300 gives "118/0,300/11:00:00".
  explicit ZoneEndingDaylightSavingAt(time_t fallBack) {
    const time_t localEnd = fallBack + 3600;  // the rule names the end in daylight time
    struct tm end {};
    gmtime_r(&localEnd, &end);
    char zone[96];
    std::snprintf(zone, sizeof zone, "XST0XDT-1,%d/0,%d/%02d:%02d:%02d", (end.tm_yday + 183) % 365, end.tm_yday,
                  end.tm_hour, end.tm_min, end.tm_sec);
    setenv("TZ", zone, 1);
    tzset();
  }
  // Unsets TZ and calls tzset so later tests use the system zone again; copying is deleted so this
  // restore runs once.
  ~ZoneEndingDaylightSavingAt() {
    unsetenv("TZ");
    tzset();
  }
  ZoneEndingDaylightSavingAt(const ZoneEndingDaylightSavingAt&) = delete;
  ZoneEndingDaylightSavingAt& operator=(const ZoneEndingDaylightSavingAt&) = delete;
};

}  // namespace

// Bounds whose local time falls inside the repeated hour: each names two moments, so only
// a comparison in UTC is right on both passes through that hour.
TEST(X509Validity, ToleranceHoldsInsideTheRepeatedHour) {
  // isNotAfter chooses which bound lies boundFromNow away, and the other bound is a day off. With
  // a tolerance of 300 s, a bound 100 s away passes and one 400 s away fails on both passes.
  struct Case { const char* why; bool secondPass; time_t boundFromNow; bool isNotAfter; int valid; };
  const Case cases[] = {
      {"first pass, expired 100 s ago", false, -100, true, 1},
      {"first pass, expired 400 s ago", false, -400, true, 0},
      {"first pass, valid in 100 s", false, 100, false, 1},
      {"first pass, valid in 400 s", false, 400, false, 0},
      {"second pass, expired 100 s ago", true, -100, true, 1},
      {"second pass, expired 400 s ago", true, -400, true, 0},
      {"second pass, valid in 100 s", true, 100, false, 1},
      {"second pass, valid in 400 s", true, 400, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Taken per case, so the zone and the bounds are placed around the same moment.
    const time_t now = time(nullptr);
    // Twenty minutes into the repeated hour, or twenty minutes before it begins again.
    const ZoneEndingDaylightSavingAt zone(c.secondPass ? now - 1200 : now + 1200);
    CertSpec spec;
    spec.notBefore = c.isNotAfter ? now - 86400 : now + c.boundFromNow;
    spec.notAfter = c.isNotAfter ? now + c.boundFromNow : now + 86400;
    const auto fixture = makeCert(KeyKind::Rsa, spec);
    EXPECT_EQ(c.valid, vopl_x509cert_isTimeValid(fixture.cert.get(), 300));
  }
}

// Each null argument gives VCORE_ERR_ARG. The outputs start filled with 0x5A, so zero fields after
// the time failure show that the call wrote them.
TEST(X509Validity, BadArgumentsLeaveZeroedOutputs) {
  const auto fixture = makeCert(KeyKind::Rsa, CertSpec{});
  struct tm from, to;
  std::memset(&from, 0x5A, sizeof from);
  std::memset(&to, 0x5A, sizeof to);
  EXPECT_EQ(VCORE_ERR_ARG, vopl_x509cert_getValidity(nullptr, fixture.cert.get(), &to));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_x509cert_getValidity(&from, nullptr, &to));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_x509cert_getValidity(&from, fixture.cert.get(), nullptr));

  // A notAfter whose text is not a time.
  ASN1_TIME* after = X509_getm_notAfter(fixture.cert.get());
  // Writes twelve bytes over notAfter's text in place, through the pointer X509_getm_notAfter
  // returns.
  ASSERT_EQ(1, ASN1_STRING_set(after, "2612311200XZ", 12));
  EXPECT_EQ(VOPL_ERR_CERT_TIME, vopl_x509cert_getValidity(&from, fixture.cert.get(), &to));
  EXPECT_EQ(0, from.tm_year);
  EXPECT_EQ(0, to.tm_mday);
  EXPECT_EQ(0, vopl_x509cert_isTimeValid(fixture.cert.get(), 300));
}

// Each value is raw DER. 03 02 01 06 is a BIT STRING with one unused bit and the byte 06, so
// out[0] becomes 0x06 and out[1] keeps 0xEE. Three content bytes give VCORE_ERR_BUFFER_TOO_SMALL.
// A wrong tag, a length past the data or a 34-byte content give VOPL_ERR_KEY_USAGE. Every failing
// case leaves out untouched.
TEST(X509KeyUsage, RawExtensionValues) {
  struct Case { const char* why; const char* valueHex; int result; uint8_t b0, b1; };
  const Case cases[] = {
      {"one byte", "03020106", 1, 0x06, 0xEE},
      {"two bytes with decipherOnly", "0303070080", 2, 0, 0x80},
      {"three bytes", "030400FFFFFF", VCORE_ERR_BUFFER_TOO_SMALL, 0xEE, 0xEE},
      {"not a BIT STRING", "0401FF", VOPL_ERR_KEY_USAGE, 0xEE, 0xEE},
      {"BIT STRING cut short", "030500FF", VOPL_ERR_KEY_USAGE, 0xEE, 0xEE},
      {"longer than 32 bytes",
       "032200FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
       VOPL_ERR_KEY_USAGE, 0xEE, 0xEE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CertSpec spec;
    // Without a keyUsage from the fixture, the extension added below is the only one.
    spec.keyUsage.clear();
    const auto fixture = makeCert(KeyKind::Sm2, spec);
    const auto value = fromHex(c.valueHex);
    vopl::Asn1OctetPtr octets(ASN1_OCTET_STRING_new());
    ASSERT_EQ(1, ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_NID(nullptr, NID_key_usage, 1, octets.get());
    ASSERT_NE(nullptr, ext);
    // X509_add_ext stores a copy, so the local extension is freed right after.
    ASSERT_EQ(1, X509_add_ext(fixture.cert.get(), ext, -1));
    X509_EXTENSION_free(ext);
    unsigned char out[2] = {0xEE, 0xEE};
    EXPECT_EQ(c.result, vopl_x509cert_getKeyUsage(fixture.cert.get(), out));
    EXPECT_EQ(c.b0, out[0]);
    EXPECT_EQ(c.b1, out[1]);
  }
}

// A missing extension gives VOPL_ERR_KEY_USAGE and null arguments give VCORE_ERR_ARG; none of
// these calls writes out[0].
TEST(X509KeyUsage, MissingExtensionAndArguments) {
  CertSpec spec;
  spec.keyUsage.clear();
  const auto fixture = makeCert(KeyKind::Sm2, spec);
  unsigned char out[2] = {0xEE, 0xEE};
  EXPECT_EQ(VOPL_ERR_KEY_USAGE, vopl_x509cert_getKeyUsage(fixture.cert.get(), out));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_x509cert_getKeyUsage(nullptr, out));
  EXPECT_EQ(VCORE_ERR_ARG, vopl_x509cert_getKeyUsage(fixture.cert.get(), nullptr));
  EXPECT_EQ(0xEE, out[0]);
}

TEST(X509KeyType, NullIsNeither) {
  EXPECT_EQ(0, vopl_x509cert_isRsa(nullptr));
  EXPECT_EQ(0, vopl_x509cert_isSm2(nullptr));
}

// digitalSignature or nonRepudiation each suffice, even with a second usage byte present.
// Certificate and CRL signing alone do not count, and a certificate without keyUsage gives 0, as
// null does.
TEST(X509KeyUsage, SignUsage) {
  struct Case { const char* why; const char* keyUsage; int sign; };
  const Case cases[] = {
      {"digitalSignature alone", "digitalSignature", 1},
      {"nonRepudiation alone", "nonRepudiation", 1},
      {"keyCertSign and cRLSign only", "keyCertSign,cRLSign", 0},
      {"keyEncipherment alone", "keyEncipherment", 0},
      {"two bytes: digitalSignature and decipherOnly", "digitalSignature,keyAgreement,decipherOnly", 1},
      {"two bytes without a signing bit", "keyAgreement,decipherOnly", 0},
      {"no keyUsage", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CertSpec spec;
    spec.keyUsage = c.keyUsage;
    const auto fixture = makeCert(KeyKind::Sm2, spec);
    EXPECT_EQ(c.sign, vopl_x509cert_hasSignUsage(fixture.cert.get()));
  }
  EXPECT_EQ(0, vopl_x509cert_hasSignUsage(nullptr));
}
