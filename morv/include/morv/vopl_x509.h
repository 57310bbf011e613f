// The library's certificate object: an OpenSSL X509 loaded from DER, PEM or Base64 text and
// prepared once (SHA-1 thumbprint cached, its 32-bit hash in application data slot 0), with
// queries for validity, key usage and key type.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <ctime>

using vopl_x509cert = X509;

// Prepares cert: caches its SHA-1 thumbprint and stores the thumbprint's hash in slot 0.
// 0, or -10002 for NULL.
int vopl_x509cert_init(X509* pX509);

// h = h * 31 + b over the 20 thumbprint bytes (unsigned, modulo 2^32).
uint32_t vopl_x509cert_thumbprintHash(const unsigned char thumbprint[20]);

// A new prepared certificate (release with X509_free), or NULL: bytes NULL, len below 2, or
// the certificate does not decode. The first byte chooses the form: 'M' one Base64 text of
// the DER, 0x30 DER, anything else PEM. Only the first len bytes are ever read.
X509* vopl_x509cert_load(int len, const unsigned char* bytes);

// Both validity bounds as local time. 0; -10002 NULL argument or no validity; -150004 a
// bound that does not parse; -1 local-time conversion failed. Outputs are zeroed first.
int vopl_x509cert_getValidity(struct tm* notBefore, X509* pX509, struct tm* notAfter);

// 1 when notBefore <= now + toleranceSeconds and notAfter >= now - toleranceSeconds, else
// 0 (also when the bounds cannot be read).
int vopl_x509cert_isTimeValid(X509* pX509, int64_t toleranceSeconds);

// The keyUsage BIT STRING's content bytes (1 or 2) copied to out, which holds at least 2
// bytes; returns their number. -10002 NULL argument; -10003 a bit string of 3 bytes or more
// (nothing written); -150102 no keyUsage, or it is empty, longer than 32 bytes or undecodable.
int vopl_x509cert_getKeyUsage(X509* pX509, unsigned char* out);

// 1 when the certificate's keyUsage allows signing: digitalSignature (0x80) or
// nonRepudiation (0x40) in the first byte. 0 for NULL, no or unreadable keyUsage, or no
// bytes. (The plug-in's verification uses it.)
int vopl_x509cert_hasSignUsage(X509* pX509);

// 1 when the subject key algorithm is rsaEncryption, else 0 (also for NULL).
int vopl_x509cert_isRsa(X509* pX509);

// 1 when the subject key algorithm is 1.2.156.10197.1.301 or ecPublicKey (any curve), else 0.
int vopl_x509cert_isSm2(X509* pX509);
