/*
 * Turns the gatherers' found entries into certificate-information records and finds records by DN,
 * subject attributes, DN text or serial number. Every step that depends on an entry's type goes
 * through the token kind found by case-insensitive type name: certOf makes a fresh certificate
 * context, release frees the entry's handle, hold gives a record its own reference of a token
 * entry, and pinField exposes the entry's PIN buffer. A parsed record owns its context and any
 * held token reference until it is cleared. The look-ups parse each entry into a zeroed heap work
 * record and move the matches into the caller's array, which then owns them and must clear them.
 */
#include "ptq_acx/ptq_acx_cert.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "base/byte_writer.h"
#include "base/owners.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vutil_pkcs11.h"
#include "morv/vutil_skf.h"
#include "morv/vwcyt_cert.h"
#include "morv/vwcyt_errors.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_log.h"
#include "ptq_acx_args.h"
#include "ptq_acx_token_kinds.h"

namespace {

// The rsaEncryption identifier; isRsa compares the key's algorithm identifier to it exactly.
constexpr char kRsaOid[] = "1.2.840.113549.1.1.1";

using ptq_acx::TokenKind;
using ptq_acx::findTokenKindIgnoringCase;

// Adapts vutil_pkcs11_entry_free to the void* form that a record's tokenFree field takes.
void pkcs11EntryFree(void* entry) { vutil_pkcs11_entry_free(static_cast<vutil_pkcs11_entry*>(entry)); }

// The text cut to fit the field (at most N - 1 bytes).
template <size_t N>
void setCut(char (&field)[N], const char* text) {
  // A null text becomes an empty one, so the field ends up empty; for a 16-byte field a
  // 20-character text keeps its first 15 characters.
  std::string_view s(text != nullptr ? text : "");
  if (s.size() > N - 1) s = s.substr(0, N - 1);
  (void)base::setTextField(field, s);
}

using CertPtr = base::COwned<const CERT_CONTEXT, vwcyt_cert_free>;
using StrArrayPtr = base::COwned<vcore_strarray, vcore_strarray_free>;
using TextPtr = base::COwned<char, vcore_free>;

// No range check here; every caller keeps i below the list's count.
const ptq_acx_signcert* entryAt(const vcore_array* list, int i) {
  return static_cast<const ptq_acx_signcert*>(vcore_array_get(list, i));
}

// Moves src into dst (dst is overwritten: it must be empty) and zeroes src.
void moveRecord(ptq_acx_certinfo* dst, ptq_acx_certinfo* src) {
  // The byte copy passes ownership of certContext and token to dst; zeroing src keeps a later
  // clear of src from releasing them a second time.
  std::memcpy(dst, src, sizeof *dst);
  std::memset(src, 0, sizeof *src);
}

// The working record of the look-ups: on the heap (it is over 7 KB) and cleared on exit.
struct WorkRecord {
  // make_unique value-initialises the record, so it starts empty, which the first parse needs
  // because parse clears whatever the record holds.
  std::unique_ptr<ptq_acx_certinfo> rec = std::make_unique<ptq_acx_certinfo>();
  // Releases whatever the work record still owns when the look-up returns.
  ~WorkRecord() { ptq_acx_certinfo_clear(rec.get()); }
};

// The subject DN as UTF-8 into 256 bytes, as the look-ups read it; false when unreadable.
bool readSubject256(const ptq_acx_certinfo* rec, char (&dn)[256]) {
  // Only a positive result counts as read; any other makes the caller treat the certificate as not
  // matching.
  return vwcyt_cert_getDnUtf8(rec->certContext, dn, sizeof dn) > 0;
}

}  // namespace

// --- found entries ----------------------------------------------------------------------

void ptq_acx_signcert_free(void* p) {
  auto* entry = static_cast<ptq_acx_signcert*>(p);
  if (entry == nullptr) return;
  // An unknown type leaves its handle unreleased; only the entry's own memory is freed.
  if (const TokenKind* kind = findTokenKindIgnoringCase(entry->type)) kind->release(entry->handle);
  vcore_free(entry);
}

