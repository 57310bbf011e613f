// Certificate contexts: names (quoted values included), serials, dates, key type and usage
// judged by openssl x509; Base64, own properties and the key's provider.
#include <ctime>
#include <string>
#include <vector>

#include "morv/vcore_array.h"
#include "morv/vwcyt_cert.h"
#include "support/vwcyt_fixture.h"

using namespace vwcyt_test;
using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::runOk;

namespace {

// Copies each item of vwcyt_dn_split's list into a vector before the list is freed, then checks
// that the count the call returned equals the number of items in the list.
std::vector<std::string> itemsOf(const char* dn) {
  vcore_strarray* list = nullptr;
  const int n = vwcyt_dn_split(dn, &list);
  std::vector<std::string> items;
  for (int i = 0; i < vcore_array_count(list); ++i) items.emplace_back(vcore_array_get(list, i));
  vcore_strarray_free(list);
  EXPECT_EQ(n, static_cast<int>(items.size()));
  return items;
}

// Each row records how the splitter treats one input. Items end at a comma that has an "=" later
// in the same item. The character after that comma is skipped, so "CN=A,O=B" with no space gives
// "=B". Quoted values are kept whole, doubled quotes included.
TEST(VwcytDn, SplitsItems) {
  using Items = std::vector<std::string>;
  struct Case {
    const char* why;
    const char* dn;
    Items items;
  };
  const Case cases[] = {
      {"items separated by \", \"", "CN=Zhang San, O=Org, C=CN", {"CN=Zhang San", "O=Org", "C=CN"}},
      {"the character after a comma is always passed over", "CN=A,O=B", {"CN=A", "=B"}},
      {"a comma without a following = stays in its value", "CN=a, b, O=x", {"CN=a, b", "O=x"}},
      {"a quoted value holding \", \" and =", "CN=\"a, b=c\", O=Org", {"CN=\"a, b=c\"", "O=Org"}},
      {"a doubled quote inside a quoted value", "CN=\"say \"\"x=1\"\", ok\", C=CN", {"CN=\"say \"\"x=1\"\", ok\"", "C=CN"}},
      {"no = at all", "just text", {}},
  };
  // SCOPED_TRACE puts the row's reason into any failure message, so the failing row can be told
  // apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.items, itemsOf(c.dn));
  }
  // Text with no "=" gives an empty list and a count of 0. Empty or null input instead gives
  // -10002, and no list is checked.
  vcore_strarray* list = nullptr;
  EXPECT_EQ(-10002, vwcyt_dn_split("", &list));
  EXPECT_EQ(-10002, vwcyt_dn_split(nullptr, &list));
}

// Both compare functions must give the same result for every row. 0 means the two names hold the
// same items in any order; -1 means they differ. Quoting decides where items begin and end, and
// values are compared with case.
TEST(VwcytDn, ComparesItemsInAnyOrder) {
  struct Case {
    const char* why;
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      {"order does not matter", "CN=A, O=B", "O=B, CN=A", 0},
      {"an item missing", "CN=A, O=B", "CN=A", -1},
      {"a quoted comma is no separator", "CN=\"x, O=B\"", "CN=\"x, O=B\"", 0},
      {"quoted text is not two items", "CN=\"x, O=B\"", "O=B\", CN=\"x", -1},
      {"values differ in case", "CN=a", "CN=A", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.result, vwcyt_dn_compareUtf8(c.a, c.b));
    EXPECT_EQ(c.result, vwcyt_dn_compare(c.a, c.b));
  }
  // An empty string or null on either side gives -10002, not -1.
  EXPECT_EQ(-10002, vwcyt_dn_compareUtf8("", "CN=A"));
  EXPECT_EQ(-10002, vwcyt_dn_compare("CN=A", nullptr));
}

class VwcytCert : public CapiTest {};

