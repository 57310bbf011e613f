// Signature verification for the front ends: a raw signature with a given certificate and
// PKCS#7 SignedData (attached or detached). After the signature the signer certificate must
// be within its validity (300 seconds of tolerance either way) and allow signing by its key
// usage. No store or chain is consulted.
// Results: 0 valid; the library's verification code; -3612 outside the validity; -3613 no
// signing usage (or no keyUsage); -3614 certificate missing or unreadable.
#pragma once

inline constexpr long PTQ_ACX_VERIFY_SKEW = 300;

// cert: Base64 text, DER or PEM. sig: RSA as one big-endian number, SM2 as the library takes
// it; SM2 with the default signer id.
int dwq_vs_Verify(const unsigned char* data, int dataLen, const unsigned char* cert, int certLen,
                  const unsigned char* sig, int sigLen);
// SignedData (Base64 text or DER) carrying its content; data, when given (len > 0), must
// equal it.
int dwq_vs_pkcs7Verify(const unsigned char* data, int dataLen, const unsigned char* p7, int p7Len);
// SignedData without content, over the caller's data.
int dwq_vs_pkcs7DetachVerify(const unsigned char* data, int dataLen, const unsigned char* p7, int p7Len);
