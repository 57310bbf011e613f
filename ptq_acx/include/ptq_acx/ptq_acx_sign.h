// The sign operations over the selected certificate record: a raw signature over data or a
// hash, and PKCS#7 SignedData over data (attached or detached) or over a hash (detached).
// Results are standard Base64 with a terminating zero; the length of the text, or a
// negative code (a signer that gives no signature: -1007). The record is read only.
// A raw SM2 signature keeps its signer's form (CryptoAPI: r || s; a token: DER); inside a
// SignedData it is always the minimal DER SM2Signature.
#pragma once

#include "ptq_acx/ptq_acx_cert.h"

// len <= 0: data is a zero-terminated text. Without out, the Base64 length.
int ptq_acx_sign(const ptq_acx_certinfo* record, const unsigned char* data, int len, char* out, int outSize);
int ptq_acx_p7sign(const ptq_acx_certinfo* record, const unsigned char* data, int len, int detached, char* out,
                   int outSize);
// digestKid 101-105 or 110 (-2035 otherwise); an SM2 certificate signs as SM3.
int ptq_acx_signHash(const ptq_acx_certinfo* record, int digestKid, const unsigned char* hash, int len, char* out,
                     int outSize);
int ptq_acx_p7signHash(const ptq_acx_certinfo* record, int digestKid, const unsigned char* hash, int len, char* out,
                       int outSize);
// Presents the stored PIN of an "SKF" record; 0 for other types. -1001; -1040 refused
// (*retryCount from the token); -1042 the container cannot sign (no PIN would help). The
// sign operations give -1042 for such a container too.
int ptq_acx_certinfo_verifyPin(ptq_acx_certinfo* record, int* retryCount);

// The "useQ7" switch: 1 when HKEY_LOCAL_MACHINE\SOFTWARE\Velmo_P7Format "useQ7" is "1".
int ptq_acx_useQ7();

// The result of the signature step for a library code (its own table, also for tests).
enum class PtqAcxSigner { kCapiData, kCapiHash, kSkf, kPkcs11 };
int ptq_acx_mapSignError(PtqAcxSigner signer, int libraryCode);