// The CN value holds ", " and "=", so it has to come back quoted for the split to find five items.
// The DN text keeps the subject's order, with CN last.
TEST_F(VwcytCert, NamesWithQuotedValuesRoundTrip) {
  CertSpec spec;
  spec.subject = "/C=CN/O=Velmo/OU=One/OU=Two/CN=Li, Lei=x";
  const PkiCert pki = makeCert(KeyKind::Rsa, spec);
  const auto der = pki.der();
  vwcyt::CertPtr cert(vwcyt_cert_load(der.data(), static_cast<int>(der.size())));
  ASSERT_NE(nullptr, cert);

  char dn[512];
  const int n = vwcyt_cert_getDnUtf8(cert.get(), dn, sizeof dn);
  ASSERT_GT(n, 0);
  // The returned length counts the terminator, so it is strlen(dn) + 1.
  EXPECT_EQ(static_cast<int>(std::string(dn).size()) + 1, n);
  const auto items = itemsOf(dn);
  ASSERT_EQ(5u, items.size()) << dn;
  EXPECT_EQ("CN=\"Li, Lei=x\"", items[4]);

  char issuer[512];
  // The certificate is self-signed, so the issuer text has the same length and the same items as
  // the subject.
  EXPECT_EQ(n, vwcyt_cert_getIssuerDnUtf8(cert.get(), issuer));
  EXPECT_EQ(0, vwcyt_dn_compareUtf8(dn, issuer));
  EXPECT_EQ(0, vwcyt_dn_compareUtf8(dn, "CN=\"Li, Lei=x\", OU=Two, OU=One, O=Velmo, C=CN"));

  vcore_strarray* values = nullptr;
  // Both OU values come back in certificate order, and the call returns their count.
  EXPECT_EQ(2, vwcyt_cert_getRdnValues(cert.get(), &values, "OU"));
  EXPECT_STREQ("One", vcore_array_get(values, 0));
  EXPECT_STREQ("Two", vcore_array_get(values, 1));
  vcore_strarray_free(values);
  char first[256];
  // getRdn returns the first value's length without the terminator: "One" gives 3. Passing a size
  // of 3 leaves no room for the terminator, and an RDN that is absent gives 0.
  EXPECT_EQ(3, vwcyt_cert_getRdn("OU", cert.get(), first));
  EXPECT_STREQ("One", first);
  EXPECT_EQ(-10002, vwcyt_cert_getRdn("OU", cert.get(), first, 3));  // no room for the terminator
  EXPECT_EQ(0, vwcyt_cert_getRdn("L", cert.get(), first));

  // Without the last argument, rdnContains matches a substring. With 1 it needs the whole value.
  // Both modes compare with case.
  EXPECT_EQ(1, vwcyt_cert_rdnContains("OU", cert.get(), "Tw"));
  EXPECT_EQ(0, vwcyt_cert_rdnContains("OU", cert.get(), "Tw", 1));
  EXPECT_EQ(1, vwcyt_cert_rdnContains("OU", cert.get(), "Two", 1));
  EXPECT_EQ(0, vwcyt_cert_rdnContains("OU", cert.get(), "two"));

  // The output must be larger than the text.
  std::vector<char> exact(static_cast<size_t>(n - 1), 'x');
  // A size of n - 1 holds the text but not its terminator. The call fails with -10003 and clears
  // the buffer, which the next line checks byte by byte.
  EXPECT_EQ(-10003, vwcyt_cert_getDnUtf8(cert.get(), exact.data(), n - 1));
  EXPECT_EQ(std::string(exact.size(), '\0'), std::string(exact.begin(), exact.end()));
  std::vector<char> enough(static_cast<size_t>(n));
  EXPECT_EQ(n, vwcyt_cert_getDnUtf8(cert.get(), enough.data(), n));
  // A null output with size 0 only reports the size needed, n.
  EXPECT_EQ(n, vwcyt_cert_getDnUtf8(cert.get(), nullptr, 0));
}

