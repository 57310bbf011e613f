// CryptoAPI certificates: loading, names as UTF-8 X.500 text and their attributes, serial
// numbers, validity, key type and usage, the key's provider, Base64, and the library's own
// context properties (0x8000 the CSP name, 0x8001 the container name of a certificate
// found in a key container). Sizes, filters and flags are arguments; the server's fixed
// values are the thin overloads.
#pragma once

#include "morv/vcore_array.h"
#include "platform/wincrypt.h"

// CertFreeCertificateContext; a missing certificate is ignored.
void vwcyt_cert_free(PCCERT_CONTEXT cert);
// A new context from DER, or from Base64 or PEM text; none on failure.
PCCERT_CONTEXT vwcyt_cert_load(const unsigned char* bytes, int len);

// A name as UTF-8 X.500 text: returns its length + 1 (also without an output, as the size
// to provide). The output, zeroed over outSize, must be larger than the text: -10003.
// -10002 name missing; -260031 an empty name; a conversion's code.
int vwcyt_cert_nameToUtf8(DWORD encodingType, const CERT_NAME_BLOB* name, char* out, int outSize);
// The subject and the issuer the same way; -260022 without certificate information.
int vwcyt_cert_getDnUtf8(PCCERT_CONTEXT cert, char* out, int outSize);
int vwcyt_cert_getIssuerDnUtf8(PCCERT_CONTEXT cert, char* out, int outSize);
inline int vwcyt_cert_getIssuerDnUtf8(PCCERT_CONTEXT cert, char* out) {
  return vwcyt_cert_getIssuerDnUtf8(cert, out, 512);
}

// The subject's values of attribute attr, appended to *values (created when missing) in DN
// order; returns their number. Values are as the X.500 text writes them.
int vwcyt_cert_getRdnValues(PCCERT_CONTEXT cert, vcore_strarray** values, const char* attr);
// The first value's length; out (zeroed over outSize) receives it, and a value not shorter
// than outSize gives -10002. No value: the count (0) or the reader's code.
int vwcyt_cert_getRdn(const char* attr, PCCERT_CONTEXT cert, char* out, int outSize);
inline int vwcyt_cert_getRdn(const char* attr, PCCERT_CONTEXT cert, char* out) {
  return vwcyt_cert_getRdn(attr, cert, out, 256);
}
// 1 when a value of the subject attribute contains text (exact == 0) or equals it, else 0.
int vwcyt_cert_rdnContains(const char* attr, PCCERT_CONTEXT cert, const char* text, int exact);
inline int vwcyt_cert_rdnContains(const char* attr, PCCERT_CONTEXT cert, const char* text) {
  return vwcyt_cert_rdnContains(attr, cert, text, 0);
}

// Splits "CN=Name, O=Org, C=CN" into attr=value items appended to *items; returns their
// number, -10002 for a missing or empty text. A "," ends an item only before the next
// "=", and the character after it is passed over. Separators inside a quoted value
// (CryptoAPI quotes values holding "," or "=") end nothing.
int vwcyt_dn_split(const char* dn, vcore_strarray** items);
// The values of attr (exact, case-sensitive) appended to *values; returns their number.
int vwcyt_dn_getValues(const char* dn, const char* attr, vcore_strarray** values);
// 0 when both DNs hold the same items in any order, -1 otherwise, -10002 for a missing or
// empty text. compare takes ANSI code-page texts, compareUtf8 UTF-8 ones.
int vwcyt_dn_compare(const char* a, const char* b);
int vwcyt_dn_compareUtf8(const char* a, const char* b);

// The serial number in CryptoAPI's order (least significant byte first, sign byte kept),
// out zeroed over outSize; returns its length. -10002 missing arguments or outSize <= 0;
// -10003 too long; -260021 no certificate information.
int vwcyt_cert_getSnData(PCCERT_CONTEXT cert, unsigned char* out, int outSize);
// NotBefore and NotAfter as YYYYMMDDhhmmss (UTC) into the outputs present. An output is
// written only when size >= 15: zeroed over size, the text cut to size - 2 characters.
// 0, -10002, -260023.
int vwcyt_cert_getValidityText(PCCERT_CONTEXT cert, char* notBefore, char* notAfter, int size);
inline int vwcyt_cert_getValidityText(PCCERT_CONTEXT cert, char* notBefore, char* notAfter) {
  return vwcyt_cert_getValidityText(cert, notBefore, notAfter, 63);
}
// 0 valid now, -260034 not yet valid, -260035 expired, -10002.
int vwcyt_cert_checkValidity(PCCERT_CONTEXT cert);

// Key usage: without the extension both give 1; signature: digitalSignature or
// nonRepudiation; encryption: dataEncipherment. A missing certificate gives 0.
int vwcyt_cert_isSignUsage(PCCERT_CONTEXT cert);
int vwcyt_cert_isEncryptUsage(PCCERT_CONTEXT cert);
// Key type by the subject key's algorithm OID: rsaEncryption 201; id-ecPublicKey or the
// SM2 OID 210 (every EC key counts as SM2); else -260026.
int vwcyt_cert_getKeyType(PCCERT_CONTEXT cert);
int vwcyt_cert_isRsa(PCCERT_CONTEXT cert);
int vwcyt_cert_isSm2(PCCERT_CONTEXT cert);

// The name of the CSP holding the certificate's key into out (256 bytes); returns its size
// with the terminator. -10002, -260043 no key linked, -260045 the name cannot be read.
int vwcyt_cert_getProviderName(PCCERT_CONTEXT cert, char* out);
// 1 when the key's CSP name (own property 0x8000 for a container's SM2 certificate)
// contains "Microsoft", else 0.
int vwcyt_cert_isMicrosoftProvider(PCCERT_CONTEXT cert);
// Checks that a key held by a Microsoft software RSA CSP (exact names) can be used through
// the AES CSP on the same container; the certificate and its store are left unchanged (the
// signing context acquires the AES CSP itself). 0; -10002; -260029 the key link cannot be
// read; -260016 the AES CSP does not open the container; a code of getProviderName.
int vwcyt_cert_setProvider(PCCERT_CONTEXT pcert);
// The AES CSP's name when provider is one of the Microsoft software RSA CSPs whose keys
// the AES CSP reaches (exact comparison), else null.
const char* vwcyt_cert_aesSwitchFor(const char* provider);

// Standard Base64 of the certificate; without an output the length it needs. -10002;
// -10003 when the text does not fit capacity (vcore_base64_encode).
int vwcyt_cert_getBase64(PCCERT_CONTEXT cert, char* out, int capacity);
inline int vwcyt_cert_getBase64(char* out, PCCERT_CONTEXT cert) { return vwcyt_cert_getBase64(cert, out, 4095); }

// Own properties, numbered from 0x8000 in the order added.
int vwcyt_cert_addProperty(PCCERT_CONTEXT cert, const unsigned char* data, int len);
int vwcyt_cert_countProperties(PCCERT_CONTEXT cert);
// Property index into out (256 bytes, may be missing); returns its size. -10002, -10003,
// -260029.
int vwcyt_cert_getProperty(PCCERT_CONTEXT cert, int index, unsigned char* out);

// 0 same issuer and serial number, 1 different, -10002 a certificate missing.
int vwcyt_cert_compare(PCCERT_CONTEXT a, PCCERT_CONTEXT b);
