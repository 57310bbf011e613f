#include "morv/vopl_sm4.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <utility>

#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "vcore/arg_check.h"

namespace {

// GB/T 32907-2016, 6.2: the S-box.
constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

// GB/T 32907-2016, 7.3: the system parameter FK.
constexpr uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The fixed parameters CK: byte j of CK_i is (4i + j) * 7 mod 256 (7.3).
constexpr std::array<uint32_t, kSm4Rounds> makeCk() {
  std::array<uint32_t, kSm4Rounds> ck{};
  for (int i = 0; i < kSm4Rounds; ++i)
    for (int j = 0; j < 4; ++j) ck[i] = (ck[i] << 8) | static_cast<uint8_t>((4 * i + j) * 7);
  return ck;
}
constexpr auto kCk = makeCk();

constexpr uint32_t linear(uint32_t b) {  // L of 6.2
  return b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24);
}

// The round's T = L(tau(x)) split by input byte: since L is linear and commutes with
// rotation, T(x) is the XOR of four 256-entry lookups.
constexpr std::array<std::array<uint32_t, 256>, 4> makeTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (int a = 0; a < 256; ++a) {
    const uint32_t top = linear(static_cast<uint32_t>(kSbox[a]) << 24);
    t[0][a] = top;
    t[1][a] = rotl(top, 24);
    t[2][a] = rotl(top, 16);
    t[3][a] = rotl(top, 8);
  }
  return t;
}
constexpr auto kT = makeTables();

inline uint32_t roundT(uint32_t x) {
  return kT[0][x >> 24] ^ kT[1][(x >> 16) & 0xff] ^ kT[2][(x >> 8) & 0xff] ^ kT[3][x & 0xff];
}

uint32_t tau(uint32_t x) {
  return static_cast<uint32_t>(kSbox[x >> 24]) << 24 |
         static_cast<uint32_t>(kSbox[(x >> 16) & 0xff]) << 16 |
         static_cast<uint32_t>(kSbox[(x >> 8) & 0xff]) << 8 | kSbox[x & 0xff];
}

uint32_t keyT(uint32_t x) {  // T' of 7.3 with L'
  const uint32_t b = tau(x);
  return b ^ rotl(b, 13) ^ rotl(b, 23);
}