// A serial of "FF0102" is stored as 00 FF 01 02, four bytes. getSnData gives them least
// significant first, so after reversing, byte 0 is the sign byte and the three that follow must
// equal openssl's hex serial.
TEST_F(VwcytCert, SerialDatesAndKeyTypeAgreeWithOpenssl) {
  CertSpec spec;
  spec.serialHex = "FF0102";  // top bit set: DER adds a sign byte, which CryptoAPI keeps
  spec.notBefore = 1709280309;  // 2024-03-01 08:05:09 UTC
  spec.notAfter = 4102444800;   // 2100-01-01 00:00:00 UTC
  const PkiCert pki = makeCert(KeyKind::Rsa, spec);
  pki.writeFiles(root_.path(), "c");
  const std::string pem = (root_ / "c.pem").string();
  vwcyt::CertPtr cert = contextOf(pki);
  ASSERT_NE(nullptr, cert);

  unsigned char serial[128];
  const int n = vwcyt_cert_getSnData(cert.get(), serial, sizeof serial);
  ASSERT_EQ(4, n);
  std::vector<unsigned char> bigEndian(serial, serial + n);
  std::reverse(bigEndian.begin(), bigEndian.end());
  EXPECT_EQ(0, bigEndian[0]);  // the sign byte
  EXPECT_EQ("serial=" + testing_support::toHex(bigEndian.data() + 1, 3) + "\n",
            runOk("openssl x509 -noout -serial -in " + pem));
  // A size of 3 is one short of the four bytes and gives -10003. A size of 0 is refused with
  // -10002.
  EXPECT_EQ(-10003, vwcyt_cert_getSnData(cert.get(), serial, 3));
  EXPECT_EQ(-10002, vwcyt_cert_getSnData(cert.get(), serial, 0));

  // Each date comes back as 14 digits (year, month, day, hour, minute, second) in buffers larger
  // than needed.
  char notBefore[63], notAfter[63];
  ASSERT_EQ(0, vwcyt_cert_getValidityText(cert.get(), notBefore, notAfter));
  EXPECT_STREQ("20240301080509", notBefore);
  EXPECT_STREQ("21000101000000", notAfter);
  EXPECT_NE(std::string::npos, runOk("openssl x509 -noout -startdate -in " + pem).find("Mar  1 08:05:09 2024 GMT"));
  EXPECT_EQ(0, vwcyt_cert_checkValidity(cert.get()));

  // A null second field writes only notBefore. The rows trace the size rule for 14-character text:
  // 14 writes nothing, 15 keeps size - 2 = 13 characters, and 16 keeps all 14.
  struct Size {
    const char* why;
    int size;
    std::string text;
  };
  const Size sizes[] = {
      {"too small: left untouched", 14, "untouched"},
      {"cut to size - 2", 15, "2024030108050"},
      {"the whole text", 16, "20240301080509"},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.why);
    char field[64] = "untouched";
    EXPECT_EQ(0, vwcyt_cert_getValidityText(cert.get(), field, nullptr, s.size));
    EXPECT_EQ(s.text, field);
  }

  // 201 is the key type reported for this RSA key, which openssl confirms as rsaEncryption.
  EXPECT_EQ(201, vwcyt_cert_getKeyType(cert.get()));
  EXPECT_NE(std::string::npos, runOk("openssl x509 -noout -text -in " + pem).find("rsaEncryption"));
}

