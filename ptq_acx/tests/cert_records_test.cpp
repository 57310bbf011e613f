/*
 * Tests the signing-certificate record API. Found entries (ptq_acx_signcert) sit in a vcore_array
 * that frees each one with ptq_acx_signcert_free. parse turns an entry into a ptq_acx_certinfo
 * record, and the look-ups by serial, DN, RDN and DN piece build records the same way. Helpers
 * allocate entries and token structs with vcore_malloc so the list and the records can release
 * them, and Records releases every record through clearArray before freeing its block. The fixture
 * counts open certificate contexts when it is built. TearDown checks that every context an entry
 * or record took was released, then resets the log.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "morv/vcore_array.h"
#include "morv/vcore_mem.h"
#include "morv/vutil_pkcs11.h"
#include "morv/vutil_skf.h"
#include "morv/vwcyt_cert.h"
#include "platform_testing/capi.h"
#include "ptq_acx/ptq_acx_cert.h"
#include "ptq_acx/ptq_acx_log.h"
#include "support/pki_fixture.h"
#include "support/test_support.h"

using testing_support::CertSpec;
using testing_support::KeyKind;
using testing_support::makeCert;
using testing_support::PkiCert;
using testing_support::PlatformRoot;

namespace {

// Writes text into a fixed char array and zero-fills the rest, so the field always ends in a
// terminator. A text of N or more characters fails the assertion instead of writing an
// unterminated field. Because the helper returns void, the ASSERT only leaves the helper, not the
// calling test.
template <size_t N>
void setText(char (&field)[N], const std::string& text) {
  ASSERT_LT(text.size(), N);
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size());
}

// Builds a heap entry the way a found list holds it, from vcore_malloc so ptq_acx_signcert_free
// can release it when the list goes. The handle is a certificate context for CSP and a token
// struct for SKF or PKCS#11. It is released with the entry, as the refcount and open-handle checks
// below show.
ptq_acx_signcert* newEntry(const std::string& type, const std::string& alg, void* handle,
                           const std::string& module = "") {
  auto* e = static_cast<ptq_acx_signcert*>(vcore_malloc(sizeof(ptq_acx_signcert)));
  setText(e->type, type);
  setText(e->algName, alg);
  setText(e->moduleName, module);
  e->handle = handle;
  return e;
}

// Loads the DER into a platform certificate context and wraps it in a CSP entry. An empty alg
// leaves the algorithm to be read from the key. A named one (as "SM2" below) is checked against
// the key at parse time, and a mismatch makes the parse fail.
ptq_acx_signcert* cspEntry(const PkiCert& c, const std::string& alg = "") {
  const auto der = c.der();
  PCCERT_CONTEXT ctx = vwcyt_cert_load(der.data(), static_cast<int>(der.size()));
  EXPECT_NE(ctx, nullptr);
  return newEntry("CSP", alg, const_cast<CERT_CONTEXT*>(ctx));
}

// Copies the DER into the token's inline cert buffer with no length check, so a test certificate
// must fit that buffer.
vutil_skf_entry* newSkfToken(const std::vector<uint8_t>& der) {
  auto* t = static_cast<vutil_skf_entry*>(vcore_malloc(sizeof(vutil_skf_entry)));
  std::memcpy(t->cert, der.data(), der.size());
  t->certLen = static_cast<int>(der.size());
  return t;
}

// Unlike the SKF struct, the PKCS#11 token holds its certificate in a separate vcore_malloc block,
// one byte longer than the DER.
vutil_pkcs11_entry* newP11Token(const std::vector<uint8_t>& der) {
  auto* t = static_cast<vutil_pkcs11_entry*>(vcore_malloc(sizeof(vutil_pkcs11_entry)));
  t->cert = static_cast<BYTE*>(vcore_malloc(der.size() + 1));
  std::memcpy(t->cert, der.data(), der.size());
  t->certLen = static_cast<int>(der.size());
  return t;
}

// Lets a unique_ptr free a found list through vcore_array_free, which runs the list's element free
// on each entry.
struct ListDeleter {
  void operator()(vcore_array* a) const { vcore_array_free(a); }
};
using ListPtr = std::unique_ptr<vcore_array, ListDeleter>;
// Each list frees its entries with ptq_acx_signcert_free, so an entry appended to it belongs to
// the list from then on.
ListPtr newList() { return ListPtr(vcore_array_new(ptq_acx_signcert_free)); }

// Records on the heap, released and freed at the end.
struct Records {
  // count must match the allocation, because the destructor passes it to clearArray to release
  // each record's certificate or token reference before the block is freed.
  explicit Records(int n) : count(n), items(static_cast<ptq_acx_certinfo*>(vcore_malloc(sizeof(ptq_acx_certinfo) * n))) {}
  ~Records() {
    ptq_acx_certinfo_clearArray(items, count);
    vcore_free(items);
  }
  int count;
  ptq_acx_certinfo* items;
};

// Checks every byte of the record, padding included. init, clear, move and failed parses are all
// expected to leave this state.
bool isZero(const ptq_acx_certinfo& r) {
  const auto* p = reinterpret_cast<const unsigned char*>(&r);
  for (size_t i = 0; i < sizeof r; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Sets only the serial (hex text) and the slash-form subject; every other field keeps CertSpec's
// defaults.
CertSpec spec(const std::string& serial, const std::string& subject) {
  CertSpec s;
  s.serialHex = serial;
  s.subject = subject;
  return s;
}

class CertRecords : public ::testing::Test {
 protected:
  // Gives each case its own platform root; the log test writes its file under it.
  PlatformRoot root;
  // Read when the fixture is built, before the case makes any context, so TearDown compares
  // against the count from before the test.
  size_t certsBefore = platform_testing::capiOpenHandles().certificates;
  void TearDown() override {
    // Every certificate context a record or entry took has been released.
    EXPECT_EQ(platform_testing::capiOpenHandles().certificates, certsBefore);
    // A case that opened the log leaves no callback or default log behind.
    ptq_acx_log_reset();
  }
};

}  // namespace

// Each row gives a DN text, the attribute asked for, the expected return code and, on success, the
// expected value. The why text is printed when a row fails.
TEST(DnValue, Table) {
  struct Row {
    const char* dn;
    const char* attr;
    int result;
    const char* value;
    const char* why;
  };
  const Row rows[] = {
      {"CN=Alice, O=Velmo", "CN", 0, "Alice", "plain value ends at the comma"},
      {"O=Velmo, CN=Alice", "CN", 0, "Alice", "value at the end of the text"},
      {"CN=\"Smith, John\", O=Velmo", "CN", 0, "Smith, John", "quoted value keeps its comma"},
      {"CN=A+SN=B", "CN", 0, "A", "a plus ends a multi-valued item"},
      {"OU=xCN=Inner, CN=Outer", "CN", 0, "Inner", "first occurrence, even inside another item"},
      {"CN=, O=Velmo", "CN", -3032, "", "empty value"},
      {"CN=\"\", O=Velmo", "CN", -3032, "", "empty quoted value"},
      {"CN=\"open, O=Velmo", "CN", -3032, "", "unterminated quote"},
      {"O=Velmo", "CN", -3032, "", "attribute absent"},
      {"cn=Alice", "CN", -3032, "", "the name is case-sensitive"},
  };
  for (const Row& row : rows) {
    // Zero-filled on each pass, so a short or failed write cannot leave the previous row's value
    // behind.
    char out[64] = {};
    EXPECT_EQ(ptq_acx_dn_getValue(row.dn, row.attr, out, sizeof out), row.result) << row.why;
    if (row.result == 0) EXPECT_STREQ(out, row.value) << row.why;
  }
  // A four-byte buffer takes three characters plus the terminator, so "Alexander" comes back as
  // "Ale" with a return of 0.
  char small[4];
  EXPECT_EQ(ptq_acx_dn_getValue("CN=Alexander", "CN", small, sizeof small), 0);
  EXPECT_STREQ(small, "Ale") << "cut to the output size - 1";
  // A zero output size and a null DN are both rejected with -1001.
  EXPECT_EQ(ptq_acx_dn_getValue("CN=A", "CN", small, 0), -1001);
  EXPECT_EQ(ptq_acx_dn_getValue(nullptr, "CN", small, 4), -1001);
}

TEST_F(CertRecords, ParseCspFillsFieldsAndClearReleases) {
  // The CA signs the leaf, so the leaf's issuer CN comes from the CA's subject.
  const PkiCert ca = makeCert(KeyKind::Rsa, spec("7F", "/C=CN/O=Velmo/CN=Velmo Root"));
  CertSpec s = spec("0A1B", "/C=CN/O=Velmo/CN=Alice");
  s.notBefore = 1700000000;  // 2023-11-14 22:13:20 UTC
  s.notAfter = 2000000000;   // 2033-05-18 03:33:20 UTC
  const PkiCert leaf = makeCert(KeyKind::Rsa, s, &ca);
  ListPtr list = newList();
  // The list owns the entry and its context from here on; the record takes its own hold, which
  // clear must release for TearDown's count to match.
  vcore_array_append(list.get(), cspEntry(leaf));
  Records rec(1);
  ASSERT_EQ(ptq_acx_certinfo_parse(static_cast<ptq_acx_signcert*>(vcore_array_get(list.get(), 0)), rec.items), 0);
  const ptq_acx_certinfo& r = rec.items[0];
  EXPECT_STREQ(r.type, "CSP");
  // A CSP entry carries no module name, so providerName stays empty. The entry names no algorithm,
  // so algName comes from the key.
  EXPECT_STREQ(r.providerName, "");
  EXPECT_STREQ(r.algName, "RSA");
  EXPECT_STREQ(r.subjectCn, "Alice");
  EXPECT_STREQ(r.issuerCn, "Velmo Root");
  // Checked only by substring; the exact form of the whole DN text is left to the formatting code.
  EXPECT_NE(std::string(r.subjectDn).find("O=Velmo"), std::string::npos) << r.subjectDn;
  // The epoch seconds set on the spec come back as fourteen-digit UTC text in YYYYMMDDHHMMSS form.
  EXPECT_STREQ(r.notBefore, "20231114221320");
  EXPECT_STREQ(r.notAfter, "20330518033320");
  // certB64 is the certificate's DER as Base64, the same text the fixture produces.
  EXPECT_EQ(std::string(r.certB64), leaf.base64());
  EXPECT_EQ(ptq_acx_certinfo_isRsa(&r), 1);
  EXPECT_EQ(ptq_acx_certinfo_isSm2(&r), 0);
  // clear returns 0 and zeroes the whole record, releasing the certificate it held.
  ASSERT_EQ(ptq_acx_certinfo_clear(rec.items), 0);
  EXPECT_TRUE(isZero(rec.items[0]));
}

TEST_F(CertRecords, ParseTokenEntriesTakeOneReference) {
  const PkiCert sm2 = makeCert(KeyKind::Sm2, spec("05", "/CN=Token SM2"));
  vutil_skf_entry* token = newSkfToken(sm2.der());
  ++token->refCount;  // the found entry's, as the gatherer takes it; the test holds the base
  ListPtr list = newList();
  vcore_array_append(list.get(), newEntry("skf", "SM2", token, "/opt/skf.so"));  // type in any case
  Records rec(1);
  ASSERT_EQ(ptq_acx_certinfo_parse(static_cast<ptq_acx_signcert*>(vcore_array_get(list.get(), 0)), rec.items), 0);
  EXPECT_STREQ(rec.items[0].algName, "SM2");
  EXPECT_STREQ(rec.items[0].type, "skf");
  EXPECT_STREQ(rec.items[0].providerName, "/opt/skf.so");
  EXPECT_EQ(ptq_acx_certinfo_isSm2(rec.items), 1);
  EXPECT_EQ(token->refCount, 2) << "the found entry's and the record's above the base";
  // The record keeps the token alive after its found list is gone.
  list.reset();
  EXPECT_EQ(token->refCount, 1);

  // Move, then free the moved record: the reference is released exactly once.
  ptq_acx_certinfo* moved = ptq_acx_certinfo_move(rec.items);
  ASSERT_NE(moved, nullptr);
  // move hands the contents to a new record and zeroes the source, so the token reference travels
  // with it rather than being duplicated.
  EXPECT_TRUE(isZero(rec.items[0]));
  EXPECT_EQ(ptq_acx_certinfo_clear(rec.items), 0) << "clearing the zeroed source does nothing";
  EXPECT_EQ(token->refCount, 1);
  // setPin writes through the record to the token it references. A 70-character PIN still returns
  // 0 but is kept only to its first 63 characters.
  EXPECT_EQ(ptq_acx_certinfo_setPin(moved, std::string(70, 'p').c_str()), 0);
  EXPECT_EQ(std::string(token->pin), std::string(63, 'p'));
  // Freeing the moved record drops the record's reference, taking the count to 0, and the test
  // then frees the token struct itself.
  ptq_acx_certinfo_free(moved);
  EXPECT_EQ(token->refCount, 0);
  vutil_skf_entry_free(token);
}

TEST_F(CertRecords, ParseFailuresLeaveTheRecordEmpty) {
  const PkiCert rsa = makeCert(KeyKind::Rsa, spec("06", "/CN=Token RSA"));
  vutil_skf_entry* skf = newSkfToken(rsa.der());
  // Bytes that are not a certificate, so parsing the PKCS#11 entry fails with -3013.
  vutil_pkcs11_entry* p11 = newP11Token({0x30, 0x03, 0x02, 0x01, 0x01});
  ListPtr list = newList();
  // The entry names SM2 while the certificate holds an RSA key, which is the first row's mismatch.
  vcore_array_append(list.get(), newEntry("SKF", "SM2", skf));
  vcore_array_append(list.get(), newEntry("PKCS11", "", p11));
  // parse rejects this type with -3021 without needing a handle.
  vcore_array_append(list.get(), newEntry("CNG", "", nullptr));
  // A good CSP entry at index 3, parsed before each row so the record already holds a certificate
  // when the failing parse starts.
  vcore_array_append(list.get(), cspEntry(rsa));
  struct Row {
    int index;
    int result;
    const char* why;
  };
  const Row rows[] = {
      {0, -2034, "SM2 requested, the certificate's key is RSA"},
      {1, -3013, "the token's data is not a certificate"},
      {2, -3021, "unknown provider type"},
  };
  Records rec(1);
  for (const Row& row : rows) {
    // The record held a certificate before: it is released either way.
    ASSERT_EQ(ptq_acx_certinfo_parse(static_cast<ptq_acx_signcert*>(vcore_array_get(list.get(), 3)), rec.items), 0);
    EXPECT_EQ(ptq_acx_certinfo_parse(static_cast<ptq_acx_signcert*>(vcore_array_get(list.get(), row.index)),
                                     rec.items),
              row.result)
        << row.why;
    // Whatever the failure, the record ends all zero, so the earlier certificate was released
    // rather than left behind or half replaced.
    EXPECT_TRUE(isZero(rec.items[0])) << row.why;
  }
  // No failed parse left a token reference behind.
  EXPECT_EQ(skf->refCount, 0);
  EXPECT_EQ(p11->refCount, 0);
  EXPECT_EQ(ptq_acx_certinfo_parse(nullptr, rec.items), -1001);
}

TEST_F(CertRecords, SetPinTable) {
  // A null record gives -10002 here, a different code from the -1001 the other calls return for
  // null arguments.
  EXPECT_EQ(ptq_acx_certinfo_setPin(nullptr, "1234"), -10002);
  const PkiCert rsa = makeCert(KeyKind::Rsa, spec("07", "/CN=Csp"));
  ListPtr list = newList();
  vcore_array_append(list.get(), cspEntry(rsa));
  Records rec(1);
  ASSERT_EQ(ptq_acx_certinfo_parse(static_cast<ptq_acx_signcert*>(vcore_array_get(list.get(), 0)), rec.items), 0);
  EXPECT_EQ(ptq_acx_certinfo_setPin(rec.items, "1234"), 0) << "a CSP record stores nothing";

  vutil_pkcs11_entry* p11 = newP11Token(rsa.der());
  vcore_array_append(list.get(), newEntry("PKCS11", "", p11));
  // Reparsing into the same record replaces the CSP record with the PKCS#11 one; the Records
  // destructor later releases that token reference.
  ASSERT_EQ(ptq_acx_certinfo_parse(static_cast<ptq_acx_signcert*>(vcore_array_get(list.get(), 1)), rec.items), 0);
  EXPECT_EQ(ptq_acx_certinfo_setPin(rec.items, "123456"), 0);
  EXPECT_STREQ(p11->pin, "123456");
  EXPECT_EQ(ptq_acx_certinfo_setPin(rec.items, ""), 0);
  EXPECT_STREQ(p11->pin, "") << "an empty PIN clears the field";
}

TEST_F(CertRecords, RemoveDuplicatesKeepsTheFirst) {
  const PkiCert a = makeCert(KeyKind::Sm2, spec("11", "/CN=A"));
  const PkiCert b = makeCert(KeyKind::Rsa, spec("12", "/CN=B"));
  ListPtr list = newList();
  vutil_skf_entry* first = newSkfToken(a.der());
  vutil_skf_entry* second = newSkfToken(a.der());  // the same module under another registration
  ptq_acx_signcert* kept = newEntry("SKF", "SM2", first, "/opt/a.so");
  vcore_array_append(list.get(), kept);
  vcore_array_append(list.get(), cspEntry(b));
  // Same certificate and type as the first entry under a different module path. It is removed, so
  // the module path does not set entries apart.
  vcore_array_append(list.get(), newEntry("SKF", "SM2", second, "/opt/A.so"));
  vcore_array_append(list.get(), newEntry("OTHER", "", nullptr));  // compares as different
  vcore_array_append(list.get(), cspEntry(b));
  // Returns the count left. Of five entries, the second SKF and the second CSP for b are dropped,
  // and 3 remain in their first order with the first of each kept.
  EXPECT_EQ(ptq_acx_signcert_removeDuplicates(list.get()), 3);
  EXPECT_EQ(vcore_array_get(list.get(), 0), kept);
  EXPECT_STREQ(static_cast<ptq_acx_signcert*>(vcore_array_get(list.get(), 1))->type, "CSP");
  EXPECT_STREQ(static_cast<ptq_acx_signcert*>(vcore_array_get(list.get(), 2))->type, "OTHER");
  ListPtr empty = newList();
  // An empty list and a null list both give -1001.
  EXPECT_EQ(ptq_acx_signcert_removeDuplicates(empty.get()), -1001);
  EXPECT_EQ(ptq_acx_signcert_removeDuplicates(nullptr), -1001);
}

TEST_F(CertRecords, CompareCodes) {
  const PkiCert a = makeCert(KeyKind::Rsa, spec("21", "/CN=A"));
  ListPtr list = newList();
  vcore_array_append(list.get(), cspEntry(a));
  auto* e = static_cast<ptq_acx_signcert*>(vcore_array_get(list.get(), 0));
  // Zero-initialised entries with only a type: one the comparison does not know, and one CSP with
  // no certificate handle.
  ptq_acx_signcert other{};
  setText(other.type, "NONE");
  ptq_acx_signcert noCert{};
  setText(noCert.type, "CSP");
  // Equal entries give 0. An unknown type gives -3021, and a handle-less or null entry gives
  // -1001, so a non-zero result does not always mean the certificates differ.
  EXPECT_EQ(ptq_acx_signcert_compare(e, e), 0);
  EXPECT_EQ(ptq_acx_signcert_compare(e, &other), -3021);
  EXPECT_EQ(ptq_acx_signcert_compare(e, &noCert), -1001);
  EXPECT_EQ(ptq_acx_signcert_compare(e, nullptr), -1001);
}

// A failed record build is never handed out: the good records are packed and counted.
TEST_F(CertRecords, ParseAllPacksTheRecordsThatParsed) {
  const PkiCert a = makeCert(KeyKind::Rsa, spec("31", "/CN=A"));
  const PkiCert b = makeCert(KeyKind::Sm2, spec("32", "/CN=B"));
  ListPtr list = newList();
  vcore_array_append(list.get(), cspEntry(a));
  vcore_array_append(list.get(), cspEntry(a, "SM2"));  // -2034
  vcore_array_append(list.get(), cspEntry(b));
  Records rec(3);
  // Of three entries the middle one fails, so 2 records come back, packed at the front with no
  // gap.
  EXPECT_EQ(ptq_acx_certinfo_parseAll(list.get(), rec.items, 3), 2);
  EXPECT_STREQ(rec.items[0].subjectCn, "A");
  EXPECT_STREQ(rec.items[1].subjectCn, "B");
  // The unused third slot stays zero.
  EXPECT_TRUE(isZero(rec.items[2]));
  // A null list yields 0 records. A null array makes parseAll return the list's entry count, 3,
  // without parsing.
  EXPECT_EQ(ptq_acx_certinfo_parseAll(nullptr, rec.items, 3), 0);
  EXPECT_EQ(ptq_acx_certinfo_parseAll(list.get(), nullptr, 3), 3) << "no array: the count";
}

TEST_F(CertRecords, ParseAllAboveCapacityWritesNothing) {
  const PkiCert a = makeCert(KeyKind::Rsa, spec("33", "/CN=A"));
  ListPtr list = newList();
  // 129 entries against a capacity of 128.
  for (int i = 0; i < 129; ++i) vcore_array_append(list.get(), cspEntry(a));
  Records rec(128);
  // Over capacity, parseAll returns -1003 and writes no record at all, not even the first 128.
  EXPECT_EQ(ptq_acx_certinfo_parseAll(list.get(), rec.items, 128), -1003);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(isZero(rec.items[i])) << i;
}

TEST_F(CertRecords, FindBySerial) {
  const PkiCert a = makeCert(KeyKind::Rsa, spec("0A1B2C", "/CN=A"));
  const PkiCert high = makeCert(KeyKind::Rsa, spec("80", "/CN=High"));  // encoded 00 80
  ListPtr list = newList();
  vcore_array_append(list.get(), cspEntry(a));
  vcore_array_append(list.get(), cspEntry(high));
  ptq_acx_certinfo out{};
  // Returns the index of the matching entry (0 here, 1 below) and fills out; the hex text is
  // matched without regard to case.
  EXPECT_EQ(ptq_acx_findCertBySn(list.get(), "0a1b2c", &out), 0) << "lower-case hex matches";
  EXPECT_STREQ(out.subjectCn, "A");
  EXPECT_EQ(ptq_acx_findCertBySn(list.get(), "0080", &out), 1) << "the leading zero byte is part of the text";
  EXPECT_STREQ(out.subjectCn, "High");
  // Without its leading 00 the serial text does not match, so "80" finds nothing.
  EXPECT_EQ(ptq_acx_findCertBySn(list.get(), "80", &out), -3011);
  // An empty serial text is rejected with -1001.
  EXPECT_EQ(ptq_acx_findCertBySn(list.get(), "", &out), -1001);
  ListPtr empty = newList();
  EXPECT_EQ(ptq_acx_findCertBySn(empty.get(), "80", &out), -3011);
  // Releases the certificate the last successful look-up left in out.
  ptq_acx_certinfo_clear(&out);
}

// A matching entry whose record does not build is passed over, never reported as found.
TEST_F(CertRecords, FindBySerialSkipsAFailedBuild) {
  const PkiCert a = makeCert(KeyKind::Rsa, spec("41", "/CN=A"));
  ListPtr list = newList();
  // This entry asks for SM2 over an RSA key, so its record fails to build even though the serial
  // matches.
  vcore_array_append(list.get(), cspEntry(a, "SM2"));
  ptq_acx_certinfo out{};
  EXPECT_EQ(ptq_acx_findCertBySn(list.get(), "41", &out), -3011);
  EXPECT_TRUE(isZero(out));
  vcore_array_append(list.get(), cspEntry(a));
  // With a good entry appended at index 1, the search passes over the failing one and returns 1.
  EXPECT_EQ(ptq_acx_findCertBySn(list.get(), "41", &out), 1);
  EXPECT_STREQ(out.algName, "RSA");
  ptq_acx_certinfo_clear(&out);
}

TEST_F(CertRecords, FindByDnInAnyOrder) {
  const PkiCert a = makeCert(KeyKind::Rsa, spec("51", "/C=CN/O=Velmo/CN=Alice"));
  const PkiCert b = makeCert(KeyKind::Rsa, spec("52", "/C=CN/O=Velmo/CN=Bob"));
  ListPtr list = newList();
  vcore_array_append(list.get(), cspEntry(a));
  vcore_array_append(list.get(), cspEntry(b));
  // Alice is listed twice, so a DN look-up for her finds two entries.
  vcore_array_append(list.get(), cspEntry(a));
  Records rec(2);
  Records probe(1);
  // Parses one entry only to learn how a record writes its subject DN, so the reordered text uses
  // the same item form.
  ASSERT_EQ(ptq_acx_certinfo_parse(static_cast<ptq_acx_signcert*>(vcore_array_get(list.get(), 0)), probe.items), 0);
  // The same items in another order.
  std::vector<std::string> items;
  {
    std::string dn = probe.items[0].subjectDn;
    size_t start = 0;
    // Splits the DN on ", ". For three items the loop pushes the first two and the line after it
    // pushes the last.
    for (size_t pos; (pos = dn.find(", ", start)) != std::string::npos; start = pos + 2) items.push_back(dn.substr(start, pos - start));
    items.push_back(dn.substr(start));
  }
  ASSERT_EQ(items.size(), 3u) << probe.items[0].subjectDn;
  // Puts the last item first, so a match proves the DNs are compared item by item rather than as
  // whole text.
  const std::string reordered = items[2] + ", " + items[0] + ", " + items[1];
  // Both Alice entries match and fill two records, the second from the entry at index 2.
  EXPECT_EQ(ptq_acx_findCertByDn(list.get(), reordered.c_str(), rec.items, 2), 2);
  EXPECT_STREQ(rec.items[1].subjectCn, "Alice");
  ptq_acx_certinfo_clearArray(rec.items, 2);
  // With capacity 1 only the first match is written and 1 is returned.
  EXPECT_EQ(ptq_acx_findCertByDn(list.get(), reordered.c_str(), rec.items, 1), 1) << "stops at capacity";
  // An unknown DN gives -3011, and an empty DN text gives -1001.
  EXPECT_EQ(ptq_acx_findCertByDn(list.get(), "CN=Carol", rec.items + 1, 1), -3011);
  EXPECT_EQ(ptq_acx_findCertByDn(list.get(), "", rec.items, 1), -1001);
}

TEST_F(CertRecords, FindByRdn) {
  const PkiCert a = makeCert(KeyKind::Rsa, spec("61", "/C=CN/O=Velmo Bank/CN=Alice Zhang"));
  const PkiCert b = makeCert(KeyKind::Sm2, spec("62", "/C=CN/O=Other/CN=Alice Li"));
  ListPtr list = newList();
  vcore_array_append(list.get(), cspEntry(a));
  vcore_array_append(list.get(), cspEntry(b));
  Records rec(2);
  // Names and values are comma lists taken pairwise: CN must hold Alice and O must hold Velmo. By
  // default a piece of the value is enough, so Alice matches "Alice Zhang".
  char values[] = "Alice,Velmo";
  EXPECT_EQ(ptq_acx_findCertByRdn(list.get(), "CN,O", values, rec.items, 2), 1);
  EXPECT_STREQ(rec.items[0].subjectCn, "Alice Zhang");
  EXPECT_STREQ(values, "Alice") << "the values are split in place";
  char one[] = "Alice";
  // Two names against one value: the counts differ and -3004 is returned.
  EXPECT_EQ(ptq_acx_findCertByRdn(list.get(), "CN,O", one, rec.items + 1, 1), -3004);
  char none[] = "Carol";
  EXPECT_EQ(ptq_acx_findCertByRdn(list.get(), "CN", none, rec.items + 1, 1), -3011);
  char all[] = "Alice";
  ptq_acx_certinfo_clearArray(rec.items, 2);
  // CN alone with Alice matches both certificates, since each CN contains that piece.
  EXPECT_EQ(ptq_acx_findCertByRdn(list.get(), "CN", all, rec.items, 2), 2);
}

// "CN=Alice\0Mallory" must not read as "CN=Alice": that certificate gets no record and
// matches no look-up, and the log says why.
TEST_F(CertRecords, NameWithAZeroCharacterGetsNoRecord) {
  const std::string log = (root / "sign.log").string();
  ASSERT_EQ(ptq_acx_setLog(log.c_str(), 0), 0);
  // The explicit length 30 keeps the embedded zero and the text after it in the subject, which a
  // plain C string would cut off.
  const PkiCert cut = makeCert(KeyKind::Rsa, spec("65", std::string("/C=CN/O=Velmo/CN=Alice\0Mallory", 30)));
  const PkiCert whole = makeCert(KeyKind::Rsa, spec("66", "/C=CN/O=Velmo/CN=Alice Wang"));
  ListPtr list = newList();
  vcore_array_append(list.get(), cspEntry(cut));
  vcore_array_append(list.get(), cspEntry(whole));
  Records rec(2);
  // Only the whole certificate yields a record; the one with the zero character is skipped and
  // logged.
  EXPECT_EQ(ptq_acx_certinfo_parseAll(list.get(), rec.items, 2), 1);
  EXPECT_STREQ(rec.items[0].subjectCn, "Alice Wang");
  ptq_acx_certinfo_clearArray(rec.items, 2);
  // The DN the cut name would read as is not found, because that certificate has no record.
  EXPECT_EQ(ptq_acx_findCertByDn(list.get(), "C=CN, O=Velmo, CN=Alice", rec.items, 2), -3011);
  char values[] = "Alice";
  EXPECT_EQ(ptq_acx_findCertByRdn(list.get(), "CN", values, rec.items, 2), 1);
  EXPECT_STREQ(rec.items[0].subjectCn, "Alice Wang");
  // The log is unset before the file is read back.
  ptq_acx_unsetLog();
  EXPECT_NE(testing_support::readFile(log).find("name holds a zero character"), std::string::npos);
}

// The lists are split as the comma splitter splits: an empty last piece is dropped, an
// empty piece elsewhere is kept.
TEST_F(CertRecords, FindByRdnListsWithCommasAtTheEdges) {
  const PkiCert a = makeCert(KeyKind::Rsa, spec("63", "/C=CN/O=Velmo Bank/CN=Alice Zhang"));
  ListPtr list = newList();
  vcore_array_append(list.get(), cspEntry(a));
  struct Case {
    const char* why;
    const char* names;
    const char* values;
    int result;
  };
  const Case cases[] = {
      {"a trailing comma after the names", "CN,O,", "Alice,Velmo", 1},
      {"a trailing comma after the values", "CN", "Alice,", 1},
      {"trailing commas on both", "CN,O,", "Alice,Velmo,", 1},
      {"an empty piece inside still counts", "CN,,O", "Alice,Velmo", -3004},
      {"two trailing commas leave one empty piece", "CN", "Alice,,", -3004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh record for each case, so a match in one case is released before the next.
    Records rec(1);
    // Copied into a std::string because the call writes into the values text.
    std::string values = c.values;
    EXPECT_EQ(ptq_acx_findCertByRdn(list.get(), c.names, values.data(), rec.items, 1), c.result);
    EXPECT_STREQ(values.c_str(), "Alice") << "the values are split in place";
  }
}

TEST(CertRecordArrays, InitAndClearCodes) {
  ptq_acx_certinfo r;
  // Filled with a non-zero pattern so the zero check shows that init wrote every byte.
  std::memset(&r, 0x5A, sizeof r);
  EXPECT_EQ(ptq_acx_certinfo_init(&r), 0);
  EXPECT_TRUE(isZero(r));
  EXPECT_EQ(ptq_acx_certinfo_init(nullptr), -1001);
  // A zero count is rejected with -1001.
  EXPECT_EQ(ptq_acx_certinfo_initArray(&r, 0), -1001);
  EXPECT_EQ(ptq_acx_certinfo_clearArray(nullptr, 1), -1001);
  EXPECT_EQ(ptq_acx_certinfo_move(nullptr), nullptr);
  // free on a null record must simply return.
  ptq_acx_certinfo_free(nullptr);
  unsigned char bytes[] = {1, 2, 3};
  // Reverses the buffer in place: {1,2,3} becomes {3,2,1}.
  ptq_acx_reverseBytes(3, bytes);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[2], 1);
}

TEST_F(CertRecords, PluginLookups) {
  const PkiCert a = makeCert(KeyKind::Rsa, spec("71", "/C=CN/O=Velmo Bank/CN=Alice Zhang"));
  const PkiCert b = makeCert(KeyKind::Sm2, spec("72", "/C=CN/O=Velmo Bank/CN=Bob Li"));
  ListPtr list = newList();
  vcore_array_append(list.get(), cspEntry(a));
  vcore_array_append(list.get(), cspEntry(b));
  Records rec(2);
  EXPECT_EQ(ptq_acx_findCertInDn(list.get(), "Velmo Bank", rec.items, 2), 2) << "a piece of both DNs";
  ptq_acx_certinfo_clearArray(rec.items, 2);
  EXPECT_EQ(ptq_acx_findCertInDn(list.get(), "velmo bank", rec.items, 2), -3011) << "with regard to case";
  EXPECT_EQ(ptq_acx_findCertInDn(list.get(), "", rec.items, 2), -1001);
  // Separator and match mode of the plug-in's form.
  char values[] = "Bob Li;Velmo Bank";
  // The extra arguments give the separator for both lists and a match mode. With mode 1 a value
  // must equal the whole RDN value, so "Bob Li" matches and "Bob" below does not.
  EXPECT_EQ(ptq_acx_findCertByRdn(list.get(), "CN;O", values, rec.items, 2, ";", 1), 1);
  EXPECT_STREQ(rec.items[0].subjectCn, "Bob Li");
  // As with commas, the split writes a terminator at the first separator.
  EXPECT_STREQ(values, "Bob Li");
  ptq_acx_certinfo_clearArray(rec.items, 2);
  char piece[] = "Bob";
  EXPECT_EQ(ptq_acx_findCertByRdn(list.get(), "CN", piece, rec.items, 2, ";", 1), -3011) << "exact mode";
}

// Whether a PIN is asked for comes from the kind's row: the stores' certificates have no
// PIN, a token's do, and a type no kind knows is treated as a token's.
TEST(CertRecordKinds, PinNeedComesFromTheKind) {
  struct Case {
    const char* why;
    const char* type;
    int needsPin;
  };
  constexpr Case kCases[] = {
      {"the stores and CSP containers", "CSP", 0},
      {"the type of a record matches without regard to case", "csp", 0},
      {"an SKF token", "SKF", 1},
      {"a PKCS#11 token", "PKCS11", 1},
      {"a type no kind knows", "NONE", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // init zeroes the record, so only type is set before the call.
    ptq_acx_certinfo r;
    ASSERT_EQ(0, ptq_acx_certinfo_init(&r));
    setText(r.type, c.type);
    // The result depends only on the record's type.
    EXPECT_EQ(c.needsPin, ptq_acx_certinfo_needsPin(&r));
  }
  // A null record gives -1001 rather than a PIN answer.
  EXPECT_EQ(-1001, ptq_acx_certinfo_needsPin(nullptr));
}