inline uint32_t loadBe(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void storeBe(uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline void xorBlock(const unsigned char* a, const unsigned char* b, unsigned char* out) {
  for (int i = 0; i < kSm4BlockSize; ++i) out[i] = a[i] ^ b[i];
}

// The checks of the one-shot modes; iv is checked only when the mode takes one.
[[nodiscard]] bool checkModeArgs(const char* func, const unsigned char* key, bool needsIv,
                                 const unsigned char* iv, const unsigned char* in, int length,
                                 const unsigned char* out) {
  if (!vcore::checkArgs(func)
           .notNull(key, "key")
           .require(!needsIv || iv != nullptr, vcore::ArgFault::kNull, "iv")
           .notNull(in, "in")
           .notNull(out, "out")
           .positive(length, "length"))
    return false;
  if (length % kSm4BlockSize != 0) {
    VCORE_LOG("%s length %d is not a whole number of blocks", func, length);
    return false;
  }
  return true;
}

int runMode(const char* func, const unsigned char* key, bool cbc, const unsigned char* iv,
            const unsigned char* in, int length, unsigned char* out, bool encrypt) {
  if (!checkModeArgs(func, key, cbc, iv, in, length, out)) return VCORE_ERR_ARG;
  sm4_context ctx;
  encrypt ? sm4_setKeyEnc(key, &ctx) : sm4_setKeyDec(key, &ctx);
  if (cbc) {
    unsigned char chain[kSm4BlockSize];
    std::memcpy(chain, iv, sizeof chain);
    sm4_cryptCbc(&ctx, chain, in, static_cast<size_t>(length), out);
  } else {
    sm4_cryptEcb(&ctx, in, static_cast<size_t>(length), out);
  }
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return 0;
}

}  // namespace

void sm4_setKey(const unsigned char key[kSm4KeySize], uint32_t rk[kSm4Rounds]) {
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = loadBe(key + 4 * i) ^ kFk[i];
  for (int i = 0; i < kSm4Rounds; ++i) {
    rk[i] = k[i % 4] ^ keyT(k[(i + 1) % 4] ^ k[(i + 2) % 4] ^ k[(i + 3) % 4] ^ kCk[i]);
    k[i % 4] = rk[i];
  }
  OPENSSL_cleanse(k, sizeof k);
}

void sm4_setKeyEnc(const unsigned char key[kSm4KeySize], sm4_context* ctx) {
  ctx->mode = 1;
  sm4_setKey(key, ctx->rk);
}

void sm4_setKeyDec(const unsigned char key[kSm4KeySize], sm4_context* ctx) {
  ctx->mode = 0;
  sm4_setKey(key, ctx->rk);
  for (int i = 0; i < kSm4Rounds / 2; ++i) std::swap(ctx->rk[i], ctx->rk[kSm4Rounds - 1 - i]);
}

void sm4_cryptBlock(const unsigned char in[kSm4BlockSize], const uint32_t rk[kSm4Rounds],
                    unsigned char out[kSm4BlockSize]) {
  uint32_t x0 = loadBe(in), x1 = loadBe(in + 4), x2 = loadBe(in + 8), x3 = loadBe(in + 12);
  for (int i = 0; i < kSm4Rounds; i += 4) {
    x0 ^= roundT(x1 ^ x2 ^ x3 ^ rk[i]);
    x1 ^= roundT(x2 ^ x3 ^ x0 ^ rk[i + 1]);
    x2 ^= roundT(x3 ^ x0 ^ x1 ^ rk[i + 2]);
    x3 ^= roundT(x0 ^ x1 ^ x2 ^ rk[i + 3]);
  }
  // The reverse transform R of 6.3 writes the last four words back to front.
  storeBe(x3, out);
  storeBe(x2, out + 4);
  storeBe(x1, out + 8);
  storeBe(x0, out + 12);
}

void sm4_cryptEcb(const sm4_context* ctx, const unsigned char* in, size_t length,
                  unsigned char* out) {
  for (size_t off = 0; off + kSm4BlockSize <= length; off += kSm4BlockSize)
    sm4_cryptBlock(in + off, ctx->rk, out + off);
}

void sm4_cryptCbc(const sm4_context* ctx, unsigned char iv[kSm4BlockSize],
                  const unsigned char* in, size_t length, unsigned char* out) {
  unsigned char block[kSm4BlockSize];
  for (size_t off = 0; off + kSm4BlockSize <= length; off += kSm4BlockSize) {
    if (ctx->mode == 1) {
      xorBlock(in + off, iv, block);
      sm4_cryptBlock(block, ctx->rk, out + off);
      std::memcpy(iv, out + off, kSm4BlockSize);
      continue;
    }
    // The ciphertext block is the next chaining value; keep it before an in-place write
    // replaces it with plaintext.
    unsigned char cipherBlock[kSm4BlockSize];
    std::memcpy(cipherBlock, in + off, kSm4BlockSize);
    sm4_cryptBlock(cipherBlock, ctx->rk, block);
    xorBlock(block, iv, out + off);
    std::memcpy(iv, cipherBlock, kSm4BlockSize);
  }
  OPENSSL_cleanse(block, sizeof block);
}

int sm4_ecbEncrypt(const unsigned char* key, const unsigned char* in, int length,
                   unsigned char* out) {
  return runMode(__func__, key, false, nullptr, in, length, out, true);
}

int sm4_ecbDecrypt(const unsigned char* key, const unsigned char* in, int length,
                   unsigned char* out) {
  return runMode(__func__, key, false, nullptr, in, length, out, false);
}

int sm4_cbcEncrypt(const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                   int length, unsigned char* out) {
  return runMode(__func__, key, true, iv, in, length, out, true);
}

int sm4_cbcDecrypt(const unsigned char* key, const unsigned char* iv, const unsigned char* in,
                   int length, unsigned char* out) {
  return runMode(__func__, key, true, iv, in, length, out, false);
}
