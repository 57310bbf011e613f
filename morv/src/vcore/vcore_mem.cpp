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
  auto* copy = static_cast<char*>(vcore_malloc(len + 1));
  if (len > 0) std::memcpy(copy, text, len);
  return copy;
}
