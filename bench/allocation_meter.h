// Counts every allocation of the program that includes this header (in one file only):
// malloc, calloc and realloc on their way to the C library's allocator, OpenSSL's and the
// standard library's included. Besides the number and bytes of allocations it follows the
// bytes live and their peak, from the allocator's own block sizes.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace allocation_meter {

inline std::atomic<uint64_t> allocations{0};
inline std::atomic<uint64_t> allocatedBytes{0};
inline std::atomic<int64_t> liveBytes{0};
inline std::atomic<int64_t> peakBytes{0};

inline void counted(void* block, size_t requested) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocatedBytes.fetch_add(requested, std::memory_order_relaxed);
  if (!block) return;
  const int64_t live =
      liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed) +
      static_cast<int64_t>(malloc_usable_size(block));
  int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

inline void released(void* block) {
  if (block) liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

// The peak starts again from what is live now; peakSince() is how far it rose above that.
inline int64_t restartPeak() {
  const int64_t live = liveBytes.load();
  peakBytes.store(live);
  return live;
}
inline int64_t peakSince(int64_t start) { return peakBytes.load() - start; }

}  // namespace allocation_meter

extern "C" void* malloc(size_t n) {
  void* block = __libc_malloc(n);
  allocation_meter::counted(block, n);
  return block;
}
extern "C" void* calloc(size_t count, size_t n) {
  void* block = __libc_calloc(count, n);
  allocation_meter::counted(block, count * n);
  return block;
}
extern "C" void* realloc(void* p, size_t n) {
  allocation_meter::released(p);
  void* block = __libc_realloc(p, n);
  // A failed realloc leaves the old block in place; one to no bytes frees it.
  allocation_meter::counted(block != nullptr || n == 0 ? block : p, n);
  return block;
}
extern "C" void free(void* p) {
  allocation_meter::released(p);
  __libc_free(p);
}
