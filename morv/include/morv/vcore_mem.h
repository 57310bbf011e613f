// The library's allocation pair. Every block a library function hands to its caller comes
// from vcore_malloc and is released with vcore_free.
#pragma once

#include <cstddef>
#include <memory>

// A zero-filled block of size bytes. Never returns null: when memory is exhausted the
// process ends at once with exit code 111 (C++ allocations take the same road).
void* vcore_malloc(size_t size);

// Releases a block from vcore_malloc; null is ignored.
void vcore_free(void* block);

// A zero-terminated copy of the first len bytes of text, from vcore_malloc.
char* vcore_strndup(const char* text, size_t len);

namespace vcore {

// Owner of a vcore_malloc block (also of arrays: VcorePtr<WCHAR[]>).
struct VcoreFree {
  void operator()(void* block) const noexcept { vcore_free(block); }
};
template <class T>
using VcorePtr = std::unique_ptr<T, VcoreFree>;

}  // namespace vcore
