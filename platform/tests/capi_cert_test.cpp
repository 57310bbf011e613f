// Certificate contexts of the CryptoAPI stand-in: name strings, serial numbers, times, key
// usage, properties and malformed certificates.
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "capi_test_support.h"
#include "platform_testing/capi.h"

using namespace capi_test;
using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PlatformRoot;
using testing_support::runOk;
using testing_support::TempDir;

namespace {

std::string tlv(uint8_t tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = contents.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
  return out + contents;
}

std::string seq(const std::string& contents) { return tlv(0x30, contents); }
const std::string kCnOid = tlv(0x06, "\x55\x04\x03");
std::string name(const std::string& cn) { return seq(tlv(0x31, seq(kCnOid + tlv(0x0C, cn)))); }

struct Attribute {
  const char* field;  // OpenSSL's short name or a dotted id
  int type;           // MBSTRING_UTF8 (OpenSSL picks the string type) or a V_ASN1_ type
  std::string bytes;
  bool sameRdn = false;  // joins the previous attribute's RDN
};

std::vector<uint8_t> encodeName(const std::vector<Attribute>& attributes) {
  X509_NAME* name = X509_NAME_new();
  for (const auto& a : attributes) {
    EXPECT_EQ(1,
              X509_NAME_add_entry_by_txt(name, a.field, a.type, reinterpret_cast<const unsigned char*>(a.bytes.data()),
                                         static_cast<int>(a.bytes.size()), -1, a.sameRdn ? -1 : 0))
        << a.field;
  }
  unsigned char* der = nullptr;
  const int n = i2d_X509_NAME(name, &der);
  std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_NAME_free(name);
  return out;
}

// CertNameToStrW's text, as UTF-8.
std::string nameString(std::vector<uint8_t> der) {
  CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
  const DWORD units = CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0);
  std::u16string text(units, u'\0');
  EXPECT_EQ(units, CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, text.data(), units));
  text.resize(units - 1);
  return utf8(text);
}

// A reader of CryptoAPI's X.500 form, to show that the values come back whole: key=value
// items separated by ", " or " + ", a quoted value ending at a lone quote.
std::vector<std::pair<std::string, std::string>> splitX500(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> items;
  size_t at = 0;
  while (at < text.size()) {
    const size_t eq = text.find('=', at);
    if (eq == std::string::npos) break;
    std::string key = text.substr(at, eq - at), value;
    at = eq + 1;
    if (at < text.size() && text[at] == '"') {
      for (++at; at < text.size(); ++at) {
        if (text[at] == '"' && at + 1 < text.size() && text[at + 1] == '"')
          value += text[at++];
        else if (text[at] == '"')
          break;
        else
          value += text[at];
      }
      ++at;
    } else {
      const size_t end = std::min(text.find(", ", at), text.find(" + ", at));
      value = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? text.size() : end;
    }
    items.emplace_back(std::move(key), std::move(value));
    if (text.compare(at, 2, ", ") == 0)
      at += 2;
    else if (text.compare(at, 3, " + ") == 0)
      at += 3;
  }
  return items;
}

struct NameCase {
  const char* why;
  std::vector<Attribute> attributes;
  const char* expected;
};

}  // namespace