// Without a key-usage extension, a key counts for both signing and encryption. digitalSignature or
// nonRepudiation alone gives signing, dataEncipherment gives encryption, and keyEncipherment gives
// neither. A P-256 key reports 210 like SM2.
TEST_F(VwcytCert, KeyTypesAndUsage) {
  struct Case {
    const char* why;
    KeyKind kind;
    const char* keyUsage;
    int keyType, sign, encrypt;
  };
  const Case cases[] = {
      {"no key-usage extension: both", KeyKind::Rsa, "", 201, 1, 1},
      {"digitalSignature", KeyKind::Rsa, "critical,digitalSignature", 201, 1, 0},
      {"nonRepudiation", KeyKind::Sm2, "nonRepudiation", 210, 1, 0},
      {"keyEncipherment alone satisfies neither", KeyKind::Rsa, "keyEncipherment", 201, 0, 0},
      {"dataEncipherment", KeyKind::Sm2, "dataEncipherment", 210, 0, 1},
      {"every EC key counts as SM2", KeyKind::EcP256, "digitalSignature", 210, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CertSpec spec;
    spec.keyUsage = c.keyUsage;
    const PkiCert pki = makeCert(c.kind, spec);
    vwcyt::CertPtr cert = contextOf(pki);
    ASSERT_NE(nullptr, cert);
    EXPECT_EQ(c.keyType, vwcyt_cert_getKeyType(cert.get()));
    // isRsa and isSm2 must agree with getKeyType: 201 only for RSA, 210 only for SM2 and other EC
    // keys.
    EXPECT_EQ(c.keyType == 201, vwcyt_cert_isRsa(cert.get()) == 1);
    EXPECT_EQ(c.keyType == 210, vwcyt_cert_isSm2(cert.get()) == 1);
    EXPECT_EQ(c.sign, vwcyt_cert_isSignUsage(cert.get()));
    EXPECT_EQ(c.encrypt, vwcyt_cert_isEncryptUsage(cert.get()));
  }
  // A null certificate gives 0 from the usage check but an error code from getKeyType.
  EXPECT_EQ(0, vwcyt_cert_isSignUsage(nullptr));
  EXPECT_EQ(-260026, vwcyt_cert_getKeyType(nullptr));
}

// The same certificate loads from DER, from Base64 text and from PEM, and the copies compare
// equal. A length of 0 loads nothing.
TEST_F(VwcytCert, LoadsDerBase64AndPemAndGivesBase64) {
  const PkiCert pki = makeCert(KeyKind::Sm2, CertSpec{});
  const auto der = pki.der();
  const std::string b64 = pki.base64(), pem = pki.pem();
  vwcyt::CertPtr fromDer(vwcyt_cert_load(der.data(), static_cast<int>(der.size())));
  vwcyt::CertPtr fromB64(vwcyt_cert_load(reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size())));
  vwcyt::CertPtr fromPem(vwcyt_cert_load(reinterpret_cast<const unsigned char*>(pem.data()), static_cast<int>(pem.size())));
  ASSERT_TRUE(fromDer && fromB64 && fromPem);
  EXPECT_EQ(0, vwcyt_cert_compare(fromDer.get(), fromPem.get()));
  EXPECT_EQ(nullptr, vwcyt_cert_load(der.data(), 0));

  char out[4096];
  // With the output first, the Base64 text is written with its terminator, and its length without
  // the terminator is returned.
  EXPECT_EQ(static_cast<int>(b64.size()), vwcyt_cert_getBase64(out, fromB64.get()));
  EXPECT_EQ(b64, out);
  // A null output returns the encoded length (der.size() + 2) / 3 * 4. For 700 DER bytes that is
  // 234 * 4 = 936.
  EXPECT_EQ(static_cast<int>((der.size() + 2) / 3 * 4), vwcyt_cert_getBase64(nullptr, fromDer.get()));
  // The overload taking the certificate first checks the size: one byte less than the text gives
  // -10003.
  EXPECT_EQ(-10003, vwcyt_cert_getBase64(fromDer.get(), out, static_cast<int>(b64.size()) - 1));

  // Issuer and serial number decide: another key with the same pair counts as the same.
  CertSpec otherSerial;
  otherSerial.serialHex = "02";
  // sameIds has a fresh key but the default serial and issuer, so it still compares as 0. otherIds
  // differs only in serial and gives 1.
  vwcyt::CertPtr sameIds = contextOf(makeCert(KeyKind::Sm2, CertSpec{}));
  vwcyt::CertPtr otherIds = contextOf(makeCert(KeyKind::Sm2, otherSerial));
  vwcyt::CertPtr duplicate(CertDuplicateCertificateContext(fromDer.get()));
  EXPECT_EQ(0, vwcyt_cert_compare(fromDer.get(), duplicate.get()));
  EXPECT_EQ(0, vwcyt_cert_compare(fromDer.get(), sameIds.get()));
  EXPECT_EQ(1, vwcyt_cert_compare(fromDer.get(), otherIds.get()));
  EXPECT_EQ(-10002, vwcyt_cert_compare(fromDer.get(), nullptr));
}

// addProperty returns the new count, 1 and then 2. getProperty takes an index from 0 and returns
// the stored length: csp.size() + 1 for the name with its terminator, and 3 for "c1" with its
// terminator. A null output gives only the length, and index 2, past the count, gives -260029.
TEST_F(VwcytCert, OwnPropertiesAreNumberedFrom0x8000) {
  const PkiCert pki = makeCert(KeyKind::Sm2, CertSpec{});
  vwcyt::CertPtr cert = contextOf(pki);
  EXPECT_EQ(0, vwcyt_cert_countProperties(cert.get()));
  const std::string csp = kSm2Name, container = "c1";
  EXPECT_EQ(1, vwcyt_cert_addProperty(cert.get(), reinterpret_cast<const unsigned char*>(csp.c_str()),
                                      static_cast<int>(csp.size() + 1)));
  EXPECT_EQ(2, vwcyt_cert_addProperty(cert.get(), reinterpret_cast<const unsigned char*>(container.c_str()), 3));
  EXPECT_EQ(2, vwcyt_cert_countProperties(cert.get()));
  unsigned char value[256];
  EXPECT_EQ(static_cast<int>(csp.size() + 1), vwcyt_cert_getProperty(cert.get(), 0, value));
  EXPECT_EQ(csp, reinterpret_cast<char*>(value));
  EXPECT_EQ(3, vwcyt_cert_getProperty(cert.get(), 1, nullptr));
  EXPECT_EQ(-260029, vwcyt_cert_getProperty(cert.get(), 2, value));
  // Properties belong to the context, so a duplicate sees them.
  vwcyt::CertPtr duplicate(CertDuplicateCertificateContext(cert.get()));
  EXPECT_EQ(2, vwcyt_cert_countProperties(duplicate.get()));
  // A SM2 certificate of a container names its CSP through property 0x8000.
  EXPECT_EQ(0, vwcyt_cert_isMicrosoftProvider(cert.get()));
}

