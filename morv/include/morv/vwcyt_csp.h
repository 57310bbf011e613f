// CryptoAPI helpers: the SM2 signature byte order, digests through a CSP, the installed
// CSPs by name and the provider type of the known Microsoft CSP names.
#pragma once

#include "morv/vcore_array.h"

// Rewrites a 64-byte CryptoAPI SM2 signature (r then s, each little-endian) in place as
// r || s big-endian; any other length is left as it is. Returns len.
int vwcyt_sm2sig_toBigEndian(unsigned char* sig, int len);

// The digest of data (len < 1: its text length) with algorithm id alg, computed by a CSP
// opened without a key container: the AES CSP for 103, 104 and 105, the default
// PROV_RSA_FULL CSP otherwise. Returns the digest length; out (may be missing) receives it
// when it fits outSize bytes. -10002 data missing; -260042 no provider; -260003, -260004,
// -260005 the hash calls; -10003 an outSize below 1 or below the digest's length.
int vwcyt_digest(const unsigned char* data, int alg, int len, unsigned char* out, int outSize);

// A new string array in *list with the names of the installed CSPs (ANSI code page, in
// CryptoAPI's order); returns their number, or -10002 for a missing list. Indices that
// fail are skipped; after too many failures in a row the enumeration stops.
int vwcyt_csp_enumProviders(vcore_strarray** list);

// PROV_RSA_AES, PROV_RSA_SCHANNEL or PROV_RSA_SIG for the three Microsoft CSPs of those
// types (exact names), else PROV_RSA_FULL.
int vwcyt_csp_getProvType(const char* name);