TEST(CapiNames, X500Form) {
  const NameCase cases[] = {
      {"keys in encoded order joined by a comma and a blank",
       {{"C", MBSTRING_UTF8, "CN"}, {"O", MBSTRING_UTF8, "Velmo"}, {"CN", MBSTRING_UTF8, "Alice"}},
       "C=CN, O=Velmo, CN=Alice"},
      {"a comma and blank inside a value is quoted",
       {{"O", MBSTRING_UTF8, "Velmo, Inc."}, {"CN", MBSTRING_UTF8, "Bob"}},
       "O=\"Velmo, Inc.\", CN=Bob"},
      {"an equals sign alone is quoted", {{"CN", MBSTRING_UTF8, "a=b"}}, "CN=\"a=b\""},
      {"a value that looks like further items stays one value",
       {{"OU", MBSTRING_UTF8, "x=1, CN=y"}, {"CN", MBSTRING_UTF8, "z"}},
       "OU=\"x=1, CN=y\", CN=z"},
      {"plus, angle brackets, hash and semicolon are quoted",
       {{"CN", MBSTRING_UTF8, "x+y"},
        {"OU", MBSTRING_UTF8, "<u>"},
        {"L", MBSTRING_UTF8, "#1"},
        {"ST", MBSTRING_UTF8, "a;b"}},
       "CN=\"x+y\", OU=\"<u>\", L=\"#1\", S=\"a;b\""},
      {"an inner quote is doubled", {{"CN", MBSTRING_UTF8, "say \"hi\""}}, "CN=\"say \"\"hi\"\"\""},
      {"leading and trailing blanks are quoted, inner ones are not",
       {{"CN", MBSTRING_UTF8, " lead"}, {"O", MBSTRING_UTF8, "trail "}, {"OU", MBSTRING_UTF8, "two  blanks"}},
       "CN=\" lead\", O=\"trail \", OU=two  blanks"},
      {"a line break is quoted", {{"CN", MBSTRING_UTF8, "a\nb"}}, "CN=\"a\nb\""},
      {"an empty value is quoted", {{"CN", V_ASN1_UTF8STRING, ""}}, "CN=\"\""},
      {"UTF-8 text comes through as the same characters", {{"CN", MBSTRING_UTF8, "张三"}}, "CN=张三"},
      {"a BMPString is read as UTF-16", {{"CN", V_ASN1_BMPSTRING, std::string("\x4E\x09\x00\x41", 4)}}, "CN=三A"},
      {"a T61String that is not UTF-8 is read as 8-bit text", {{"CN", V_ASN1_T61STRING, "Caf\xE9"}}, "CN=Café"},
      {"the remaining short keys",
       {{"emailAddress", V_ASN1_IA5STRING, "a@b.c"},
        {"title", MBSTRING_UTF8, "Dr"},
        {"SN", MBSTRING_UTF8, "Li"},
        {"serialNumber", V_ASN1_PRINTABLESTRING, "42"},
        {"DC", V_ASN1_IA5STRING, "example"},
        {"street", MBSTRING_UTF8, "Main"},
        {"GN", MBSTRING_UTF8, "Wei"},
        {"initials", MBSTRING_UTF8, "W"}},
       "E=a@b.c, T=Dr, SN=Li, SERIALNUMBER=42, DC=example, STREET=Main, G=Wei, I=W"},
      {"an attribute without a key is written with its dotted id", {{"1.2.3.4", MBSTRING_UTF8, "x"}}, "OID.1.2.3.4=x"},
      {"the attributes of one RDN are joined by a plus",
       {{"CN", MBSTRING_UTF8, "A"}, {"O", MBSTRING_UTF8, "B", true}},
       "CN=A + O=B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string text = nameString(encodeName(c.attributes));
    EXPECT_EQ(c.expected, text);
    const auto items = splitX500(text);
    ASSERT_EQ(c.attributes.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& a = c.attributes[i];
      const bool utf8Bytes = a.type == MBSTRING_UTF8 || a.type == V_ASN1_UTF8STRING || a.type == V_ASN1_IA5STRING ||
                             a.type == V_ASN1_PRINTABLESTRING;
      if (utf8Bytes) EXPECT_EQ(a.bytes, items[i].second);
    }
  }
}

TEST(CapiNames, ValuesThatAreNotTextAreWrittenInHex) {
  const std::string oid = tlv(0x06, "\x2A\x03\x04");  // 1.2.3.4
  struct Case {
    const char* why;
    std::string value;
    const char* expected;
  } cases[] = {
      {"an OCTET STRING gives its contents", tlv(0x04, "\x01\xAB"), "OID.1.2.3.4=#01AB"},
      {"another type gives its whole encoding", tlv(0x02, "\x05"), "OID.1.2.3.4=#020105"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string der = seq(tlv(0x31, seq(oid + c.value)));
    EXPECT_EQ(c.expected, nameString(std::vector<uint8_t>(der.begin(), der.end())));
  }
}

TEST(CapiNames, SizesAndMalformedNames) {
  std::vector<uint8_t> der = encodeName({{"CN", MBSTRING_UTF8, "Alice"}});
  CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
  EXPECT_EQ(9u, CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0));
  WCHAR small[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(4u, CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, small, 4));
  EXPECT_EQ(u"CN=", std::u16string(small));

  std::vector<uint8_t> empty = {0x30, 0x00};
  CERT_NAME_BLOB emptyBlob{2, empty.data()};
  EXPECT_EQ(1u, CertNameToStrW(X509_ASN_ENCODING, &emptyBlob, CERT_X500_NAME_STR, nullptr, 0));

  struct Bad {
    const char* why;
    std::vector<uint8_t> der;
    DWORD type;
    DWORD error;
  } bad[] = {
      {"length past the end", {0x30, 0x05, 0x31, 0x00}, CERT_X500_NAME_STR, CRYPT_E_ASN1_BADTAG},
      {"an RDN without attributes", {0x30, 0x02, 0x31, 0x00}, CERT_X500_NAME_STR, CRYPT_E_ASN1_BADTAG},
      {"a BMPString of odd length",
       {0x30, 0x0C, 0x31, 0x0A, 0x30, 0x08, 0x06, 0x03, 0x55, 0x04, 0x03, 0x1E, 0x01, 0x41},
       CERT_X500_NAME_STR,
       CRYPT_E_ASN1_BADTAG},
      {"another string form", der, 2, ERROR_CALL_NOT_IMPLEMENTED},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.why);
    CERT_NAME_BLOB b{static_cast<DWORD>(c.der.size()), c.der.data()};
    WCHAR out[8] = {u'x'};
    SetLastError(0);
    EXPECT_EQ(1u, CertNameToStrW(X509_ASN_ENCODING, &b, c.type, out, 8));
    EXPECT_EQ(u'\0', out[0]);
    EXPECT_EQ(c.error, GetLastError());
  }
}

