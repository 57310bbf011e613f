// The AVX2 kernels are compiled for AVX2 by function attribute only, so the rest of the
// build still runs on any x86-64; fastestPath() keeps them from processors without it.
#include <immintrin.h>

#include <cstring>

#include "vcore/base64_paths.h"

namespace vcore::base64 {
namespace {

#define VCORE_AVX2 __attribute__((target("avx2")))

// Twelve input bytes per 128-bit lane become four 32-bit words, each holding one group of
// three bytes as b1 b0 b2 b1, so that the multiplies below can cut out the four sextets.
VCORE_AVX2 __m256i splitSextets(__m256i in) {
  const __m256i groups = _mm256_shuffle_epi8(
      in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(groups, _mm256_set1_epi32(0x0fc0fc00)),
                                        _mm256_set1_epi32(0x04000040));
  const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(groups, _mm256_set1_epi32(0x003f03f0)),
                                        _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(ac, bd);
}

// Sextet to character by range: 0-25 'A', 26-51 'a', 52-61 '0', 62 '+', 63 '/'; the table
// holds the offset to add for each range.
VCORE_AVX2 __m256i sextetsToAscii(__m256i sextets) {
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  __m256i range = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
  range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, range));
}

// Classifies each character by its two nibbles: a character is in the alphabet exactly when
// the bits its low nibble and its high nibble pick share nothing.
struct DecodeTables {
  __m256i lowNibbleClass;
  __m256i highNibbleClass;
  __m256i shiftByHighNibble;
};

VCORE_AVX2 DecodeTables decodeTables() {
  return {
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a),
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10),
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                       0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0),
  };
}

// Characters to sextets; false when one lies outside the alphabet.
VCORE_AVX2 bool asciiToSextets(const DecodeTables& t, __m256i chars, __m256i& sextets) {
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i seven = _mm256_and_si256(chars, _mm256_set1_epi8(0x7f));
  const __m256i high = _mm256_and_si256(_mm256_srli_epi32(seven, 4), _mm256_set1_epi8(0x0f));
  const __m256i low = _mm256_and_si256(seven, _mm256_set1_epi8(0x0f));
  const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(t.lowNibbleClass, low),
                                       _mm256_shuffle_epi8(t.highNibbleClass, high));
  if (!_mm256_testz_si256(bad, bad)) return false;
  // '/' shares its high nibble with '+' but not its shift; it takes the slot before.
  const __m256i shift =
      _mm256_shuffle_epi8(t.shiftByHighNibble, _mm256_add_epi8(_mm256_cmpeq_epi8(seven, slash), high));
  sextets = _mm256_add_epi8(seven, shift);
  return true;
}

// Four sextets per 32-bit word to three bytes, packed into the low 24 bytes.
VCORE_AVX2 __m256i packSextets(__m256i sextets) {
  const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
  const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i bytes = _mm256_shuffle_epi8(
      words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                              2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

}  // namespace

VCORE_AVX2 size_t encodeBlocksAvx2(const uint8_t* in, size_t len, char* out) {
  size_t done = 0;
  for (; done + 28 <= len; done += 24, out += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i both = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sextetsToAscii(splitSextets(both)));
  }
  // A half block in the low lane (12 bytes to 16 characters) while 16 bytes can be read,
  // so that short inputs leave little to the scalar tail.
  if (done + 16 <= len) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m256i half = sextetsToAscii(splitSextets(_mm256_zextsi128_si256(low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(half));
    done += 12;
  }
  return done;
}

namespace {

// The page's URL-safe "-" and "_" as the "+" and "/" of the standard alphabet. Only the
// exact bytes move: "-" with its top bit set stays outside the alphabet, as the scalar
// reading has it.
VCORE_AVX2 __m256i urlToStandard(__m256i chars) {
  const __m256i dash = _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('-'));
  const __m256i underscore = _mm256_cmpeq_epi8(chars, _mm256_set1_epi8('_'));
  const __m256i delta = _mm256_or_si256(_mm256_and_si256(dash, _mm256_set1_epi8('-' - '+')),
                                        _mm256_and_si256(underscore, _mm256_set1_epi8('_' - '/')));
  return _mm256_sub_epi8(chars, delta);
}

template <bool kUrlSafe>
VCORE_AVX2 bool readSextets(const DecodeTables& t, __m256i chars, __m256i& sextets) {
  if constexpr (kUrlSafe) chars = urlToStandard(chars);
  return asciiToSextets(t, chars, sextets);
}

template <bool kUrlSafe>
VCORE_AVX2 size_t decodeBlocks(const uint8_t* in, size_t len, uint8_t* out) {
  const DecodeTables tables = decodeTables();
  size_t done = 0;
  for (; done + 32 <= len; done += 32, out += 24) {
    __m256i sextets;
    if (!readSextets<kUrlSafe>(tables, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done)), sextets)) break;
    const __m256i bytes = packSextets(sextets);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  // A half block of 16 characters to 12 bytes, the upper lane filled with 'A' (a valid
  // character whose bytes are not stored).
  if (done + 16 <= len) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    __m256i sextets;
    if (readSextets<kUrlSafe>(tables, _mm256_inserti128_si256(_mm256_set1_epi8('A'), chars, 0), sextets)) {
      const __m128i bytes = _mm256_castsi256_si128(packSextets(sextets));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
      const int last = _mm_extract_epi32(bytes, 2);
      std::memcpy(out + 8, &last, 4);
      done += 16;
    }
  }
  return done;
}

}  // namespace

VCORE_AVX2 size_t decodeBlocksAvx2(const uint8_t* in, size_t len, uint8_t* out) {
  return decodeBlocks<false>(in, len, out);
}

VCORE_AVX2 size_t decodeUrlBlocksAvx2(const uint8_t* in, size_t len, uint8_t* out) {
  return decodeBlocks<true>(in, len, out);
}

#undef VCORE_AVX2

Path fastestPath() {
  static const Path path = __builtin_cpu_supports("avx2") ? Path::kAvx2 : Path::kScalar;
  return path;
}

}  // namespace vcore::base64
