// The PKCS#12 credential reader (RFC 7292): the server's TLS certificate with its private
// key. The bags are walked here rather than by PKCS12_parse so that SM2 keys are read and
// an SM2 certificate is paired with its key by the SM2 key check.
//
// The credential text and its password are installation data supplied by the caller; none
// is built into the program. Old files (RC2 and triple-DES PBEs) need OpenSSL's legacy
// provider, which the reader loads once.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "morv/vopl_def.h"

// A new PKCS12 (PKCS12_free) decoded from standard Base64 text of its DER, or NULL when the
// text is missing or does not decode. len < 1: the text is zero-terminated.
PKCS12* vopl_p12_loadCredential(const char* text, int len);

// The private key and the certificate that belongs to it: 0 with *outCert and *outKey set
// (either may be NULL when the file holds no key or no matching certificate; the caller
// frees what it gets). Both outs are set to NULL first and are NULL after a failure.
// -152103 the MAC does not verify with the password, an iteration count is out of range,
// or a safe or bag cannot be read; -10001 the certificate stack cannot be made; -10002
// NULL p12, password or outs. The password is a zero-terminated text.
int vopl_p12_parse(PKCS12* p12, const char* password, X509** outCert, EVP_PKEY** outKey);

// A new store (vopl_store_free) with the key and its certificate prepared by
// vopl_x509cert_init, or NULL for NULL arguments or when vopl_p12_parse fails (logged as
// "vopl_p12_parse failed %d").
vopl_store* vopl_store_newFromP12(PKCS12* p12, const char* password);
