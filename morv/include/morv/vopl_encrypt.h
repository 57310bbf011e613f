// RSA operations on the library's key object (an EVP_PKEY of type RSA): PKCS#1 v1.5
// signatures over a digest or over data, their verification, and public-key encryption
// with private-key decryption. Digest ids are the library's algorithm ids 101-105.
//
// The verify operations take an in/out digest id (or NULL): on entry a value above 0 names
// the digest the caller expects; when the signature carries a DigestInfo, its digest id is
// written back (vopl_digest_nid2kid: -150050 for an algorithm outside the table).
#pragma once

#include <openssl/evp.h>

// PKCS#1 v1.5 signature of a digest into out; returns its length (the key size). out NULL:
// the key size, nothing signed. kid < 1 means SHA-1. -10002 key or digest missing or
// digestLen <= 0; -150052 not an RSA key; -10003 capacity below the key size; -150050 kid
// outside 101-105; -150064 digestLen is not the digest's length; -150301 OpenSSL refused.
int vopl_rsa_signDigest(EVP_PKEY* key, int kid, const unsigned char* digest, int digestLen,
                        unsigned char* out, int capacity);

// Digests data with kid's one-shot (SHA-1 for any id outside 101-105), then
// vopl_rsa_signDigest with the same kid (so a positive unknown id ends in -150050).
// -10002 key, data or out missing, or dataLen or capacity <= 0; -150052 not an RSA key.
int vopl_rsa_signData(EVP_PKEY* key, int kid, const unsigned char* data, int dataLen,
                      unsigned char* out, int capacity);

// 0 when sig is a signature of the digest. The DigestInfo's algorithm is not compared with
// *kid (the caller reads it back). -10002 missing argument or length <= 0; -150007 not an
// RSA key; -150044 sigLen is not the key size; -150064 digestLen is not *kid's length;
// -150303 sig does not decrypt; -150302 no match.
int vopl_rsa_verifyDigest(EVP_PKEY* key, int* kid, const unsigned char* digest, int digestLen,
                          const unsigned char* sig, int sigLen);

// 0 when sig is a signature over data. The digest is the DigestInfo's algorithm, which must
// be *kid's when *kid > 0 (else -150064); without a DigestInfo, *kid's algorithm or SHA-1.
// -150050 a digest outside MD5, SHA-1, SHA-256, SHA-384, SHA-512; other codes as for
// vopl_rsa_verifyDigest.
int vopl_rsa_verifyData(EVP_PKEY* key, int* kid, const unsigned char* data, int dataLen,
                        const unsigned char* sig, int sigLen);

// Public-key encryption with OpenSSL's padding number (negative: PKCS#1 v1.5); returns the
// output length (the key size). out NULL: the key size. -10002 key or in missing or
// inLen <= 0; -150052 not an RSA key; -150304 capacity below the key size; -150305 OpenSSL
// refused (input too long for the padding, unknown padding).
int vopl_rsa_encrypt(EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out,
                     int capacity, int padding);

// Private-key decryption; returns the message length. out NULL: the key size. -150304 also
// for an input longer than the key size; -150306 OpenSSL refused (wrong key, bad padding,
// no private key); other codes as for vopl_rsa_encrypt.
int vopl_rsa_decrypt(EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out,
                     int capacity, int padding);