TEST(CapiCertificates, SerialNumberIsReversedWithItsSignByte) {
  TempDir dir;
  const char* serials[] = {"01", "7F", "80", "FF", "0100", "8000000000000000000000000000000000000001"};
  for (const char* serial : serials) {
    SCOPED_TRACE(serial);
    CertSpec spec;
    spec.serialHex = serial;
    const auto pki = makeCert(KeyKind::Rsa, spec);
    pki.writeFiles(dir.path(), "c");
    std::string judged = runOk("openssl x509 -noout -serial -in " + (dir / "c.pem").string());
    judged = judged.substr(judged.find('=') + 1);
    judged.erase(judged.find_last_not_of("\r\n") + 1);
    // OpenSSL prints the number; its DER content adds a zero byte before a set top bit.
    const std::string content = (std::stoi(judged.substr(0, 2), nullptr, 16) >= 0x80 ? "00" : "") + judged;

    const CertPtr cert = contextOf(derOf(pki.cert.get()));
    ASSERT_TRUE(cert);
    const CRYPT_INTEGER_BLOB& sn = cert->pCertInfo->SerialNumber;
    const std::vector<uint8_t> littleEndian(sn.pbData, sn.pbData + sn.cbData);
    const std::vector<uint8_t> bigEndian(littleEndian.rbegin(), littleEndian.rend());
    EXPECT_EQ(content, hexOf(bigEndian));
  }
}

