// Listing the certificates of every token of a module, and the entries that hold them.
#include <openssl/crypto.h>

#include <vector>

#include "vcore/arg_check.h"
#include "morv/vasn1_cert.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "morv/vutil_errors.h"
#include "morv/vutil_pkcs11.h"
#include "vutil/vutil_pkcs11_session.h"

namespace {

using vutil::pkcs11::kMaxSlots;
using vutil::pkcs11::ObjectSearch;
using vutil::pkcs11::Session;
using vutil::pkcs11::tokenWrote;

// Far above any real CKA_ID (a key hash) or certificate; a larger length, and
// CK_UNAVAILABLE_INFORMATION, is refused before anything is allocated for it.
constexpr CK_ULONG kMaxIdLen = 1024;
constexpr CK_ULONG kMaxCertLen = 64 * 1024;
// Bounds what one listing can hold in memory, whatever the module answers.
constexpr int kMaxEntriesPerListing = 1024;

// Which certificates a listing keeps: the key type must match when it is 1 or more, and
// vasn1_cert_getUsage must return exactly usageClass.
struct CertFilter {
  int keyType;     // below 1: any
  int usageClass;  // vasn1_cert_getUsage's class
};

// An attribute value copied from the token, followed by a zero byte.
struct TokenValue {
  // Owns a buffer one byte longer than len, so the value can be read as a zero-ended text.
  vcore::VcorePtr<BYTE> bytes;
  int len = 0;
};

// The ID and DER of one certificate object, moved into an entry when the certificate passes the
// filter.
struct CertValues {
  TokenValue id;
  TokenValue cert;
};

// Uses the two-call pattern: first the count, then the IDs into a buffer of that count. CK_TRUE
// limits the list to slots holding a token. It returns 0 with slots filled (empty when there are
// none) or VUTIL_ERR_P11_SLOT_LIST.
[[nodiscard]] int readSlotList(const vutil_pkcs11_funcs& funcs, std::vector<CK_SLOT_ID>& slots) {
  CK_ULONG count = 0;
  CK_RV rv = funcs.C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv != CKR_OK) {
    VCORE_LOG("[PKCS11] c_getSlotList failed %8lX", rv);
    return VUTIL_ERR_P11_SLOT_LIST;
  }
  // Checked before allocating, so a module's count cannot size the vector beyond kMaxSlots.
  if (count > kMaxSlots) {
    VCORE_LOG("[PKCS11] c_getSlotList gave %lu slots, more than %lu", count, kMaxSlots);
    return VUTIL_ERR_P11_SLOT_LIST;
  }
  if (count == 0) return 0;
  slots.assign(count, 0);
  CK_ULONG filled = count;
  rv = funcs.C_GetSlotList(CK_TRUE, slots.data(), &filled);
  if (rv != CKR_OK) {
    VCORE_LOG("[PKCS11] c_getSlotList again failed %8lX", rv);
    return VUTIL_ERR_P11_SLOT_LIST;
  }
  // A module that reports more IDs than the buffer held is treated as a failure, since the tail
  // was never written.
  if (filled > count) {
    VCORE_LOG("[PKCS11] c_getSlotList again gave %lu slots into %lu", filled, count);
    return VUTIL_ERR_P11_SLOT_LIST;
  }
  // A slot may lose its token between the two calls, so the second count may be smaller than the
  // first.
  slots.resize(filled);
  return 0;
}

// Takes the written part of a buffer of capacity bytes as the value.
[[nodiscard]] bool takeValue(vcore::VcorePtr<BYTE>& buffer, CK_ULONG capacity, CK_ULONG written, TokenValue& out) {
  base::ByteReader value;
  // tokenWrote decides whether the reported length fits the buffer. When it does not, the buffer
  // stays with the caller and is freed there.
  if (!tokenWrote(buffer.get(), capacity, written, value)) return false;
  out.len = static_cast<int>(value.remaining());
  out.bytes = std::move(buffer);
  // The buffer was allocated with one extra byte, so index len lies inside it whenever len is at
  // most capacity.
  out.bytes.get()[out.len] = 0;  // the module may have written past what it reported
  return true;
}