PCCERT_CONTEXT ptq_acx_signcert_getCertContext(const ptq_acx_signcert* entry) {
  if (entry == nullptr || entry->handle == nullptr) return nullptr;
  const TokenKind* kind = findTokenKindIgnoringCase(entry->type);
  // CSP entries give a duplicate of their context, token entries a context loaded from the entry's
  // DER bytes.
  return kind != nullptr ? kind->certOf(entry->handle) : nullptr;
}

int ptq_acx_signcert_compare(const ptq_acx_signcert* a, const ptq_acx_signcert* b) {
  if (a == nullptr || b == nullptr) return PTQ_ACX_ERR_ARG;
  if (findTokenKindIgnoringCase(a->type) == nullptr || findTokenKindIgnoringCase(b->type) == nullptr) {
    return PTQ_ACX_ERR_PROVIDER_TYPE;
  }
  // Both contexts are released by their owners on every return path.
  const CertPtr ca(ptq_acx_signcert_getCertContext(a));
  const CertPtr cb(ptq_acx_signcert_getCertContext(b));
  // A context that cannot be made counts as a missing argument, not as a different certificate.
  if (ca == nullptr || cb == nullptr) return PTQ_ACX_ERR_ARG;
  return vwcyt_cert_compare(ca.get(), cb.get());
}

// Each candidate at k is compared with every kept entry before it. Example: [A, B, A', C] with A'
// equal to A: B is kept, A' is removed and C shifts into slot 2, so k stays at 2; C is kept, and 3
// is returned.
int ptq_acx_signcert_removeDuplicates(vcore_array* list) {
  if (list == nullptr || vcore_array_count(list) <= 0) return PTQ_ACX_ERR_ARG;
  int k = 1;
  while (k < vcore_array_count(list)) {
    const auto* candidate = entryAt(list, k);
    bool duplicate = false;
    // Only a result of 0 marks a duplicate; the error results are non-zero, so entries whose
    // certificate cannot be read are kept.
    for (int j = 0; j < k && !duplicate; ++j) duplicate = ptq_acx_signcert_compare(candidate, entryAt(list, j)) == 0;
    if (duplicate) {
      vcore_array_remove(list, const_cast<ptq_acx_signcert*>(candidate));
    } else {
      ++k;
    }
  }
  return vcore_array_count(list);
}

// --- certificate-information records ----------------------------------------------------

int ptq_acx_certinfo_init(ptq_acx_certinfo* record) {
  if (record == nullptr) return PTQ_ACX_ERR_ARG;
  std::memset(record, 0, sizeof *record);
  return 0;
}

int ptq_acx_certinfo_initArray(ptq_acx_certinfo* records, int count) {
  if (records == nullptr || count <= 0) return PTQ_ACX_ERR_ARG;
  // Zeroes without releasing anything, so it suits only records that own nothing; filled records
  // go through clear.
  std::memset(records, 0, sizeof *records * static_cast<size_t>(count));
  return 0;
}

int ptq_acx_certinfo_clear(ptq_acx_certinfo* record) {
  if (record == nullptr) return PTQ_ACX_ERR_ARG;
  vwcyt_cert_free(record->certContext);
  // The token is given back through the function stored when it was held, so clear never needs to
  // know the record's type.
  if (record->token != nullptr && record->tokenFree != nullptr) record->tokenFree(record->token);
  std::memset(record, 0, sizeof *record);
  return 0;
}

int ptq_acx_certinfo_clearArray(ptq_acx_certinfo* records, int count) {
  if (records == nullptr || count <= 0) return PTQ_ACX_ERR_ARG;
  for (int i = 0; i < count; ++i) ptq_acx_certinfo_clear(&records[i]);
  return 0;
}