TEST(CapiCertificates, ValidityTimes) {
  struct Case {
    const char* why;
    bool generalized;
    time_t notBefore, notAfter;
    SYSTEMTIME expectedNotBefore;
    LONG now;
  } cases[] = {
      {"UTCTime", false, 1709280309 /* 2024-03-01 08:05:09 */, 1740816309, {2024, 3, 5, 1, 8, 5, 9, 0}, 1},
      {"GeneralizedTime past 2049", true, 2560723200 /* 2051-02-23 */, 2592259200, {2051, 2, 4, 23, 0, 0, 0, 0}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CertSpec spec;
    spec.notBefore = c.notBefore;
    spec.notAfter = c.notAfter;
    spec.generalizedTime = c.generalized;
    const CertPtr cert = contextOf(derOf(makeCert(KeyKind::Sm2, spec).cert.get()));
    ASSERT_TRUE(cert);
    SYSTEMTIME t{};
    ASSERT_TRUE(FileTimeToSystemTime(&cert->pCertInfo->NotBefore, &t));
    const SYSTEMTIME& e = c.expectedNotBefore;
    EXPECT_EQ(std::vector<WORD>({e.wYear, e.wMonth, e.wDayOfWeek, e.wDay, e.wHour, e.wMinute, e.wSecond}),
              std::vector<WORD>({t.wYear, t.wMonth, t.wDayOfWeek, t.wDay, t.wHour, t.wMinute, t.wSecond}));

    auto at = [](time_t when) {
      const uint64_t ticks = (static_cast<uint64_t>(when) + 11644473600u) * 10000000u;
      return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    };
    FILETIME before = at(c.notBefore - 1), first = at(c.notBefore), last = at(c.notAfter), after = at(c.notAfter + 1);
    EXPECT_EQ(-1, CertVerifyTimeValidity(&before, cert->pCertInfo));
    EXPECT_EQ(0, CertVerifyTimeValidity(&first, cert->pCertInfo));
    EXPECT_EQ(0, CertVerifyTimeValidity(&last, cert->pCertInfo));
    EXPECT_EQ(1, CertVerifyTimeValidity(&after, cert->pCertInfo));
    EXPECT_EQ(c.now, CertVerifyTimeValidity(nullptr, cert->pCertInfo));
  }
  FILETIME tooLate{0, 0x80000000u};
  SYSTEMTIME untouched{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &untouched));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
  EXPECT_EQ(1, untouched.wYear);
}

TEST(CapiCertificates, KeyUsageAndKeyAlgorithm) {
  struct Case {
    const char* why;
    KeyKind kind;
    const char* keyUsage;
    bool present;
    std::vector<uint8_t> bits;
    const char* algorithm;
  } cases[] = {
      {"no extension", KeyKind::Rsa, "", false, {0, 0}, "1.2.840.113549.1.1.1"},
      {"signing bits", KeyKind::Sm2, "critical,digitalSignature,nonRepudiation", true, {0xC0, 0}, "1.2.840.10045.2.1"},
      {"encipherment only", KeyKind::Rsa, "keyEncipherment", true, {0x20, 0}, "1.2.840.113549.1.1.1"},
      {"the ninth bit lands in the second byte",
       KeyKind::EcP256,
       "keyAgreement,decipherOnly",
       true,
       {0x08, 0x80},
       "1.2.840.10045.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CertSpec spec;
    spec.keyUsage = c.keyUsage;
    const CertPtr cert = contextOf(derOf(makeCert(c.kind, spec).cert.get()));
    ASSERT_TRUE(cert);
    EXPECT_STREQ(c.algorithm, cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId);
    BYTE usage[2] = {0xEE, 0xEE};
    SetLastError(12345);
    EXPECT_EQ(c.present, CertGetIntendedKeyUsage(X509_ASN_ENCODING, cert->pCertInfo, usage, 2) == TRUE);
    if (!c.present) EXPECT_EQ(0u, GetLastError());
    if (c.present) EXPECT_EQ(c.bits, std::vector<uint8_t>(usage, usage + 2));
  }
}

TEST(CapiCertificates, DuplicatesShareTheirProperties) {
  const auto der = derOf(makeCert(KeyKind::Rsa, CertSpec{}).cert.get());
  PCCERT_CONTEXT first = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(nullptr, first);
  PCCERT_CONTEXT second = CertDuplicateCertificateContext(first);
  EXPECT_EQ(first, second);

  std::string csp = "Some CSP";
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(csp.size() + 1), reinterpret_cast<BYTE*>(csp.data())};
  ASSERT_TRUE(CertSetCertificateContextProperty(first, 0x8000, 0, &blob));
  ASSERT_TRUE(CertFreeCertificateContext(first));  // the duplicate still holds it
  DWORD size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(second, 0x8000, nullptr, &size));
  EXPECT_EQ(csp.size() + 1, size);
  std::vector<char> value(size - 1);
  DWORD small = size - 1;
  EXPECT_FALSE(CertGetCertificateContextProperty(second, 0x8000, value.data(), &small));
  EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(csp.size() + 1, small);
  value.resize(size);
  ASSERT_TRUE(CertGetCertificateContextProperty(second, 0x8000, value.data(), &size));
  EXPECT_STREQ("Some CSP", value.data());

  EXPECT_FALSE(CertGetCertificateContextProperty(second, 0x8001, nullptr, &size));
  EXPECT_EQ(CRYPT_E_NOT_FOUND, GetLastError());
  EXPECT_FALSE(CertSetCertificateContextProperty(second, 0x10000, 0, &blob));
  EXPECT_EQ(E_INVALIDARG, GetLastError());

  // A new context over the same bytes is another context with properties of its own.
  const CertPtr other = contextOf(der);
  EXPECT_NE(second, other.get());
  EXPECT_FALSE(CertGetCertificateContextProperty(other.get(), 0x8000, nullptr, &size));

  ASSERT_TRUE(CertFreeCertificateContext(second));
  EXPECT_FALSE(CertFreeCertificateContext(second));  // already gone
  EXPECT_EQ(E_INVALIDARG, GetLastError());
}

