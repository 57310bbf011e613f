// Listing the certificates of PKCS#11 tokens (SoftHSM2, through the forwarding module),
// judged by what pkcs11-tool lists.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "pkcs11_helpers.h"
#include "morv/vutil_errors.h"

using namespace pkcs11_test;

namespace {

// Collects the hex ids of the listed entries as a multiset. A certificate listed twice therefore
// makes the comparison with the expected ids fail instead of collapsing into one id.
std::multiset<std::string> idsOf(const Entries& entries) {
  std::multiset<std::string> ids;
  for (const auto* entry : entriesOf(entries)) ids.insert(idHex(*entry));
  return ids;
}

}  // namespace

// One token holding certificates of every usage class and both key types.
class Pkcs11List : public Pkcs11Test {
 protected:
  // All five certificates go on one token before the module loads, so a single listing sees them
  // all. Only 01 and 02 are imported with their key. Listing does not need the key: 05 has none,
  // yet the first case expects it among the signing certificates.
  void SetUp() override {
    slot_ = store_.addToken("velmo");
    add("01", KeyKind::Rsa, kSigningUsage, true);
    add("02", KeyKind::Rsa, kEncipherUsage, true);
    add("03", KeyKind::Rsa, "", false);
    add("04", KeyKind::Rsa, kBothUsages, false);
    add("05", KeyKind::Sm2, kSigningUsage, false);
    moduleId_ = vutil_pkcs11_load(forwardModule().c_str());
    // TearDown restarted the ids, so the forwarder is the first module loaded and gets id 2000.
    ASSERT_EQ(2000, moduleId_);
  }

  // ders_ keeps each imported DER under its id. The cert bytes of each entry can then be compared
  // with exactly what was imported.
  void add(const std::string& id, KeyKind kind, const std::string& usage, bool withKey) {
    const PkiCert cert = makeCert(kind, certSpec(id, usage));
    store_.import("velmo", cert, id, withKey);
    ders_[id] = cert.der();
  }

  unsigned long slot_ = 0;
  int moduleId_ = 0;
  std::map<std::string, std::vector<uint8_t>> ders_;
};