int ptq_acx_certinfo_parse(const ptq_acx_signcert* entry, ptq_acx_certinfo* record) {
  if (entry == nullptr || record == nullptr) return PTQ_ACX_ERR_ARG;
  // Releases what the record held first, so the record must be zeroed or filled before the call,
  // never uninitialised memory.
  ptq_acx_certinfo_clear(record);
  const TokenKind* kind = findTokenKindIgnoringCase(entry->type);
  if (kind == nullptr) return PTQ_ACX_ERR_PROVIDER_TYPE;
  record->certContext = ptq_acx_signcert_getCertContext(entry);
  if (kind->hold != nullptr) {
    // A token's record holds its own reference of the token entry.
    if (record->certContext == nullptr) {
      ptq_acx_logError("parse certdata from %s failed", kind->name);
      ptq_acx_certinfo_clear(record);
      return PTQ_ACX_ERR_CERT_DATA;
    }
    // Increments the entry's reference count and stores token and tokenFree, so the record's later
    // clear gives back exactly this reference.
    kind->hold(entry->handle, record);
  }
  if (record->certContext == nullptr) {  // a "CSP" entry without a context
    ptq_acx_certinfo_clear(record);
    return PTQ_ACX_ERR_ARG;
  }

  // An empty algorithm accepts either key type; otherwise the entry's name must match the key,
  // ignoring case. Example: "sm2" with an SM2 certificate fails the RSA test and passes the SM2
  // test, giving "SM2"; an RSA certificate with "SM2" gives -2034.
  const bool algAny = entry->algName[0] == '\0';
  if (vwcyt_cert_isRsa(record->certContext) == 1 && (algAny || strcasecmp(entry->algName, "RSA") == 0)) {
    setCut(record->algName, "RSA");
  } else if (vwcyt_cert_isSm2(record->certContext) == 1 && (algAny || strcasecmp(entry->algName, "SM2") == 0)) {
    setCut(record->algName, "SM2");
  } else {
    ptq_acx_certinfo_clear(record);
    return PTQ_ACX_ERR_ALG_MISMATCH;
  }

  // The type keeps the entry's spelling, cut to 15 characters.
  setCut(record->type, entry->type);
  setCut(record->providerName, entry->moduleName);
  // Field reads that fail leave their field empty; a name cut short by a zero inside it
  // would match look-ups it must not, so that certificate gets no record.
  const int subjectRc = vwcyt_cert_getDnUtf8(record->certContext, record->subjectDn, sizeof record->subjectDn);
  const int issuerRc = vwcyt_cert_getIssuerDnUtf8(record->certContext, record->issuerDn, sizeof record->issuerDn);
  if (subjectRc == VWCYT_ERR_NAME_ZERO || issuerRc == VWCYT_ERR_NAME_ZERO) {
    ptq_acx_logError("certificate passed over: its name holds a zero character");
    ptq_acx_certinfo_clear(record);
    return PTQ_ACX_ERR_CERT_DATA;
  }
  // Any other read failure only empties the field; ptq_acx_dn_getValue then finds no "CN=" and
  // leaves subjectCn as clear left it, empty.
  if (subjectRc <= 0) std::memset(record->subjectDn, 0, sizeof record->subjectDn);
  ptq_acx_dn_getValue(record->subjectDn, "CN", record->subjectCn, sizeof record->subjectCn);
  if (issuerRc <= 0) std::memset(record->issuerDn, 0, sizeof record->issuerDn);
  ptq_acx_dn_getValue(record->issuerDn, "CN", record->issuerCn, sizeof record->issuerCn);
  // Both validity fields are 64 bytes, so the size of notBefore serves for both.
  vwcyt_cert_getValidityText(record->certContext, record->notBefore, record->notAfter, sizeof record->notBefore);
  // A failed encoding is zeroed so no partial text stays; empty fields do not fail the parse, only
  // the type, certificate and algorithm checks do.
  if (vwcyt_cert_getBase64(record->certContext, record->certB64, 4095) <= 0) {
    std::memset(record->certB64, 0, sizeof record->certB64);
  }
  return 0;
}

int ptq_acx_certinfo_parseAll(const vcore_array* list, ptq_acx_certinfo* records, int capacity) {
  const int count = vcore_array_count(list);
  // An empty list gives 0; with no records array a non-empty list gives its count and nothing is
  // written.
  if (count == 0 || records == nullptr) return count;
  // Compared with all entries before any parse, so a failing call writes nothing.
  if (count > capacity) return PTQ_ACX_ERR_CAPACITY;
  // Only records that parsed are handed out, packed: an empty slot would be selectable.
  int written = 0;
  for (int i = 0; i < count; ++i) {
    // A failed parse leaves its slot empty and the next entry reuses it. Example: A parses, B
    // mismatches its algorithm, C parses: slots 0 and 1 hold A and C, and 2 is returned.
    if (ptq_acx_certinfo_parse(entryAt(list, i), &records[written]) == 0) ++written;
  }
  return written;
}

