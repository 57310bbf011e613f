// The library's key object and the key-operation table through which every sign, verify,
// encrypt and decrypt is dispatched by key type: RSA keys (EVP_PKEY type 6) to the RSA
// slots, EC keys (type 408, an EC_KEY on the SM2 curve) to the SM2 slots.
//
// Every dispatch function takes a table first; NULL means the standard table, and a slot
// left NULL in a given table falls back to the standard table's slot. Keys stay the
// caller's; keys taken from a certificate are freed before the function returns.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

using vopl_key = EVP_PKEY;

// Signer id for SM2 operations over data. NULL, a NULL id or idLen < 1: the default signer
// id. reserved is not used (a negative value is reset to 0 on entry).
struct vopl_sm2_userId {
  const unsigned char* id;
  int idLen;
  int reserved;
};

struct vopl_keyops {
  int id;
  const char* name;
  int (*rsaSignData)(EVP_PKEY* key, int kid, const unsigned char* data, int dataLen, unsigned char* out,
                     int capacity);
  int (*rsaSignDigest)(EVP_PKEY* key, int kid, const unsigned char* digest, int digestLen, unsigned char* out,
                       int capacity);
  int (*rsaVerifyData)(EVP_PKEY* key, int* kid, const unsigned char* data, int dataLen, const unsigned char* sig,
                       int sigLen);
  int (*rsaVerifyDigest)(EVP_PKEY* key, int* kid, const unsigned char* digest, int digestLen,
                         const unsigned char* sig, int sigLen);
  int (*rsaEncrypt)(EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out, int capacity,
                    int padding);
  int (*rsaDecrypt)(EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out, int capacity,
                    int padding);
  int (*sm2SignData)(EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data, int dataLen,
                     unsigned char* out, int capacity);
  int (*sm2SignDigest)(EVP_PKEY* key, const unsigned char* digest, int digestLen, unsigned char* out, int capacity);
  int (*sm2VerifyData)(EVP_PKEY* key, const unsigned char* id, int idLen, const unsigned char* data, int dataLen,
                       const unsigned char* sig, int sigLen);
  int (*sm2VerifyDigest)(EVP_PKEY* key, const unsigned char* digest, int digestLen, const unsigned char* sig,
                         int sigLen);
  int (*sm2Encrypt)(EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out, int capacity);
  int (*sm2Decrypt)(EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out, int capacity);
  int (*getInfo)(EVP_PKEY* key, int* info);
  int (*test)(int arg);  // 1 for 0, else 0; nothing calls it
};

// The standard table: id 0, "standard engine", the library's RSA and SM2 operations.
const vopl_keyops* vopl_keyops_standard();

// info[0] = 200 for RSA, 210 for EC keys; info[1] = the key's bits. 0; -150050 for other
// key types; -10002 for NULL.
int vopl_key_getInfo(EVP_PKEY* key, int* info);

// 0 when sig is key's signature over data. RSA: *kid in/out as vopl_rsa_verifyData; EC:
// SM2 with the signer id (any signature form). -150052 other key types; -10002 no key;
// otherwise the slot's result.
int vopl_key_verifyData(const vopl_keyops* ops, EVP_PKEY* key, vopl_sm2_userId* userId, int* kid,
                        const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen);

// The same over a digest (SM2: the message representative e).
int vopl_key_verifyDigest(const vopl_keyops* ops, EVP_PKEY* key, int* kid, const unsigned char* digest,
                          int digestLen, const unsigned char* sig, int sigLen);

// The verifications with the public key of a certificate: rsaEncryption keys as OpenSSL
// reads them, SM2 (and any ecPublicKey) rebuilt on the library's SM2 curve. -150203 when the
// certificate gives no such key; -10002 no certificate.
int vopl_x509cert_verifyData(const vopl_keyops* ops, X509* cert, vopl_sm2_userId* userId, int* kid,
                             const unsigned char* data, int dataLen, const unsigned char* sig, int sigLen);
int vopl_x509cert_verifyDigest(const vopl_keyops* ops, X509* cert, int* kid, const unsigned char* digest,
                               int digestLen, const unsigned char* sig, int sigLen);

// Signing, encryption and decryption through the table, on the same dispatch rule (RSA
// slots take kid and padding, SM2 slots the signer id; each ignores what it does not take).
// Results and codes are the slot's; -150052 other key types; -10002 no key.
int vopl_key_signData(const vopl_keyops* ops, EVP_PKEY* key, vopl_sm2_userId* userId, int kid,
                      const unsigned char* data, int dataLen, unsigned char* out, int capacity);
int vopl_key_signDigest(const vopl_keyops* ops, EVP_PKEY* key, int kid, const unsigned char* digest, int digestLen,
                        unsigned char* out, int capacity);
int vopl_key_encrypt(const vopl_keyops* ops, EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out,
                     int capacity, int padding);
int vopl_key_decrypt(const vopl_keyops* ops, EVP_PKEY* key, const unsigned char* in, int inLen, unsigned char* out,
                     int capacity, int padding);
