// The SM3 compression paths (internal): the processor decides at run time which one the
// public functions take; tests run each by name to hold the vector schedule against the
// scalar one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vopl::sm3 {

enum class Path { kScalar, kAvx2 };

// kAvx2 where the processor has AVX2 and BMI2, else kScalar.
[[nodiscard]] Path fastestPath();

// Compresses count consecutive 64-byte blocks into the chaining value state.
void compressBlocks(Path path, uint32_t state[8], const uint8_t* blocks, size_t count);

}  // namespace vopl::sm3