ptq_acx_certinfo* ptq_acx_certinfo_move(ptq_acx_certinfo* record) {
  if (record == nullptr) return nullptr;
  auto* moved = static_cast<ptq_acx_certinfo*>(vcore_malloc(sizeof *record));
  // The heap record takes over the context and token; the caller gives it back through
  // ptq_acx_certinfo_free.
  moveRecord(moved, record);
  return moved;
}

void ptq_acx_certinfo_free(ptq_acx_certinfo* record) {
  if (record == nullptr) return;
  ptq_acx_certinfo_clear(record);
  vcore_free(record);
}

int ptq_acx_certinfo_isRsa(const ptq_acx_certinfo* record) {
  if (record == nullptr || record->certContext == nullptr || record->certContext->pCertInfo == nullptr) return 0;
  // Reads the key's algorithm identifier directly; parse chose "RSA" through vwcyt_cert_isRsa
  // instead.
  const char* oid = record->certContext->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  return oid != nullptr && std::strcmp(oid, kRsaOid) == 0 ? 1 : 0;
}

int ptq_acx_certinfo_isSm2(const ptq_acx_certinfo* record) {
  if (record == nullptr || record->certContext == nullptr) return 0;
  // Any result other than 1 maps to 0.
  return vwcyt_cert_isSm2(record->certContext) == 1 ? 1 : 0;
}

int ptq_acx_certinfo_setPin(ptq_acx_certinfo* record, const char* pin) {
  // A null record is reported into the signing log before returning.
  if (!ptq_acx::checkArgs(__func__).notNull(record, "certinfo")) return VCORE_ERR_ARG;
  char* field = nullptr;
  size_t size = 0;
  const TokenKind* kind = findTokenKindIgnoringCase(record->type);
  // A field is found only for kinds with a PIN field and a record holding its token; other records
  // return 0 with nothing stored.
  if (kind != nullptr && kind->pinField != nullptr && record->token != nullptr) field = kind->pinField(record->token, size);
  if (field == nullptr) return 0;
  std::memset(field, 0, size);
  // The whole field is zeroed first and at most size - 1 bytes copied, so the PIN always ends in a
  // zero; a null PIN just clears the stored one.
  if (pin != nullptr) std::memcpy(field, pin, strnlen(pin, size - 1));
  return 0;
}

void ptq_acx_reverseBytes(int len, unsigned char* buffer) {
  if (buffer == nullptr || len <= 1) return;
  vcore_bytes_reverse(buffer, len);
}

int ptq_acx_dn_getValue(const char* dn, const char* attr, char* out, int outSize) {
  if (dn == nullptr || attr == nullptr || out == nullptr || outSize <= 0) return PTQ_ACX_ERR_ARG;
  // The name is cut to 62 characters so name, "=" and the terminating zero fit key.
  const std::string_view name(attr, strnlen(attr, 62));
  char key[64] = {};
  std::memcpy(key, name.data(), name.size());
  key[name.size()] = '=';
  // Matches anywhere in the text. Example: "O=X, CN=Alice" with "CN" finds "CN=" and reads "Alice"
  // up to the end.
  const char* at = std::strstr(dn, key);
  if (at == nullptr) return PTQ_ACX_ERR_DN_VALUE;
  const char* start = at + name.size() + 1;
  std::string_view value;
  if (*start == '"') {
    const char* close = std::strchr(start + 1, '"');
    if (close == nullptr) return PTQ_ACX_ERR_DN_VALUE;
    // The quotes themselves are left out; "," and "+" inside them stay in the value.
    value = std::string_view(start + 1, static_cast<size_t>(close - start - 1));
  } else {
    // Example: "CN=A+SN=B" gives "A".
    value = std::string_view(start, std::strcspn(start, ",+"));
  }
  if (value.empty()) return PTQ_ACX_ERR_DN_VALUE;
  std::memset(out, 0, static_cast<size_t>(outSize));
  // A value longer than outSize - 1 is cut silently and still returns 0.
  std::memcpy(out, value.data(), std::min(value.size(), static_cast<size_t>(outSize - 1)));
  return 0;
}

// --- look-ups ---------------------------------------------------------------------------

