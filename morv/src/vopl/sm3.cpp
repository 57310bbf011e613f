#include "morv/sm3.h"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

#include "vopl/sm3_paths.h"

namespace {

constexpr uint32_t kIv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                             0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

// T(j) <<< (j mod 32), the round constant as each round adds it (GB/T 32905 5.3.3).
constexpr std::array<uint32_t, 64> makeRoundConstants() {
  std::array<uint32_t, 64> k{};
  for (int j = 0; j < 64; ++j) k[j] = std::rotl(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
  return k;
}
constexpr std::array<uint32_t, 64> kT = makeRoundConstants();

inline uint32_t loadBigEndian(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline void storeBigEndian(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline uint32_t p0(uint32_t x) { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
inline uint32_t p1(uint32_t x) { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }
inline uint32_t ff0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// The majority of x, y and z in three operations: where x and y agree it is y, else z.
inline uint32_t ff1(uint32_t x, uint32_t y, uint32_t z) { return y ^ ((x ^ y) & (y ^ z)); }
inline uint32_t gg0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t gg1(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }

// One round with the register renaming folded into the call sites: only B, D, F and H are
// written (B <<< 9, D = TT1, F <<< 19, H = P0(TT2)); the next round is called with the
// registers shifted by one, so no values are moved between rounds. The message schedule is a
// 16-word ring: W(j) sits in slot j mod 16, and W(j + 4) is expanded into its slot just
// before round j needs it (GB/T 32905 5.3.2).
#define SM3_EXPAND(j)                                                                     \
  w[((j) + 4) % 16] = p1(w[((j) + 4) % 16] ^ w[((j) + 11) % 16] ^                          \
                         std::rotl(w[((j) + 1) % 16], 15)) ^                                \
                      std::rotl(w[((j) + 7) % 16], 7) ^ w[((j) + 14) % 16]

#define SM3_ROUND(A, B, C, D, E, F, G, H, FF, GG, j)                                      \
  do {                                                                                    \
    if constexpr ((j) >= 12) SM3_EXPAND(j);                                               \
    const uint32_t a12 = std::rotl(A, 12);                                                \
    const uint32_t ss1 = std::rotl(a12 + E + kT[j], 7);                                   \
    const uint32_t ss2 = ss1 ^ a12;                                                       \
    const uint32_t tt1 = FF(A, B, C) + D + ss2 + (w[(j) % 16] ^ w[((j) + 4) % 16]);        \
    const uint32_t tt2 = GG(E, F, G) + H + ss1 + w[(j) % 16];                             \
    B = std::rotl(B, 9);                                                                  \
    D = tt1;                                                                              \
    F = std::rotl(F, 19);                                                                 \
    H = p0(tt2);                                                                          \
  } while (0)

#define SM3_ROUNDS4(FF, GG, j)                          \
  SM3_ROUND(a, b, c, d, e, f, g, h, FF, GG, (j));       \
  SM3_ROUND(d, a, b, c, h, e, f, g, FF, GG, (j) + 1);   \
  SM3_ROUND(c, d, a, b, g, h, e, f, FF, GG, (j) + 2);   \
  SM3_ROUND(b, c, d, a, f, g, h, e, FF, GG, (j) + 3)

// The 64 rounds in groups of four: FF0 and GG0 for rounds 0-15, FF1 and GG1 after.
#define SM3_ALL_ROUNDS(ROUNDS4) \
  ROUNDS4(ff0, gg0, 0);         \
  ROUNDS4(ff0, gg0, 4);         \
  ROUNDS4(ff0, gg0, 8);         \
  ROUNDS4(ff0, gg0, 12);        \
  ROUNDS4(ff1, gg1, 16);        \
  ROUNDS4(ff1, gg1, 20);        \
  ROUNDS4(ff1, gg1, 24);        \
  ROUNDS4(ff1, gg1, 28);        \
  ROUNDS4(ff1, gg1, 32);        \
  ROUNDS4(ff1, gg1, 36);        \
  ROUNDS4(ff1, gg1, 40);        \
  ROUNDS4(ff1, gg1, 44);        \
  ROUNDS4(ff1, gg1, 48);        \
  ROUNDS4(ff1, gg1, 52);        \
  ROUNDS4(ff1, gg1, 56);        \
  ROUNDS4(ff1, gg1, 60)

// V(i+1) = ABCDEFGH xor V(i).
inline void feedForward(uint32_t state[8], uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                        uint32_t g, uint32_t h) {
  const uint32_t words[8] = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) state[i] ^= words[i];
}

void compressBlock(uint32_t state[8], const uint8_t* block) {
  uint32_t w[16];
  for (int j = 0; j < 16; ++j) w[j] = loadBigEndian(block + 4 * j);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  SM3_ALL_ROUNDS(SM3_ROUNDS4);
  feedForward(state, a, b, c, d, e, f, g, h);
}

// The same rounds over a schedule expanded in full beforehand: W(0..67) and W'(0..63).
#define SM3_ROUND_EXPANDED(A, B, C, D, E, F, G, H, FF, GG, j)                             \
  do {                                                                                    \
    const uint32_t a12 = std::rotl(A, 12);                                                \
    const uint32_t ss1 = std::rotl(a12 + E + kT[j], 7);                                   \
    const uint32_t ss2 = ss1 ^ a12;                                                       \
    const uint32_t tt1 = FF(A, B, C) + D + ss2 + wp[j];                                   \
    const uint32_t tt2 = GG(E, F, G) + H + ss1 + w[j];                                    \
    B = std::rotl(B, 9);                                                                  \
    D = tt1;                                                                              \
    F = std::rotl(F, 19);                                                                 \
    H = p0(tt2);                                                                          \
  } while (0)

#define SM3_ROUNDS4_EXPANDED(FF, GG, j)                             \
  SM3_ROUND_EXPANDED(a, b, c, d, e, f, g, h, FF, GG, (j));          \
  SM3_ROUND_EXPANDED(d, a, b, c, h, e, f, g, FF, GG, (j) + 1);      \
  SM3_ROUND_EXPANDED(c, d, a, b, g, h, e, f, FF, GG, (j) + 2);      \
  SM3_ROUND_EXPANDED(b, c, d, a, f, g, h, e, FF, GG, (j) + 3)

#define VOPL_AVX2 __attribute__((target("avx2,bmi2")))

template <int N>
VOPL_AVX2 inline __m128i rotl4(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

VOPL_AVX2 inline __m128i p1x4(__m128i x) { return _mm_xor_si128(x, _mm_xor_si128(rotl4<15>(x), rotl4<23>(x))); }

// W(j..j+3) from the four words' sixteen predecessors, held as four vectors v0 (oldest)
// to v3. W(j+3) needs W(j), computed in the same step: it is first formed without it,
// then given P1(W(j) <<< 15), which is right because P1 is linear over XOR.
VOPL_AVX2 inline __m128i expandFour(__m128i v0, __m128i v1, __m128i v2, __m128i v3) {
  const __m128i m9 = _mm_alignr_epi8(v2, v1, 12);   // W(j-9..j-6)
  const __m128i m13 = _mm_alignr_epi8(v1, v0, 12);  // W(j-13..j-10)
  const __m128i m6 = _mm_alignr_epi8(v3, v2, 8);    // W(j-6..j-3)
  const __m128i m3 = _mm_srli_si128(v3, 4);         // W(j-3..j-1), 0
  const __m128i x = _mm_xor_si128(_mm_xor_si128(v0, m9), rotl4<15>(m3));
  const __m128i t = _mm_xor_si128(_mm_xor_si128(p1x4(x), rotl4<7>(m13)), m6);
  return _mm_xor_si128(t, p1x4(rotl4<15>(_mm_slli_si128(t, 12))));
}

// W(0..15) from the block into w and v, and W'(0..11) into wp.
VOPL_AVX2 inline void loadScheduleStart(const uint8_t* block, __m128i (&v)[4], uint32_t w[68], uint32_t wp[64]) {
  const __m128i bigEndian = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), bigEndian);
    _mm_store_si128(reinterpret_cast<__m128i*>(w + 4 * i), v[i]);
  }
  for (int i = 0; i < 3; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(wp + 4 * i), _mm_xor_si128(v[i], v[i + 1]));
}

// From v = W(j..j+15): W(j+16..j+19) into w and W'(j+12..j+15) into wp; v moves on by four.
VOPL_AVX2 inline void expandStep(__m128i (&v)[4], uint32_t w[68], uint32_t wp[64], int j) {
  const __m128i next = expandFour(v[0], v[1], v[2], v[3]);
  _mm_store_si128(reinterpret_cast<__m128i*>(w + j + 16), next);
  _mm_store_si128(reinterpret_cast<__m128i*>(wp + j + 12), _mm_xor_si128(v[3], next));
  v[0] = v[1];
  v[1] = v[2];
  v[2] = v[3];
  v[3] = next;
}

// Each group of four rounds is preceded by the expansion of the words twelve rounds on
// (the last is W(64..67) before round 48): the vector expansion runs beside the scalar
// rounds, where a schedule expanded in full beforehand is a chain that the rounds wait for.
#define SM3_ROUNDS4_INTERLEAVED(FF, GG, j) \
  if ((j) <= 48) expandStep(v, w, wp, (j)); \
  SM3_ROUNDS4_EXPANDED(FF, GG, j)

VOPL_AVX2 void compressBlocksAvx2(uint32_t state[8], const uint8_t* blocks, size_t count) {
  alignas(16) uint32_t w[68];
  alignas(16) uint32_t wp[64];
  for (; count > 0; --count, blocks += kSm3BlockLength) {
    __m128i v[4];
    loadScheduleStart(blocks, v, w, wp);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    SM3_ALL_ROUNDS(SM3_ROUNDS4_INTERLEAVED);
    feedForward(state, a, b, c, d, e, f, g, h);
  }
}

#undef VOPL_AVX2
#undef SM3_ALL_ROUNDS
#undef SM3_ROUNDS4_INTERLEAVED
#undef SM3_ROUNDS4_EXPANDED
#undef SM3_ROUND_EXPANDED

#undef SM3_ROUNDS4
#undef SM3_ROUND

}  // namespace

namespace vopl::sm3 {

Path fastestPath() {
  static const Path path =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") ? Path::kAvx2 : Path::kScalar;
  return path;
}

void compressBlocks(Path path, uint32_t state[8], const uint8_t* blocks, size_t count) {
  if (path == Path::kAvx2) {
    compressBlocksAvx2(state, blocks, count);
    return;
  }
  for (; count > 0; --count, blocks += kSm3BlockLength) compressBlock(state, blocks);
}

}  // namespace vopl::sm3

void sm3_init(sm3_context* ctx) {
  ctx->total[0] = 0;
  ctx->total[1] = 0;
  std::memcpy(ctx->state, kIv, sizeof kIv);
}

void sm3_compress(const uint8_t block[64], sm3_context* ctx) {
  vopl::sm3::compressBlocks(vopl::sm3::fastestPath(), ctx->state, block, 1);
}

void sm3_update(sm3_context* ctx, const uint8_t* data, int length) {
  if (length <= 0) return;
  size_t left = static_cast<size_t>(length);
  const size_t pending = ctx->total[0] % kSm3BlockLength;
  const uint32_t low = ctx->total[0] + static_cast<uint32_t>(length);
  if (low < ctx->total[0]) ++ctx->total[1];
  ctx->total[0] = low;

  size_t fill = pending;
  if (pending > 0 && left >= kSm3BlockLength - pending) {
    const size_t take = kSm3BlockLength - pending;
    std::memcpy(ctx->buffer + pending, data, take);
    vopl::sm3::compressBlocks(vopl::sm3::fastestPath(), ctx->state, ctx->buffer, 1);
    data += take;
    left -= take;
    fill = 0;
  }
  const size_t whole = left / kSm3BlockLength;
  vopl::sm3::compressBlocks(vopl::sm3::fastestPath(), ctx->state, data, whole);
  data += whole * kSm3BlockLength;
  left -= whole * kSm3BlockLength;
  if (left > 0) std::memcpy(ctx->buffer + fill, data, left);
}

void sm3_final(sm3_context* ctx, uint8_t out[32]) {
  static constexpr uint8_t kPadding[64] = {0x80};
  uint8_t bitLength[8];
  storeBigEndian(bitLength, ctx->total[1] << 3 | ctx->total[0] >> 29);
  storeBigEndian(bitLength + 4, ctx->total[0] << 3);

  const int pending = static_cast<int>(ctx->total[0] % kSm3BlockLength);
  sm3_update(ctx, kPadding, pending < 56 ? 56 - pending : 120 - pending);
  sm3_update(ctx, bitLength, 8);
  for (int i = 0; i < 8; ++i) storeBigEndian(out + 4 * i, ctx->state[i]);
}

void sm3_hash(const uint8_t* data, int length, uint8_t out[32]) {
  sm3_context ctx;
  sm3_init(&ctx);
  if (length > 0) sm3_update(&ctx, data, length);
  sm3_final(&ctx, out);
}
