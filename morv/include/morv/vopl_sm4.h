// The SM4 block cipher of GB/T 32907-2016 (formerly GM/T 0002-2012): 128-bit key, 128-bit
// block, 32 rounds. Words are big-endian; decryption runs the rounds with the round keys
// reversed. Round keys live on the caller's stack; nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kSm4BlockSize = 16;
constexpr int kSm4KeySize = 16;
constexpr int kSm4Rounds = 32;

struct sm4_context {
  int mode;  // 1 encryption, 0 decryption
  uint32_t rk[kSm4Rounds];
};

// The key expansion in encryption order.
void sm4_setKey(const unsigned char key[kSm4KeySize], uint32_t rk[kSm4Rounds]);
// Mode 1 and the round keys in encryption order.
void sm4_setKeyEnc(const unsigned char key[kSm4KeySize], sm4_context* ctx);
// Mode 0 and the round keys in reverse order.
void sm4_setKeyDec(const unsigned char key[kSm4KeySize], sm4_context* ctx);

// One block; in and out may be the same 16 bytes.
void sm4_cryptBlock(const unsigned char in[kSm4BlockSize], const uint32_t rk[kSm4Rounds],
                    unsigned char out[kSm4BlockSize]);

// ECB and CBC over whole blocks (length a multiple of 16) with an expanded context; in and
// out may be the same buffer. sm4_cryptCbc takes the chaining value in iv and leaves there
// the last ciphertext block, so that consecutive calls chain as one long call.
void sm4_cryptEcb(const sm4_context* ctx, const unsigned char* in, size_t length,
                  unsigned char* out);
void sm4_cryptCbc(const sm4_context* ctx, unsigned char iv[kSm4BlockSize],
                  const unsigned char* in, size_t length, unsigned char* out);

// One-shot modes with a fresh key expansion. length must be a positive multiple of 16.
// 0 on success; -10002 for a missing key, IV, input or output or a bad length (logged).
// The CBC forms leave the caller's IV unchanged.
int sm4_ecbEncrypt(const unsigned char* key, const unsigned char* in, int length,
                   unsigned char* out);
int sm4_ecbDecrypt(const unsigned char* key, const unsigned char* in, int length,
                   unsigned char* out);
int sm4_cbcEncrypt(const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                   int length, unsigned char* out);
int sm4_cbcDecrypt(const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                   int length, unsigned char* out);