TEST_F(Pkcs11List, FindsWhatPkcs11ToolListsLessWhatTheFiltersDrop) {
  const std::vector<std::string> byTool = store_.certificateIdsByTool();
  ASSERT_EQ(5u, byTool.size()) << "pkcs11-tool sees every certificate object";
  struct Case {
    const char* why;
    int keyType;
    int usageClass;
    std::set<std::string> dropped;
  };
  // Each case names the ids its filter drops from the tool's list. For keyType 0 and usageClass 1,
  // dropping 02 (encipherment), 03 (no keyUsage) and 04 (both usages) leaves 01 and 05, so rc must
  // be 2.
  const Case cases[] = {
      {"signing certificates of any key type", 0, 1, {"02", "03", "04"}},
      {"RSA signing certificates", 201, 1, {"02", "03", "04", "05"}},
      {"SM2 signing certificates", 210, 1, {"01", "02", "03", "04"}},
      {"encipherment certificates", 0, 2, {"01", "03", "04", "05"}},
      {"no keyUsage, or both usages", 0, 0, {"01", "02", "05"}},
      {"a key type no certificate has", 5, 1, {"01", "02", "03", "04", "05"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::multiset<std::string> expected;
    // The expected ids are the tool's ids less the dropped ones. The test follows whatever
    // pkcs11-tool reports rather than a fixed list.
    for (const auto& id : byTool)
      if (c.dropped.count(id) == 0) expected.insert(id);
    int rc = 0;
    const Entries entries = listCerts(moduleId_, &rc, c.keyType, c.usageClass);
    // The return value counts the entries found, so it must equal the number of expected ids.
    EXPECT_EQ(static_cast<int>(expected.size()), rc);
    EXPECT_EQ(expected, idsOf(entries));
    for (const auto* entry : entriesOf(entries)) {
      SCOPED_TRACE(idHex(*entry));
      // A fresh entry carries its module and slot, has no holder beyond the array (refCount 0) and
      // has an empty PIN. Signing needs that PIN set later.
      EXPECT_EQ(moduleId_, entry->moduleId);
      EXPECT_EQ(slot_, entry->slotId);
      EXPECT_EQ(0, entry->refCount);
      EXPECT_EQ('\0', entry->pin[0]);
      // The entry's DER must equal the one imported under the entry's own id.
      EXPECT_EQ(ders_[idHex(*entry)], std::vector<uint8_t>(entry->cert, entry->cert + entry->certLen));
      // Both the id and the cert buffers hold a zero byte just past their stated lengths.
      EXPECT_EQ(0, entry->id[entry->idLen]);
      EXPECT_EQ(0, entry->cert[entry->certLen]);
    }
  }
  // Every session opened while listing, over all six cases, has been closed again.
  EXPECT_EQ(0, forward_.sessionsLeftOpen());
}

TEST_F(Pkcs11List, AppendsToTheCallersArray) {
  vcore_array* array = nullptr;
  // The four-argument call lists signing certificates of any key type, which are 01 and 05.
  ASSERT_EQ(2, vutil_pkcs11_findAllCerts(moduleId_, 0, 1, &array));
  // The three-argument form takes only a key type. With 201 it finds 01 alone. The return counts
  // only this call's finds, while the array now holds 2 + 1 = 3 entries.
  ASSERT_EQ(1, vutil_pkcs11_findAllCerts(moduleId_, 201, &array)) << "the server's form lists signing certificates";
  const Entries entries(array);
  EXPECT_EQ(3, vcore_array_count(array));
}

TEST_F(Pkcs11List, EntriesAreReleasedOneHolderAtATime) {
  int rc = 0;
  Entries entries = listCerts(moduleId_, &rc);
  ASSERT_EQ(2, rc);
  // With refCount 1 the entry has a second holder. Freeing the array lowers the count to 0 and
  // leaves the entry, its PIN and its DER in place, as the checks below show.
  vutil_pkcs11_entry* kept = entriesOf(entries)[0];
  kept->refCount = 1;
  std::snprintf(kept->pin, sizeof kept->pin, "%s", kTokenUserPin);
  entries.reset();  // the array's release leaves the entry to its other holder
  EXPECT_EQ(0, kept->refCount);
  EXPECT_STREQ(kTokenUserPin, kept->pin);
  EXPECT_EQ(0x30, kept->cert[0]);
  vutil_pkcs11_entry_free(kept);  // the last holder: released (the sanitizers see a leak or a second free)
  // A null entry is accepted by the free call.
  vutil_pkcs11_entry_free(nullptr);
}

// Two tokens: every entry carries the slot it was found in, and a slot whose session does
// not open is skipped without losing the other.
TEST_F(Pkcs11Test, EntriesCarryTheirSlotAndAFailingSlotIsPassedOver) {
  // Each token gets its own slot id, so an entry's slot shows which token it came from.
  const unsigned long first = store_.addToken("first");
  const unsigned long second = store_.addToken("second");
  store_.import("first", makeCert(KeyKind::Rsa, certSpec("11", kSigningUsage)), "11");
  store_.import("second", makeCert(KeyKind::Rsa, certSpec("21", kSigningUsage)), "21");
  store_.import("second", makeCert(KeyKind::Rsa, certSpec("22", kSigningUsage)), "22");
  const int id = vutil_pkcs11_load(forwardModule().c_str());
  ASSERT_EQ(2000, id);

  int rc = 0;
  Entries entries = listCerts(id, &rc);
  ASSERT_EQ(3, rc);
  // Ids that begin with 1 were imported into "first", and the others into "second".
  for (const auto* entry : entriesOf(entries)) EXPECT_EQ(idHex(*entry)[0] == '1' ? first : second, entry->slotId);

  const size_t before = forward_.calls("C_OpenSession").size();
  // The rule makes the next C_OpenSession, call number before + 1, return 0x3. Which slot it hits
  // depends on the module's slot order, so the refused slot is read back from the call log below.
  forward_.inject("C_OpenSession#" + std::to_string(before + 1) + "=0x3");
  entries = listCerts(id, &rc);
  EXPECT_TRUE(logged("[PKCS11] c_openSession failed        3"));
  // "C_OpenSession #<n> slot=0x<slot> ..." names the slot that was refused.
  const std::string refused = forward_.calls("C_OpenSession").at(before);
  // The slot number is hexadecimal and is read from just after "slot=".
  const unsigned long skipped = std::stoul(refused.substr(refused.find("slot=") + 5), nullptr, 16);
  ASSERT_TRUE(skipped == first || skipped == second) << refused;
  // Skipping "first" leaves the two certificates of "second". Skipping "second" leaves the one
  // certificate of "first".
  EXPECT_EQ(skipped == first ? 2 : 1, rc);
  for (const auto* entry : entriesOf(entries)) EXPECT_NE(skipped, entry->slotId);
  EXPECT_EQ(0, forward_.sessionsLeftOpen());
}

// What a module reports about lengths and counts is bounded before it is used.
TEST_F(Pkcs11Test, ImplausibleRepliesWhileListingAreRefused) {
  store_.addToken("velmo");
  const PkiCert cert = makeCert(KeyKind::Rsa, certSpec("01", kSigningUsage));
  store_.import("velmo", cert, "01");
  // This is one byte more than the DER the token holds. The second call therefore claims to have
  // written more than the length the first call reported.
  const std::string pastTheBuffer = std::to_string(cert.der().size() + 1);
  struct Case {
    const char* why;
    const char* tamper;
    int code;
    const char* line;
  };
  // Call #1 of C_GetAttributeValue asks for the lengths, #2 for the values.
  const std::string writtenPast = "C_GetAttributeValue#2:0x11=" + pastTheBuffer;
  const Case cases[] = {
      {"certificate length unavailable", "C_GetAttributeValue#1:0x11=0xffffffffffffffff", 0,
       "certificate attribute lengths"},
      {"certificate length absurd", "C_GetAttributeValue#1:0x11=0x10000000000", 0, "refused"},
      {"id length absurd", "C_GetAttributeValue#1:0x102=0x7fffffffffffffff", 0, "refused"},
      {"value said to run past its buffer", writtenPast.c_str(), 0, "past their buffers"},
      {"more objects than asked for", "C_FindObjects#1=2", 0, ""},
      {"slot count absurd", "C_GetSlotList#1=0x100000", VUTIL_ERR_P11_SLOT_LIST, "slots, more than"},
      {"slot list grows between the calls", "C_GetSlotList#2=0x40", VUTIL_ERR_P11_SLOT_LIST, "again gave"},
  };
  // rc starts at 1 so that a 0 shows the call really wrote it. Every case must end with no array,
  // a logged reason and no session left open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    forward_.tamper(c.tamper);
    // A fresh load restarts the forwarder's call numbers.
    const int id = vutil_pkcs11_load(forwardModule().c_str());
    ASSERT_GE(id, 2000);
    int rc = 1;
    const Entries entries = listCerts(id, &rc);
    EXPECT_EQ(c.code, rc);
    EXPECT_EQ(nullptr, entries);
    EXPECT_TRUE(logged(c.line));
    EXPECT_EQ(0, forward_.sessionsLeftOpen());
    // unloadAll keeps counting ids, so each case's load gets a later id than 2000. That is why the
    // check above is ASSERT_GE.
    vutil_pkcs11_unloadAll();
  }
  // With the rules cleared, the same token lists its one certificate. This shows the refusals came
  // from the tampered replies alone.
  forward_.clearRules();
  const int id = vutil_pkcs11_load(forwardModule().c_str());
  int rc = 0;
  const Entries entries = listCerts(id, &rc);
  EXPECT_EQ(1, rc) << "the token itself is fine";
}
