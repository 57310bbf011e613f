// PKCS#7 SignedData written around a signature made elsewhere (CryptoAPI, an SKF or a
// PKCS#11 token), from DER items and templates only. One signer, its certificate, no
// signed attributes; content types are those of PKCS#7 for RSA and SM2 alike. An SM2
// certificate always gets SM3 and the SM2 signature algorithm, whatever digest is asked.
//
// The certificate may be DER or text (Base64 beginning with 'M', or PEM). Results: the DER
// length with a new buffer in *out (release with vcore_free); on failure *out is untouched.
// Codes: -10002 missing or empty argument; -210021 no template for the digest id or the
// SignerInfo does not build (the certificate does not decode far enough, or its serial
// number is not a minimal DER INTEGER); -210011 and the Base64 decoder's codes from the
// certificate probes.
#pragma once

#include "morv/vasn1_item.h"

int vasn1_p7sign_encode_attach(const unsigned char* data, int dataLen, const unsigned char* cert, int certLen,
                               const unsigned char* signature, int signatureLen, int digestKid,
                               unsigned char** out);
int vasn1_p7sign_encode_detach(const unsigned char* cert, int certLen, const unsigned char* signature,
                               int signatureLen, int digestKid, unsigned char** out);
// The common body; detached 1 writes an empty content OCTET STRING (A0 02 04 00).
int vasn1_p7sign_encode(const unsigned char* data, int dataLen, const unsigned char* cert, int certLen,
                        const unsigned char* signature, int signatureLen, int digestKid, int detached,
                        unsigned char** out);

// SignerInfo TLV (version 1, issuerAndSerialNumber, digest template, signature template,
// encryptedDigest) from a DER certificate: a new owning raw item (vasn1_item_free), or NULL.
vasn1_item* vasn1_pkcs7_signerInfo_new(const unsigned char* certDer, int certLen, int digestKid,
                                       int signatureKid, const unsigned char* signature, int signatureLen);
// SEQUENCE { issuer, serialNumber } copied from a DER certificate: a new owning raw item,
// or NULL when the certificate does not decode or its serial is not a minimal INTEGER.
vasn1_item* vasn1_pkcs7_issuerAndSn_new(const unsigned char* certDer, int certLen);