TEST(CapiCertificates, CompareUsesIssuerAndSerialNumber) {
  const auto ca = makeCert(KeyKind::Rsa, [] {
    CertSpec s;
    s.subject = "/CN=CA";
    s.isCa = true;
    return s;
  }());
  auto issued = [&](const char* serial, const char* subject) {
    CertSpec s;
    s.serialHex = serial;
    s.subject = subject;
    return contextOf(derOf(makeCert(KeyKind::Rsa, s, &ca).cert.get()));
  };
  const CertPtr a = issued("1234", "/CN=A"), sameSerial = issued("1234", "/CN=B"),
                otherSerial = issued("1235", "/CN=A");
  const CertPtr selfSigned = contextOf(derOf(makeCert(KeyKind::Rsa,
                                                      [] {
                                                        CertSpec s;
                                                        s.serialHex = "1234";
                                                        return s;
                                                      }())
                                                 .cert.get()));
  EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, a->pCertInfo, sameSerial->pCertInfo));
  EXPECT_FALSE(CertCompareCertificate(X509_ASN_ENCODING, a->pCertInfo, otherSerial->pCertInfo));
  EXPECT_FALSE(CertCompareCertificate(X509_ASN_ENCODING, a->pCertInfo, selfSigned->pCertInfo));
}

