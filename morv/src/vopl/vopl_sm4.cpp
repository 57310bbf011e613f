#include "morv/vopl_sm4.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <utility>

#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "vcore/arg_check.h"

namespace {

// GB/T 32907-2016, 6.2: the S-box. Aligned so that its 256 bytes fill exactly four cache
// lines: the rounds that read it byte by byte touch no more lines than that.
alignas(64) constexpr uint8_t kSbox[256] = {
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

constexpr uint32_t linearKey(uint32_t b) {  // L' of 7.3
  return b ^ rotl(b, 13) ^ rotl(b, 23);
}

using SplitTables = std::array<std::array<uint32_t, 256>, 4>;

// L(tau(x)) split by input byte: since L commutes with rotation, it is the XOR of four
// 256-entry lookups.
constexpr SplitTables makeTables(uint32_t (*linearPart)(uint32_t)) {
  SplitTables t{};
  for (int a = 0; a < 256; ++a) {
    const uint32_t top = linearPart(static_cast<uint32_t>(kSbox[a]) << 24);
    t[0][a] = top;
    t[1][a] = rotl(top, 24);
    t[2][a] = rotl(top, 16);
    t[3][a] = rotl(top, 8);
  }
  return t;
}
constexpr SplitTables kT = makeTables(linear);

inline uint32_t lookUp(const SplitTables& t, uint32_t x) {
  return t[0][x >> 24] ^ t[1][(x >> 16) & 0xff] ^ t[2][(x >> 8) & 0xff] ^ t[3][x & 0xff];
}

// Rounds whose input is closest to a known text (the first four and the last four) and
// the whole key expansion read the 256-byte S-box byte by byte rather than the 4 KiB split
// tables, so that a cache-timing observer learns far less about the key from them.
inline uint32_t tau(uint32_t x) {
  return static_cast<uint32_t>(kSbox[x >> 24]) << 24 | static_cast<uint32_t>(kSbox[(x >> 16) & 0xff]) << 16 |
         static_cast<uint32_t>(kSbox[(x >> 8) & 0xff]) << 8 | kSbox[x & 0xff];
}

inline uint32_t outerT(uint32_t x) { return linear(tau(x)); }

inline uint32_t innerT(uint32_t x) { return lookUp(kT, x); }

inline uint32_t keyT(uint32_t x) { return linearKey(tau(x)); }  // T' of 7.3

using RoundFn = uint32_t (*)(uint32_t);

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

// A block as its four big-endian words; the chaining of CBC stays in registers, so a
// block's output is never stored and read back before the next block starts.
struct Words {
  uint32_t x0, x1, x2, x3;
};

inline Words loadWords(const unsigned char* p) { return {loadBe(p), loadBe(p + 4), loadBe(p + 8), loadBe(p + 12)}; }

inline void storeWords(const Words& w, unsigned char* p) {
  storeBe(w.x0, p);
  storeBe(w.x1, p + 4);
  storeBe(w.x2, p + 8);
  storeBe(w.x3, p + 12);
}

inline Words xorWords(const Words& a, const Words& b) { return {a.x0 ^ b.x0, a.x1 ^ b.x1, a.x2 ^ b.x2, a.x3 ^ b.x3}; }

// A block's four words during the rounds, with t the next round's input. Each round's input
// is formed as (the three older words ^ round key) ^ the newest word's change, so only one
// XOR stands between one round's lookups and the next one's: the rounds form a chain, and
// its length is what a short message waits for.
struct RoundState {
  uint32_t x0, x1, x2, x3, t;
};

// Rounds i to i + 3 with rk pointing at round key i; t leaves as round i + 4's input
// unless these are the last four.
template <RoundFn T>
inline void fourRounds(RoundState& s, const uint32_t* rk, bool last) {
  uint32_t u = T(s.t);
  s.t = s.x2 ^ s.x3 ^ s.x0 ^ rk[1] ^ u;
  s.x0 ^= u;
  u = T(s.t);
  s.t = s.x3 ^ s.x0 ^ s.x1 ^ rk[2] ^ u;
  s.x1 ^= u;
  u = T(s.t);
  s.t = s.x0 ^ s.x1 ^ s.x2 ^ rk[3] ^ u;
  s.x2 ^= u;
  u = T(s.t);
  if (!last) s.t = s.x1 ^ s.x2 ^ s.x3 ^ rk[4] ^ u;
  s.x3 ^= u;
}

// The 32 rounds, then the reverse transform R of 6.3 (the last four words back to front).
inline Words cryptWords(Words w, const uint32_t rk[kSm4Rounds]) {
  RoundState s{w.x0, w.x1, w.x2, w.x3, w.x1 ^ w.x2 ^ w.x3 ^ rk[0]};
  fourRounds<outerT>(s, rk, false);
  for (int i = 4; i < kSm4Rounds - 4; i += 4) fourRounds<innerT>(s, rk + i, false);
  fourRounds<outerT>(s, rk + kSm4Rounds - 4, true);
  return {s.x3, s.x2, s.x1, s.x0};
}

// The key chain of 7.3 beside a block's data chain: k0..k3 the newest round keys, s the
// key chain's next input, q the data chain's older words, u the newest data word's change.
struct ExpandState {
  uint32_t k0, k1, k2, k3, s;
  uint32_t x0, x1, x2, x3, q, u;
};

// Key rounds i to i + 3 with the data rounds that use their keys. The key chain runs ahead
// (it waits on nothing else), so a round's key is at hand before the data words: it joins
// the older words first, the newest change last.
template <RoundFn T>
inline void expandFour(ExpandState& e, int i, uint32_t rk[kSm4Rounds]) {
  uint32_t v = keyT(e.s);
  e.s = e.k2 ^ e.k3 ^ e.k0 ^ kCk[i + 1] ^ v;
  rk[i] = e.k0 ^= v;
  e.x3 ^= e.u;
  e.u = T((e.q ^ e.k0) ^ e.u);
  e.q = e.x2 ^ e.x3 ^ e.x0;

  v = keyT(e.s);
  e.s = e.k3 ^ e.k0 ^ e.k1 ^ kCk[i + 2] ^ v;
  rk[i + 1] = e.k1 ^= v;
  e.x0 ^= e.u;
  e.u = T((e.q ^ e.k1) ^ e.u);
  e.q = e.x3 ^ e.x0 ^ e.x1;

  v = keyT(e.s);
  e.s = e.k0 ^ e.k1 ^ e.k2 ^ kCk[i + 3] ^ v;
  rk[i + 2] = e.k2 ^= v;
  e.x1 ^= e.u;
  e.u = T((e.q ^ e.k2) ^ e.u);
  e.q = e.x0 ^ e.x1 ^ e.x2;

  v = keyT(e.s);
  if (i + 4 < kSm4Rounds) e.s = e.k1 ^ e.k2 ^ (e.k3 ^ v) ^ kCk[i + 4];
  rk[i + 3] = e.k3 ^= v;
  e.x2 ^= e.u;
  e.u = T((e.q ^ e.k3) ^ e.u);
  e.q = e.x1 ^ e.x2 ^ e.x3;
}

// The encryption key expansion of 7.3 run alongside the first block's rounds: round i
// needs only round key i, so the two chains overlap and a short message does not wait
// for the whole schedule. rk receives the round keys for the blocks after it.
Words expandWhileEncrypting(const unsigned char key[kSm4KeySize], Words w, uint32_t rk[kSm4Rounds]) {
  const uint32_t k0 = loadBe(key) ^ kFk[0], k1 = loadBe(key + 4) ^ kFk[1];
  const uint32_t k2 = loadBe(key + 8) ^ kFk[2], k3 = loadBe(key + 12) ^ kFk[3];
  ExpandState e{k0, k1, k2, k3, k1 ^ k2 ^ k3 ^ kCk[0], w.x0, w.x1, w.x2, w.x3, w.x1 ^ w.x2 ^ w.x3, 0};
  expandFour<outerT>(e, 0, rk);
  for (int i = 4; i < kSm4Rounds - 4; i += 4) expandFour<innerT>(e, i, rk);
  expandFour<outerT>(e, kSm4Rounds - 4, rk);
  e.x3 ^= e.u;
  return {e.x3, e.x2, e.x1, e.x0};
}

void cbcEncryptWords(const uint32_t rk[kSm4Rounds], Words& chain, const unsigned char* in, size_t length,
                     unsigned char* out) {
  for (size_t off = 0; off + kSm4BlockSize <= length; off += kSm4BlockSize) {
    chain = cryptWords(xorWords(loadWords(in + off), chain), rk);
    storeWords(chain, out + off);
  }
}

// Four blocks' rounds interleaved, for CBC decryption whose blocks do not depend on one
// another: four chains keep the processor busy where one leaves it waiting on each lookup.
template <RoundFn T>
inline void fourRoundsOfFour(Words (&w)[4], const uint32_t* rk) {
  for (Words& b : w) b.x0 ^= T(b.x1 ^ b.x2 ^ b.x3 ^ rk[0]);
  for (Words& b : w) b.x1 ^= T(b.x2 ^ b.x3 ^ b.x0 ^ rk[1]);
  for (Words& b : w) b.x2 ^= T(b.x3 ^ b.x0 ^ b.x1 ^ rk[2]);
  for (Words& b : w) b.x3 ^= T(b.x0 ^ b.x1 ^ b.x2 ^ rk[3]);
}

inline void cryptFourWords(Words (&w)[4], const uint32_t rk[kSm4Rounds]) {
  fourRoundsOfFour<outerT>(w, rk);
  for (int i = 4; i < kSm4Rounds - 4; i += 4) fourRoundsOfFour<innerT>(w, rk + i);
  fourRoundsOfFour<outerT>(w, rk + kSm4Rounds - 4);
  for (Words& b : w) b = {b.x3, b.x2, b.x1, b.x0};
}

void cbcDecryptWords(const uint32_t rk[kSm4Rounds], Words& chain, const unsigned char* in, size_t length,
                     unsigned char* out) {
  constexpr size_t kFour = 4 * kSm4BlockSize;
  size_t off = 0;
  for (; off + kFour <= length; off += kFour) {
    // Read before the write: in and out may be one buffer.
    const Words cipher[4] = {loadWords(in + off), loadWords(in + off + 16), loadWords(in + off + 32),
                             loadWords(in + off + 48)};
    Words plain[4] = {cipher[0], cipher[1], cipher[2], cipher[3]};
    cryptFourWords(plain, rk);
    storeWords(xorWords(plain[0], chain), out + off);
    for (int b = 1; b < 4; ++b) storeWords(xorWords(plain[b], cipher[b - 1]), out + off + 16 * static_cast<size_t>(b));
    chain = cipher[3];
  }
  for (; off + kSm4BlockSize <= length; off += kSm4BlockSize) {
    const Words cipher = loadWords(in + off);
    storeWords(xorWords(cryptWords(cipher, rk), chain), out + off);
    chain = cipher;
  }
}

// Encryption straight from the raw key for the one-shot modes: the same output as
// sm4_setKeyEnc followed by sm4_cryptCbc or sm4_cryptEcb, with the key expansion run
// alongside the first block, so that a short message pays little for a schedule that is
// never kept. Lengths are whole blocks; the round keys are wiped. iv: the chaining value
// in, the last ciphertext block out.
void cbcEncryptExpanding(const unsigned char key[kSm4KeySize], unsigned char iv[kSm4BlockSize],
                             const unsigned char* in, size_t length, unsigned char* out) {
  if (length < kSm4BlockSize) return;
  uint32_t rk[kSm4Rounds];
  Words chain = expandWhileEncrypting(key, xorWords(loadWords(in), loadWords(iv)), rk);
  storeWords(chain, out);
  cbcEncryptWords(rk, chain, in + kSm4BlockSize, length - kSm4BlockSize, out + kSm4BlockSize);
  storeWords(chain, iv);
  OPENSSL_cleanse(rk, sizeof rk);
}

void ecbEncryptExpanding(const unsigned char key[kSm4KeySize], const unsigned char* in, size_t length,
                             unsigned char* out) {
  if (length < kSm4BlockSize) return;
  sm4_context ctx;
  ctx.mode = 1;
  storeWords(expandWhileEncrypting(key, loadWords(in), ctx.rk), out);
  sm4_cryptEcb(&ctx, in + kSm4BlockSize, length - kSm4BlockSize, out + kSm4BlockSize);
  OPENSSL_cleanse(&ctx, sizeof ctx);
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
  const size_t n = static_cast<size_t>(length);
  if (encrypt) {
    unsigned char chain[kSm4BlockSize];
    if (cbc) std::memcpy(chain, iv, sizeof chain);
    cbc ? cbcEncryptExpanding(key, chain, in, n, out) : ecbEncryptExpanding(key, in, n, out);
    return 0;
  }
  sm4_context ctx;
  sm4_setKeyDec(key, &ctx);
  if (cbc) {
    unsigned char chain[kSm4BlockSize];
    std::memcpy(chain, iv, sizeof chain);
    sm4_cryptCbc(&ctx, chain, in, n, out);
  } else {
    sm4_cryptEcb(&ctx, in, n, out);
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
  storeWords(cryptWords(loadWords(in), rk), out);
}

void sm4_cryptEcb(const sm4_context* ctx, const unsigned char* in, size_t length,
                  unsigned char* out) {
  for (size_t off = 0; off + kSm4BlockSize <= length; off += kSm4BlockSize)
    sm4_cryptBlock(in + off, ctx->rk, out + off);
}

void sm4_cryptCbc(const sm4_context* ctx, unsigned char iv[kSm4BlockSize],
                  const unsigned char* in, size_t length, unsigned char* out) {
  Words chain = loadWords(iv);
  if (ctx->mode == 1)
    cbcEncryptWords(ctx->rk, chain, in, length, out);
  else
    cbcDecryptWords(ctx->rk, chain, in, length, out);
  storeWords(chain, iv);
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
