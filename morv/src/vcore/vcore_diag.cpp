#include "morv/vcore_diag.h"

#include <atomic>
#include <cstdio>

#include "platform/win32.h"
#include "morv/vcore_mem.h"

namespace {

constexpr size_t kDiagnosticBlock = 8192;  // texts are cut to 8190 characters
constexpr size_t kWin32Block = 2048;       // texts are cut to 2046 characters
constexpr size_t kFormatFirstBlock = 2048;

std::atomic<vcore_log_callback> gCallback{nullptr};

// vsnprintf writes at most limit characters plus the terminator into a zeroed block.
void formatCut(char* block, size_t limit, const char* format, va_list args) {
  std::vsnprintf(block, limit + 1, format, args);
}

}  // namespace

void vcore_log_setCallback(vcore_log_callback callback) { gCallback.store(callback); }

vcore_log_callback vcore_log_getCallback() { return gCallback.load(); }

void vcore_log_printf(const char* sourceFile, int line, const char* format, ...) {
  const vcore_log_callback callback = gCallback.load();
  if (callback == nullptr || format == nullptr) return;
  auto* block = static_cast<char*>(vcore_malloc(kDiagnosticBlock));
  const size_t limit = kDiagnosticBlock - 2;
  int prefix = std::snprintf(block, limit + 1, "(%s %d)", sourceFile ? sourceFile : "", line);
  if (prefix > 0 && static_cast<size_t>(prefix) < limit) {
    va_list args;
    va_start(args, format);
    formatCut(block + prefix, limit - static_cast<size_t>(prefix), format, args);
    va_end(args);
  }
  callback(block);
  vcore_free(block);
}

void vcore_log_win32Error(const char* callName, const char* sourceFile, int line) {
  const vcore_log_callback callback = gCallback.load();
  if (callback == nullptr) return;
  const DWORD lastError = GetLastError();
  char block[kWin32Block] = {};
  // "%d" as Windows printed it: codes above INT_MAX (NTE_*, HRESULTs) read negative.
  std::snprintf(block, kWin32Block - 1, "(%s %d) %d, %s", sourceFile ? sourceFile : "", line,
                static_cast<int>(lastError), callName ? callName : "");
  callback(block);
}

char* vcore_str_vformat(const char* format, va_list args) {
  size_t size = kFormatFirstBlock;
  for (;;) {
    auto* block = static_cast<char*>(vcore_malloc(size));
    if (format == nullptr) return block;
    va_list attempt;
    va_copy(attempt, args);  // a va_list is spent by one use; every attempt takes a copy
    const int needed = std::vsnprintf(block, size - 1, format, attempt);
    va_end(attempt);
    if (needed < 0 || static_cast<size_t>(needed) <= size - 2) return block;
    vcore_free(block);
    size *= 2;
  }
}

char* vcore_str_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = vcore_str_vformat(format, args);
  va_end(args);
  return text;
}
