// SM2 public-key encryption of GM/T 0003.4-2012 (GB/T 32918.4-2016) with SM3 as hash and
// key-derivation function. Keys are EVP_PKEY of type EC holding an EC_KEY (vopl_sm2.h).
//
// Byte form of a ciphertext for an mlen-byte message, 97 + mlen bytes:
//   C1  65 bytes  0x04 ‖ x1 ‖ y1 of k·G, each a 32-byte big-endian number
//   C3  32 bytes  SM3(x2 ‖ M ‖ y2)
//   C2  mlen      M XOR t, t the key stream of (x2, y2)
// ASN.1 form (GM/T 0009-2012, also what OpenSSL writes):
//   SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

inline constexpr int kVoplSm2CipherOverhead = 97;

// The byte form of msg encrypted to key's public point into out; returns 97 + msgLen.
// out NULL: that length, nothing computed. -10002 key or msg missing, msgLen < 1 or too
// large, or a key without group and public point (or with coordinates wider than 32
// bytes); -10003 capacity below 97 + msgLen; -150403 point arithmetic failed; -150415 no
// nonce. Nothing is written on failure.
int vopl_sm2_encrypt(EVP_PKEY* key, const unsigned char* msg, int msgLen, unsigned char* out, int capacity);

// Decrypts either form (the ASN.1 form when the first byte is 0x30) with key's private
// scalar; returns the message length. Codes of vopl_sm2_cipherFromDer and
// vopl_sm2_decryptCore.
int vopl_sm2_decrypt(EVP_PKEY* key, const unsigned char* cipher, int cipherLen, unsigned char* out,
                     int capacity);

// Decrypts the byte form; returns cipherLen - 97, also when out is NULL (nothing computed).
// -10002 key or cipher missing, cipherLen below 97, or no private key; -10003 capacity
// below the message length; -150416 C1 is not a point of the curve, or the key stream over
// the message is all zero (always so for an empty C2); -150417 C3 does not match (wrong
// key or damaged ciphertext); -150403 point arithmetic failed. Byte 0 of C1 is not read.
// out is written only when C3 matched.
int vopl_sm2_decryptCore(EVP_PKEY* key, const unsigned char* cipher, int cipherLen, unsigned char* out,
                         int capacity);

// A new buffer (vcore_malloc, release with vcore_free) in *out with the byte form of an
// ASN.1 ciphertext; returns its length. -10002 der or out missing, len <= 0; -10004 not four
// elements, or x1 or y1 not a non-negative INTEGER of at most 32 bytes; errors of the DER
// walker as they are. The tags of C3 and C2 and the length of C3 are not checked (a wrong
// C3 then fails its comparison). *out is left alone on failure.
int vopl_sm2_cipherFromDer(const unsigned char* der, int len, unsigned char** out);

// The key stream of GM/T 0003.4 5.4.3: klen bytes of SM3(x2 ‖ y2 ‖ ct) for ct = 1, 2, ...
// (32-bit big-endian), the last block cut short when klen is not a multiple of 32. Returns
// 0, or -1 when every byte written is zero (klen 0 included); -10002 for NULL or klen < 0.
int vopl_sm2_kdf(const unsigned char x2y2[64], unsigned char* out, int klen);
