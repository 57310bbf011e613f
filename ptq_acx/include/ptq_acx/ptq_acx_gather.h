// Token providers from the registry and the gathering of signing certificates into one
// found list (ptq_acx_signcert entries, freed with vcore_array_free): the SKF modules, the
// HS module, the current user's stores (or named CSPs' key containers) and the PKCS#11
// modules. Algorithm texts: "SM2", "RSA" (any case), or none/empty for any algorithm.
#pragma once

#include "morv/vcore_array.h"

inline constexpr int kPtqAcxMaxProviders = 16;
inline constexpr int kPtqAcxProviderSlot = 256;
using ptq_acx_providerTable = char[kPtqAcxMaxProviders][kPtqAcxProviderSlot];

// Provider names (first 16 subkeys, cut at 255 characters); count, -1033 / -1035.
int ptq_acx_getPkcs11ProviderNamesByWow(ptq_acx_providerTable names, int viewFlag);
int ptq_acx_getSkfProviderNamesByWow(ptq_acx_providerTable names, int viewFlag);
// One provider's module path into out (zeroed, outSize + 1 bytes); its length, -1001,
// -1032 / -1034.
int ptq_acx_getPkcs11ProviderByWow(const char* name, int viewFlag, char* out, int outSize);
int ptq_acx_getSkfProviderByWow(const char* name, int viewFlag, char* out, int outSize);
// The module paths of every provider that has one, packed; count or the name list's error.
int ptq_acx_getPkcs11ProvidersByWow(ptq_acx_providerTable paths, int viewFlag);
int ptq_acx_getSkfProvidersByWow(ptq_acx_providerTable paths, int viewFlag);

// Gatherers: append to *list (created at the first append); the number appended.
// SKF: only containers of type 1 (RSA) or 2 (ECC, labelled "SM2"); -1001, -1041 module does
// not load, -1004 certificates not listed.
int ptq_acx_getSKFSignCert(const char* modulePath, const char* alg, vcore_array** list);
// PKCS#11 (RSA signing only): only RSA certificates, labelled "RSA", whatever alg names;
// -1001, -2034 for "SM2", -1041, -1004.
int ptq_acx_getP11SignCert(const char* modulePath, const char* alg, vcore_array** list);
// Named CSPs' containers (":"-separated name pieces) or, without a name, the stores
// "MY:LUMBANK". -1039 search failed, -1004 nothing found.
int ptq_acx_getCSPSignCert(const char* cspNames, const char* alg, vcore_array** list);
// type none, empty or "CSP", "SKF" or "PKCS11" (exact); -3021 any other.
int ptq_acx_getSignCertByType(const char* alg, const char* type, const char* name, vcore_array** list);
// Everything, in the order SKF providers, the HS module, the stores, PKCS#11 providers;
// duplicates removed. The count, or -3011 when nothing was found.
int ptq_acx_getAllSignCerts(const char* alg, vcore_array** list);
// Unloads the token modules of every kind the core signs with; safe to run twice. 0.
int ptq_acx_unloadTokens();
