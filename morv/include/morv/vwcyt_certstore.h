// Signing certificates from the current user's system stores and from the key containers
// of named CSPs, collected into certificate arrays (vcore_array of PCCERT_CONTEXT owning
// its elements, freed with vwcyt_cert_free). A container's certificate carries the CSP and
// container names as own properties 0x8000 and 0x8001.
//
// Key type filter: below 1 every certificate, 201 or 210 only that type. Usage filter: 0
// every certificate, 1 signature usage, 2 encryption usage, any other value none.
#pragma once

#include "morv/vcore_array.h"
#include "platform/wincrypt.h"

// The ":"-separated store list (at most 255 characters; missing or empty: "MY" alone).
int vwcyt_certstore_setStoreList(const char* list);
inline int vwcyt_certstore_setStoreList() { return vwcyt_certstore_setStoreList("MY:LUMBANK"); }

// The certificates of one store passing both filters, duplicated into *retCerts (created
// when missing); returns their number, 0 for a store that does not open, -10002.
int vwcyt_certstore_findBySysStore(const char* strStoreName, int keyType, int usage, vcore_array** retCerts);
inline int vwcyt_certstore_findBySysStore(const char* strStoreName, int keyType, vcore_array** retCerts) {
  return vwcyt_certstore_findBySysStore(strStoreName, keyType, 1, retCerts);
}
// Every store of the list in order; the sum of the non-negative results.
int vwcyt_certstore_findAll(int keyType, int usage, vcore_array** retCerts);
inline int vwcyt_certstore_findAll(int keyType, vcore_array** retCerts) {
  return vwcyt_certstore_findAll(keyType, 1, retCerts);
}

// Searches the containers of every installed CSP whose name holds one of the list's
// pieces (split at separator) and not "Microsoft "; returns the total found.
int vwcyt_keycontainer_fuzzyFind(const char* providers, const char* separator, int keyType, int usage,
                                 vcore_array** certs);
inline int vwcyt_keycontainer_fuzzyFind(const char* providers, int keyType, vcore_array** certs) {
  return vwcyt_keycontainer_fuzzyFind(providers, ":", keyType, 1, certs);
}
// The containers' certificates of one CSP (a certificate already in the array is skipped);
// returns the number appended. -10002; -260016 the CSP does not open; -260017 the
// enumeration failed before its end (what was found stays in the array).
int vwcyt_keycontainer_findInProvider(const char* csp, int keyType, int usage, vcore_array** certs);

// The array's element that is cert or has its issuer and serial number, or none.
PCCERT_CONTEXT vwcyt_certarray_find(const vcore_array* array, PCCERT_CONTEXT cert);