namespace {

// The parts of a certificate, each a DER element (or several), for building malformed ones.
struct CertParts {
  std::string version = tlv(0xA0, tlv(0x02, "\x02"));
  std::string serial = tlv(0x02, "\x01");
  std::string algorithm = seq(tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B") + tlv(0x05, ""));
  std::string issuer = name("Issuer");
  std::string validity = seq(tlv(0x17, "240301080509Z") + tlv(0x17, "340301080509Z"));
  std::string subject = name("Subject");
  std::string spki = seq(seq(tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01") + tlv(0x05, "")) +
                         tlv(0x03, std::string("\x00\x30\x00", 3)));
  std::string extensions = tlv(
      0xA3, seq(seq(tlv(0x06, "\x55\x1D\x0F") + tlv(0x01, "\xFF") + tlv(0x04, tlv(0x03, std::string("\x07\x80", 2))))));
  std::string trailer;

  std::vector<uint8_t> der() const {
    const std::string tbs = seq(version + serial + algorithm + issuer + validity + subject + spki + extensions);
    const std::string cert = seq(tbs + algorithm + tlv(0x03, std::string("\x00\x01", 2))) + trailer;
    return std::vector<uint8_t>(cert.begin(), cert.end());
  }
};

}  // namespace

TEST(CapiCertificates, MalformedCertificatesAreRefused) {
  PlatformRoot root;
  struct Case {
    const char* why;
    void (*change)(CertParts&);
    bool accepted;
  } cases[] = {
      {"well formed", [](CertParts&) {}, true},
      {"version 1 without extensions", [](CertParts& p) { p.version.clear(), p.extensions.clear(); }, true},
      {"GeneralizedTime with a fraction",
       [](CertParts& p) { p.validity = seq(tlv(0x18, "20240301080509.5Z") + tlv(0x18, "20510101000000Z")); }, true},
      {"a byte after the certificate", [](CertParts& p) { p.trailer = std::string(1, '\0'); }, false},
      {"month 13", [](CertParts& p) { p.validity = seq(tlv(0x17, "241301080509Z") + tlv(0x17, "340301080509Z")); },
       false},
      {"UTCTime without seconds",
       [](CertParts& p) { p.validity = seq(tlv(0x17, "2403010805Z") + tlv(0x17, "340301080509Z")); }, false},
      {"a local time without Z",
       [](CertParts& p) { p.validity = seq(tlv(0x17, "240301080509+0800") + tlv(0x17, "340301080509Z")); }, false},
      {"a date before 1601, which FILETIME cannot hold",
       [](CertParts& p) { p.validity = seq(tlv(0x18, "16000101000000Z") + tlv(0x17, "340301080509Z")); }, false},
      {"a fraction with a trailing zero",
       [](CertParts& p) { p.validity = seq(tlv(0x18, "20240301080509.50Z") + tlv(0x17, "340301080509Z")); }, false},
      {"an empty serial number", [](CertParts& p) { p.serial = tlv(0x02, ""); }, false},
      {"critical written 0x01, not DER's TRUE",
       [](CertParts& p) {
         p.extensions =
             tlv(0xA3, seq(seq(tlv(0x06, "\x55\x1D\x0F") + tlv(0x01, "\x01") + tlv(0x04, tlv(0x03, "\x07\x80")))));
       },
       false},
      {"an empty extension list", [](CertParts& p) { p.extensions = tlv(0xA3, seq("")); }, false},
      {"an object identifier with a 0x80 lead byte",
       [](CertParts& p) { p.issuer = seq(tlv(0x31, seq(tlv(0x06, "\x55\x80\x03") + tlv(0x0C, "x")))); }, false},
      {"an RDN without attributes", [](CertParts& p) { p.subject = seq(tlv(0x31, "")); }, false},
      {"eight unused bits in the public key",
       [](CertParts& p) {
         p.spki = seq(seq(tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01")) + tlv(0x03, "\x08\x00"));
       },
       false},
      {"a long-form length for a short element", [](CertParts& p) { p.serial = std::string("\x02\x81\x01\x01", 4); },
       false},
      {"a version with something after the number",
       [](CertParts& p) { p.version = tlv(0xA0, tlv(0x02, "\x02") + tlv(0x05, "")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CertParts parts;
    c.change(parts);
    const auto der = parts.der();
    SetLastError(0);
    const CertPtr cert = contextOf(der);
    EXPECT_EQ(c.accepted, cert != nullptr);
    if (!cert) EXPECT_EQ(CRYPT_E_ASN1_BADTAG, GetLastError());
  }

  // Every cut of a real certificate is refused.
  const auto der = derOf(makeCert(KeyKind::Sm2, CertSpec{}).cert.get());
  for (size_t n = 0; n < der.size(); ++n) {
    const std::vector<uint8_t> cut(der.begin(), der.begin() + static_cast<long>(n));
    EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, cut.data(), static_cast<DWORD>(n))) << n;
  }
  EXPECT_TRUE(platform_testing::capiOpenHandles().allClosed());
}