// Builds the record of each entry in turn and moves those that match into out, at most
// capacity of them; entries whose record does not build are passed over. The number moved,
// or -3011 when none matched.
namespace {
template <class Match>
int collectMatching(const vcore_array* list, ptq_acx_certinfo* out, int capacity, Match matches) {
  WorkRecord work;
  int written = 0;
  // Stops once capacity records are written, so later matches are neither moved nor counted.
  for (int i = 0; i < vcore_array_count(list) && written < capacity; ++i) {
    if (ptq_acx_certinfo_parse(entryAt(list, i), work.rec.get()) != 0) continue;
    if (matches(work.rec.get())) {
      // Moving zeroes the work record, so the next parse starts from an empty record.
      moveRecord(&out[written++], work.rec.get());
    } else {
      // A non-matching record is released before the next entry is parsed.
      ptq_acx_certinfo_clear(work.rec.get());
    }
  }
  return written > 0 ? written : PTQ_ACX_ERR_NOT_FOUND;
}
}  // namespace

namespace {
// Splits text in place (it reads as its first piece afterwards). At "," the comma splitter
// drops an empty last piece, so "CN,O," names two attributes.
vcore_strarray* splitList(char* text, const char* separator) {
  if (std::strcmp(separator, ",") == 0) return vcore_strarray_splitComma(text);
  vcore_strarray* list = nullptr;
  vcore_strarray_split(text, separator, &list);
  const size_t sepLen = std::strlen(separator);
  // Writes a zero at the start of each separator occurrence and skips past it.
  for (char* at = text; (at = std::strstr(at, separator)) != nullptr; at += sepLen) *at = '\0';
  return list;
}
}  // namespace

int ptq_acx_findCertByDn(const vcore_array* list, const char* dn, ptq_acx_certinfo* out, int capacity) {
  if (vcore_array_count(list) <= 0 || dn == nullptr || dn[0] == '\0' || out == nullptr || capacity <= 0) {
    return PTQ_ACX_ERR_ARG;
  }
  // The given DN is read as UTF-8, as the certificate's is: both texts meet in one encoding.
  return collectMatching(list, out, capacity, [dn](ptq_acx_certinfo* rec) {
    char subject[256];
    // The texts are compared item by item; 0 means both hold the same items.
    return readSubject256(rec, subject) && vwcyt_dn_compareUtf8(subject, dn) == 0;
  });
}

int ptq_acx_findCertByRdn(const vcore_array* list, const char* names, char* values, ptq_acx_certinfo* out,
                          int capacity, const char* separator, int exact) {
  if (vcore_array_count(list) <= 0 || names == nullptr || names[0] == '\0' || values == nullptr ||
      values[0] == '\0' || out == nullptr || capacity <= 0 || separator == nullptr || separator[0] == '\0') {
    return PTQ_ACX_ERR_ARG;
  }
  char* utf8 = nullptr;
  // Only names is converted from the ANSI code page to UTF-8; values is split as given.
  if (vcore_acpToUtf8(names, &utf8) < 0 || utf8 == nullptr) return PTQ_ACX_ERR_ARG;
  const TextPtr utf8Owner(utf8);
  const StrArrayPtr nameList(splitList(utf8, separator));
  const StrArrayPtr valueList(splitList(values, separator));
  const int pairs = vcore_array_count(nameList.get());
  // Checked before any entry is parsed. Example: names "CN,O" with values "Alice" gives 2 against
  // 1, so -3004.
  if (pairs != vcore_array_count(valueList.get())) return PTQ_ACX_ERR_SPLIT_COUNT;

  return collectMatching(list, out, capacity, [&](ptq_acx_certinfo* rec) {
    char subject[256];
    // A subject unreadable within 256 bytes fails the record before any pair is tested; then every
    // pair must report 1, and the loop stops at the first that does not.
    bool all = readSubject256(rec, subject);
    for (int p = 0; all && p < pairs; ++p) {
      all = vwcyt_cert_rdnContains(vcore_array_get(nameList.get(), p), rec->certContext,
                                   vcore_array_get(valueList.get(), p), exact) == 1;
    }
    return all;
  });
}