[[nodiscard]] bool readCertValues(const Session& session, CK_OBJECT_HANDLE object, CertValues& out) {
  // This first call, with null pointers, only asks for the two lengths.
  CK_ATTRIBUTE lengths[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
  CK_RV rv = session.funcs().C_GetAttributeValue(session.handle(), object, lengths, 2);
  if (rv != CKR_OK) {
    VCORE_LOG("[PKCS11] c_getAttributeValue certificate failed %8lX", rv);
    return false;
  }
  const CK_ULONG idLen = lengths[0].ulValueLen;
  const CK_ULONG certLen = lengths[1].ulValueLen;
  if (idLen > kMaxIdLen || certLen > kMaxCertLen) {
    VCORE_LOG("[PKCS11] certificate attribute lengths %lu and %lu refused", idLen, certLen);
    return false;
  }
  // Each buffer has one extra byte for the terminator that takeValue writes, so a zero-length
  // attribute still gets a 1-byte buffer.
  vcore::VcorePtr<BYTE> id(static_cast<BYTE*>(vcore_malloc(idLen + 1)));
  vcore::VcorePtr<BYTE> cert(static_cast<BYTE*>(vcore_malloc(certLen + 1)));
  CK_ATTRIBUTE values[] = {{CKA_ID, id.get(), idLen}, {CKA_VALUE, cert.get(), certLen}};
  rv = session.funcs().C_GetAttributeValue(session.handle(), object, values, 2);
  if (rv != CKR_OK) {
    VCORE_LOG("[PKCS11] c_getAttributeValue certificate again failed %8lX", rv);
    return false;
  }
  // The second call may report shorter lengths than the first; takeValue keeps only what was
  // written.
  if (!takeValue(id, idLen, values[0].ulValueLen, out.id) ||
      !takeValue(cert, certLen, values[1].ulValueLen, out.cert)) {
    VCORE_LOG("[PKCS11] certificate attribute lengths %lu and %lu past their buffers", values[0].ulValueLen,
              values[1].ulValueLen);
    return false;
  }
  return true;
}

// A negative usage means vasn1_cert_getUsage could not classify the certificate, and the
// certificate then fails the filter, even when usageClass is itself negative.
bool passes(const CertFilter& filter, const TokenValue& cert) {
  if (filter.keyType >= 1 && vasn1_cert_getKeyType(cert.bytes.get(), cert.len) != filter.keyType) return false;
  const int usage = vasn1_cert_getUsage(cert.bytes.get(), cert.len);
  return usage >= 0 && usage == filter.usageClass;
}

void freeEntryCallback(void* entry) { vutil_pkcs11_entry_free(static_cast<vutil_pkcs11_entry*>(entry)); }

// Moves both buffers into a new entry, so values no longer owns them. The array is created on the
// first appended entry, so *entries stays as the caller gave it when nothing passes.
void appendEntry(int moduleId, CK_SLOT_ID slot, CertValues& values, vcore_array** entries) {
  auto* entry = static_cast<vutil_pkcs11_entry*>(vcore_malloc(sizeof(vutil_pkcs11_entry)));
  entry->moduleId = moduleId;
  entry->slotId = slot;
  entry->idLen = values.id.len;
  entry->id = values.id.bytes.release();
  entry->certLen = values.cert.len;
  entry->cert = values.cert.bytes.release();
  if (*entries == nullptr) *entries = vcore_array_new(freeEntryCallback);
  vcore_array_append(*entries, entry);
}

// The certificates of the token in slot that pass the filter, appended to *entries while
// room is left; returns how many.
int listSlot(const vutil_pkcs11_module& module, CK_SLOT_ID slot, const CertFilter& filter, int room,
             vcore_array** entries) {
  // Each slot gets its own session; a slot whose session cannot open is skipped with 0
  // certificates.
  Session session(module.funcs);
  if (session.open(slot) != CKR_OK) return 0;
  ObjectSearch search(session, "[PKCS11] c_findObjectsFinal failed");
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_BBOOL onToken = CK_TRUE;
  // Matches certificate objects stored on the token, not session objects.
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                          {CKA_TOKEN, &onToken, sizeof onToken}};
  if (const CK_RV rv = search.start(templ, 2); rv != CKR_OK) {
    VCORE_LOG("[PKCS11] c_findObjectsInit certificate failed %8lX", rv);
    return 0;
  }
  int appended = 0;
  CK_OBJECT_HANDLE object = 0;
  // Objects whose attributes cannot be read, or that fail the filter, are skipped and do not count
  // against room.
  while (appended < room && search.next(object)) {
    CertValues values;
    if (!readCertValues(session, object, values) || !passes(filter, values.cert)) continue;
    appendEntry(module.id, slot, values, entries);
    ++appended;
  }
  return appended;
}

}  // namespace

// Returns how many entries were appended to *entries, which may already hold entries, or an error
// code. Slots are walked in the module's order.
int vutil_pkcs11_findAllCerts(int moduleId, int keyType, int usageClass, vcore_array** entries) {
  if (!vcore::checkArgs(__func__).notNull(entries, "entries")) return VCORE_ERR_ARG;
  const vutil_pkcs11_module* module = vutil_pkcs11_module_findById(moduleId);
  if (module == nullptr) {
    VCORE_LOG("[PKCS11] no module with id %d", moduleId);
    return VUTIL_ERR_P11_NO_MODULE;
  }
  std::vector<CK_SLOT_ID> slots;
  if (const int rc = readSlotList(module->funcs, slots); rc < 0) return rc;
  const CertFilter filter{keyType, usageClass};
  int appended = 0;
  for (const CK_SLOT_ID slot : slots) {
    if (appended == kMaxEntriesPerListing) {
      VCORE_LOG("[PKCS11] listing stopped at %d certificates", appended);
      break;
    }
    // Each slot gets only the room left. If the first slot appended 1000, the second may add at
    // most 24, and the check above stops the loop once 1024 is reached.
    appended += listSlot(*module, slot, filter, kMaxEntriesPerListing - appended, entries);
  }
  return appended;
}

void vutil_pkcs11_entry_free(vutil_pkcs11_entry* entry) {
  if (entry == nullptr) return;
  // A shared entry only loses one reference. With refCount 1, the first free drops it to 0 and the
  // second frees the memory.
  if (entry->refCount > 0) {
    --entry->refCount;
    return;
  }
  // Clears the PIN buffer before the memory goes back to the allocator.
  OPENSSL_cleanse(entry->pin, sizeof entry->pin);
  vcore_free(entry->id);
  vcore_free(entry->cert);
  vcore_free(entry);
}
