// Certificate records of the signing core: the found entry a gatherer lists for each
// certificate of a key store, the certificate-information record the front ends show,
// select and sign with, and the look-ups by DN, subject attributes and serial number.
#pragma once

#include "morv/vcore_array.h"
#include "platform/wincrypt.h"

// A found entry, owned by its found list (vcore_array with ptq_acx_signcert_free).
struct ptq_acx_signcert {
  char type[16];         // "CSP", "SKF" or "PKCS11"
  char moduleName[256];  // module path of a token; empty for "CSP"
  char algName[16];      // "SM2", "RSA" or empty
  // "CSP": an own PCCERT_CONTEXT; "SKF": vutil_skf_entry*, "PKCS11": vutil_pkcs11_entry*,
  // each with one reference taken for this entry.
  void* handle;
};

using ptq_acx_tokenFree_fn = void (*)(void*);

// All zero (empty) or filled by ptq_acx_certinfo_parse; a filled record owns certContext
// and, for token types, one reference of token.
struct ptq_acx_certinfo {
  char type[16];
  char providerName[512];
  char subjectDn[512];
  char subjectCn[512];
  char issuerDn[512];
  char issuerCn[512];
  char notBefore[64];  // YYYYMMDDhhmmss, UTC
  char notAfter[64];
  char algName[16];    // "RSA" or "SM2"
  char certB64[4096];  // empty when the certificate's Base64 exceeds 4092 characters
  PCCERT_CONTEXT certContext;
  void* token;
  ptq_acx_tokenFree_fn tokenFree;
};

// --- found entries ----------------------------------------------------------------------
// Releases the handle by type (case-insensitive), then the entry; none is ignored.
void ptq_acx_signcert_free(void* entry);
// A new context the caller releases: a duplicate for "CSP", one made from the token's DER
// for "SKF" and "PKCS11"; none for another type or on failure.
PCCERT_CONTEXT ptq_acx_signcert_getCertContext(const ptq_acx_signcert* entry);
// 0 same issuer and serial, 1 different, -1001 entry or certificate missing, -3021 type.
int ptq_acx_signcert_compare(const ptq_acx_signcert* a, const ptq_acx_signcert* b);
// Removes later duplicates (the first of equal certificates stays); the count left, or
// -1001 for no list or an empty one.
int ptq_acx_signcert_removeDuplicates(vcore_array* list);

// --- certificate-information records ----------------------------------------------------
int ptq_acx_certinfo_init(ptq_acx_certinfo* record);
int ptq_acx_certinfo_initArray(ptq_acx_certinfo* records, int count);
// Releases what the record owns and zeroes it; 0, -1001.
int ptq_acx_certinfo_clear(ptq_acx_certinfo* record);
int ptq_acx_certinfo_clearArray(ptq_acx_certinfo* records, int count);
// Fills record from entry (whatever it held is released first). 0; -1001; -3013 token data
// not a certificate; -3021 unknown type; -2034 key not matching the entry's algorithm or
// neither RSA nor SM2. A failure leaves the record empty.
int ptq_acx_certinfo_parse(const ptq_acx_signcert* entry, ptq_acx_certinfo* record);
// Parses every entry of list into records; the records that parsed are packed from slot 0
// and their number returned (the rest of the array stays as it was). No list: 0; more
// entries than capacity: -1003 with nothing written.
int ptq_acx_certinfo_parseAll(const vcore_array* list, ptq_acx_certinfo* records, int capacity);
// A new heap record holding the content; the source is zeroed. None gives none.
ptq_acx_certinfo* ptq_acx_certinfo_move(ptq_acx_certinfo* record);
// Clears and frees a heap record; none is ignored.
void ptq_acx_certinfo_free(ptq_acx_certinfo* record);
int ptq_acx_certinfo_isRsa(const ptq_acx_certinfo* record);
int ptq_acx_certinfo_isSm2(const ptq_acx_certinfo* record);
// Stores the PIN (at most 63 characters) in the token entry of an "SKF" or "PKCS11"
// record; other types keep nothing. 0; -10002 for no record.
int ptq_acx_certinfo_setPin(ptq_acx_certinfo* record, const char* pin);
// 1 when a PIN is asked for before signing with the record's key (its kind of token has
// one, or no kind knows its type), 0 when not (certificates of the stores and CSPs); -1001
// for no record.
int ptq_acx_certinfo_needsPin(const ptq_acx_certinfo* record);

void ptq_acx_reverseBytes(int len, unsigned char* buffer);
// The value of the first "attr=" in dn (case-sensitive, anywhere in the text); a quoted
// value runs to the next quote, else to ",", "+" or the end. 0; -1001; -3032 absent, empty
// or unterminated.
int ptq_acx_dn_getValue(const char* dn, const char* attr, char* out, int outSize);

// --- look-ups ---------------------------------------------------------------------------
// Records whose subject DN holds the same items as dn (any order) moved into out; their
// number, -1001, -3011 none.
int ptq_acx_findCertByDn(const vcore_array* list, const char* dn, ptq_acx_certinfo* out, int capacity);
// Records whose subject attribute names[i] has a value containing values[i] for every i
// (comma-separated lists; values is split in place). Number, -1001, -3004, -3011.
// The plug-in's form names the separator and the match mode (exact 0: a value contains the
// text; 1: equals it); the server's passes "," and 0.
int ptq_acx_findCertByRdn(const vcore_array* list, const char* names, char* values, ptq_acx_certinfo* out,
                          int capacity, const char* separator, int exact);
inline int ptq_acx_findCertByRdn(const vcore_array* list, const char* names, char* values, ptq_acx_certinfo* out,
                                 int capacity) {
  return ptq_acx_findCertByRdn(list, names, values, out, capacity, ",", 0);
}
// The plug-in's look-up: records whose subject DN (UTF-8, under 256 bytes) contains text,
// with regard to case. Number written, -1001, -3011.
int ptq_acx_findCertInDn(const vcore_array* list, const char* text, ptq_acx_certinfo* out, int capacity);
// The first entry whose serial (upper-case hex, leading zero byte kept; compared without
// regard to case) equals snHex and that parses, parsed into out; its index. An entry that
// does not parse is passed over. -1001; -3011.
int ptq_acx_findCertBySn(const vcore_array* list, const char* snHex, ptq_acx_certinfo* out);