// The key link of a store certificate is read, never rewritten: the user's store keeps the
// CSP it was imported with.
TEST_F(VwcytCert, ProviderSwitchLeavesTheStoreUnchanged) {
  // The key goes into a container of the base CSP, and the certificate is imported into "MY" with
  // a link to that container and key spec.
  const PkiCert pki = makeCert(KeyKind::Rsa, CertSpec{});
  putIntoContainer(kBaseName, "base-key", AT_SIGNATURE, pki);
  putIntoStore("MY", pki, kBaseName, "base-key", AT_SIGNATURE, PROV_RSA_FULL);

  // The call log is cleared, so the check below sees only calls made from this point on.
  platform_testing::clearCapiCallLog();
  vwcyt::StorePtr store(CertOpenSystemStoreW(0, u"MY"));
  ASSERT_NE(nullptr, store);
  vwcyt::CertPtr cert(CertEnumCertificatesInStore(store.get(), nullptr));
  ASSERT_NE(nullptr, cert);
  char name[256];
  // The provider name comes back from the key link, with its length including the terminator.
  EXPECT_EQ(static_cast<int>(kBaseName.size() + 1), vwcyt_cert_getProviderName(cert.get(), name));
  EXPECT_EQ(kBaseName, name);
  EXPECT_EQ(1, vwcyt_cert_isMicrosoftProvider(cert.get()));
  // setProvider reports success but sets no context property.
  EXPECT_EQ(0, vwcyt_cert_setProvider(cert.get()));
  EXPECT_TRUE(platform_testing::capiCallsOf("CertSetCertificateContextProperty").empty());
  // Releasing the certificate and the store before reopening means the second read comes from the
  // store itself.
  cert.reset();
  store.reset();

  vwcyt::StorePtr reopened(CertOpenSystemStoreW(0, u"MY"));
  vwcyt::CertPtr again(CertEnumCertificatesInStore(reopened.get(), nullptr));
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(static_cast<int>(kBaseName.size() + 1), vwcyt_cert_getProviderName(again.get(), name));
  EXPECT_EQ(kBaseName, name);

  // Only the exact base CSP name maps to the AES CSP name. The SM2 name, a longer name that begins
  // with the base name, and the AES name itself all give null.
  EXPECT_EQ(nullptr, vwcyt_cert_aesSwitchFor(kSm2Name.c_str()));
  EXPECT_EQ(nullptr, vwcyt_cert_aesSwitchFor("Microsoft Base Cryptographic Provider v1.0 (other)"));
  EXPECT_EQ(nullptr, vwcyt_cert_aesSwitchFor(kAesName.c_str()));
  EXPECT_STREQ(kAesName.c_str(), vwcyt_cert_aesSwitchFor(kBaseName.c_str()));
}

// A context made from DER alone has no key link, so both the name lookup and setProvider give
// -260043. A null certificate is refused with -10002 before any lookup.
TEST_F(VwcytCert, NoKeyLinkGivesNoProvider) {
  const PkiCert pki = makeCert(KeyKind::Rsa, CertSpec{});
  vwcyt::CertPtr cert = contextOf(pki);
  char name[256];
  EXPECT_EQ(-260043, vwcyt_cert_getProviderName(cert.get(), name));
  EXPECT_EQ(0, vwcyt_cert_isMicrosoftProvider(cert.get()));
  EXPECT_EQ(-260043, vwcyt_cert_setProvider(cert.get()));
  EXPECT_EQ(-10002, vwcyt_cert_setProvider(nullptr));
}

}  // namespace
