#include "morv/vcore_mem.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kOutOfMemoryExitCode = 111;

[[noreturn]] void exitOutOfMemory() { std::_Exit(kOutOfMemoryExitCode); }

// C++ allocation failures end the process the same way as the library's own.
[[maybe_unused]] const bool kNewHandlerInstalled = [] {
  std::set_new_handler(exitOutOfMemory);
  return true;
}();

}  // namespace

void* vcore_malloc(size_t size) {
  void* block = std::calloc(size == 0 ? 1 : size, 1);
  if (block == nullptr) exitOutOfMemory();
  return block;
}

void vcore_free(void* block) { std::free(block); }

char* vcore_strndup(const char* text, size_t len) {
  // Every byte is written here, so the copy skips the zeroing pass, which costs as much as
  // the copy itself on a large value.
  auto* copy = static_cast<char*>(std::malloc(len + 1));
  if (copy == nullptr) exitOutOfMemory();
  if (len > 0) std::memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}
