// SM3 cryptographic hash (GB/T 32905-2016, GM/T 0004-2012): 512-bit blocks, 32-byte digest.
// None of these functions fails or allocates; a context holds no resources.
#pragma once

#include <cstdint>

constexpr int kSm3DigestLength = 32;
constexpr int kSm3BlockLength = 64;

struct sm3_context {
  uint32_t total[2];  // bytes absorbed so far, low word first; pending bytes = total % 64
  uint32_t state[8];  // chaining value V(i)
  uint8_t buffer[64];  // the pending part of a block between calls
};

// Sets the byte count to 0 and the state to the standard's IV.
void sm3_init(sm3_context* ctx);

// Applies CF to ctx->state with one 64-byte block; the count and buffer stay as they are
// (the SM2 key derivation drives the hash block by block).
void sm3_compress(const uint8_t block[64], sm3_context* ctx);

// Absorbs length bytes; a length of 0 or less absorbs nothing.
void sm3_update(sm3_context* ctx, const uint8_t* data, int length);

// Pads, compresses the last block(s) and writes the 32-byte digest. Initialise again to reuse.
void sm3_final(sm3_context* ctx, uint8_t out[32]);

// One-shot digest; a length of 0 or less gives the digest of the empty message.
void sm3_hash(const uint8_t* data, int length, uint8_t out[32]);
