// Hashing of data and files for the front ends, the hash-and-key fit of a certificate, and
// single fields of certificates (Base64 or PEM text) and PKCS#7 SignedData (Base64 text).
// Results: a length or 0 on success, a negative code of ptq_acx_errors.h on failure.
#pragma once

#include "platform/wincrypt.h"

// MD5 101, SHA1 102, SHA256 103, SHA512 104, SHA384 105, SM3 110 (any letter case);
// -1001 no or empty name; -2035 any other name.
int ptq_acx_hashAlg_name2kid(const char* name);

// The signing hash algorithm of the process: one id, shared by hashing and signing (the
// data sign operations use it for certificates that are not SM2).
// Maps the name as above and stores a positive id; returns it. -1001 no or empty name,
// -2035 any other name (nothing stored).
int ptq_acx_setSignHashAlg(const char* name);
// Stores id as the setting; the caller has checked it.
void ptq_acx_setHashAlg(int id);
// The stored id; 102 (SHA-1) until set.
int ptq_acx_getSignHashAlg();
// Back to 102 (tests).
void ptq_acx_signHashAlg_reset();

// The digest of data with algorithm kid. SM3 (110) hashes exactly len bytes (none when
// len <= 0); the others go through the CSP, where len < 1 means data's text length.
// base64 set: the Base64 text into out (its length); else the raw digest (its length), out
// zeroed over outSize first. -1001 out missing or too small for the raw digest; -2009 to
// -2012 the CSP's failures; -1010 the Base64 text does not fit.
int ptq_acx_hash(int kid, const unsigned char* data, int len, int base64, unsigned char* out, int outSize);
// The same over a file's bytes, read in blocks. -1013 the path is missing, not a regular
// file, unreadable or empty.
int ptq_acx_hash_file(int kid, const char* path, int base64, unsigned char* out, int outSize);

// 1 when kid does not fit the certificate's key (SM2 key and not SM3, RSA key and SM3).
int ptq_acx_cert_isHashAlgMismatch(PCCERT_CONTEXT cert, int kid);

// The embedded content of a SignedData into out (out missing: measured); its length, 0
// without content. -1001 no text; -2003 not extractable.
int ptq_acx_p7_getOriData(const char* p7, unsigned char* out, int outSize);
int ptq_acx_p7_getOriDataLen(const char* p7);
// The signer certificate as Base64 text; its length, 0 without one. -1001; -2004.
int ptq_acx_p7_getCertData(const char* p7, char* out, int outSize);

// Serial number as upper-case hex, most significant byte first. -1001, -1016, -2032, -1031.
int ptq_acx_cert_getHexSn(const char* cert, char* out, int outSize);
// Subject DN as UTF-8 X.500 text: its length + 1. -1001, -1016, -2031.
int ptq_acx_cert_getSubjectDn(const char* cert, char* out, int outSize);
// First value of the subject attribute attr: its length. -1001, -1016, -2008.
int ptq_acx_cert_getSubjectRdn(const char* cert, const char* attr, char* out, int outSize);
