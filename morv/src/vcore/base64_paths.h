// The Base64 kernels behind vcore_base64_encode and vcore_base64_decode. The processor
// decides at run time which one the public functions take; tests drive each path by name
// so the vector kernels are checked against the scalar one on the same inputs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vcore::base64 {

enum class Path { kScalar, kAvx2 };

// The fastest path this processor runs; kScalar where AVX2 is missing.
[[nodiscard]] Path fastestPath();

// vcore_base64_encode and vcore_base64_decode with the path chosen by the caller; every
// other rule (arguments, lengths, padding, leniency, codes) is theirs.
int encodeWith(Path path, const unsigned char* data, int len, char* out, int capacity);
int decodeWith(Path path, const char* text, int len, unsigned char* out, int capacity);
// vcore_base64url_decode with the path chosen by the caller.
int decodeUrlWith(Path path, const char* text, size_t len, unsigned char* out, size_t capacity);

// AVX2 blocks: 24 bytes to 32 characters while at least 28 bytes remain (a load reads 4
// bytes past the block), then one half block of 12 bytes if 16 remain. Returns the bytes
// consumed, a multiple of 12.
size_t encodeBlocksAvx2(const uint8_t* in, size_t len, char* out);

// AVX2 blocks: 32 characters to 24 bytes, then one half block of 16 characters if that
// many remain, each character read through its low seven bits. Stops before the first
// block holding anything outside the alphabet (padding included) and returns the
// characters consumed, a multiple of 16; out receives 3 bytes per 4 characters consumed
// and nothing past them.
size_t decodeBlocksAvx2(const uint8_t* in, size_t len, uint8_t* out);
// decodeBlocksAvx2 over the URL-safe alphabet: the exact bytes "-" and "_" read as "+" and
// "/" (the standard characters too); "~" stops a block as "=" does.
size_t decodeUrlBlocksAvx2(const uint8_t* in, size_t len, uint8_t* out);

}  // namespace vcore::base64