int ptq_acx_findCertInDn(const vcore_array* list, const char* text, ptq_acx_certinfo* out, int capacity) {
  if (vcore_array_count(list) <= 0 || text == nullptr || text[0] == '\0' || out == nullptr || capacity <= 0) {
    return PTQ_ACX_ERR_ARG;
  }
  return collectMatching(list, out, capacity, [text](ptq_acx_certinfo* rec) {
    char subject[256];
    const int rc = vwcyt_cert_getDnUtf8(rec->certContext, subject, sizeof subject);
    if (rc <= 0) {
      ptq_acx_logError("vwcyt_cert_getDnUtf8 fail %d", rc);
      return false;
    }
    // Plain strstr, so the match is case-sensitive.
    return std::strstr(subject, text) != nullptr;
  });
}

int ptq_acx_findCertBySn(const vcore_array* list, const char* snHex, ptq_acx_certinfo* out) {
  if (list == nullptr || snHex == nullptr || snHex[0] == '\0' || out == nullptr) return PTQ_ACX_ERR_ARG;
  const int count = vcore_array_count(list);
  for (int i = 0; i < count; ++i) {
    // Each entry's context is made and released within its own iteration.
    const CertPtr cert(ptq_acx_signcert_getCertContext(entryAt(list, i)));
    if (cert == nullptr) continue;
    unsigned char sn[128];
    const int snLen = vwcyt_cert_getSnData(cert.get(), sn, sizeof sn);
    if (snLen <= 0) continue;
    // Reversed so the hex reads most significant byte first. Example: bytes {0x34, 0x12} become
    // {0x12, 0x34}, written "1234".
    ptq_acx_reverseBytes(snLen, sn);
    // 257 bytes: two digits for each of the 128 serial bytes plus the zero.
    char hex[2 * sizeof sn + 1];
    if (vcore_bytesToHexString(sn, snLen, hex, sizeof hex) <= 0) continue;
    // A matching entry that does not parse is passed over: its empty record must not be
    // handed out as found.
    if (strcasecmp(hex, snHex) == 0 && ptq_acx_certinfo_parse(entryAt(list, i), out) == 0) return i;
  }
  return PTQ_ACX_ERR_NOT_FOUND;
}

// --- the token kinds' steps of found entries and records -----------------------------------

namespace ptq_acx {

PCCERT_CONTEXT cspCertOf(const void* handle) {
  // Adds a reference to the entry's context; the caller releases the result.
  return CertDuplicateCertificateContext(static_cast<PCCERT_CONTEXT>(handle));
}

PCCERT_CONTEXT skfCertOf(const void* handle) {
  const auto* e = static_cast<const vutil_skf_entry*>(handle);
  // A length outside the entry's certificate array loads nothing, so parse reports -3013.
  const bool plausible = e->certLen > 0 && e->certLen <= static_cast<int>(sizeof e->cert);
  return plausible ? vwcyt_cert_load(e->cert, e->certLen) : nullptr;
}

PCCERT_CONTEXT pkcs11CertOf(const void* handle) {
  const auto* e = static_cast<const vutil_pkcs11_entry*>(handle);
  return e->cert != nullptr && e->certLen > 0 ? vwcyt_cert_load(e->cert, e->certLen) : nullptr;
}

void skfHold(void* handle, ptq_acx_certinfo* record) {
  // The record's tokenFree later gives this reference back.
  ++static_cast<vutil_skf_entry*>(handle)->refCount;
  record->tokenFree = vutil_skf_entry_free;
  record->token = handle;
}

void pkcs11Hold(void* handle, ptq_acx_certinfo* record) {
  ++static_cast<vutil_pkcs11_entry*>(handle)->refCount;
  record->tokenFree = pkcs11EntryFree;
  record->token = handle;
}

// Each release frees its kind's handle as the entry took it.
void cspRelease(void* handle) { vwcyt_cert_free(static_cast<PCCERT_CONTEXT>(handle)); }
void skfRelease(void* handle) { vutil_skf_entry_free(handle); }
void pkcs11Release(void* handle) { vutil_pkcs11_entry_free(static_cast<vutil_pkcs11_entry*>(handle)); }

// Hands setPin the entry's PIN array and its full size.
char* skfPinField(void* token, size_t& size) {
  auto* entry = static_cast<vutil_skf_entry*>(token);
  size = sizeof entry->pin;
  return entry->pin;
}

char* pkcs11PinField(void* token, size_t& size) {
  auto* entry = static_cast<vutil_pkcs11_entry*>(token);
  size = sizeof entry->pin;
  return entry->pin;
}

}  // namespace ptq_acx
