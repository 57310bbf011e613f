#include "ptq_acx/ptq_acx_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log_text.h"
#include "platform/codepage.h"
#include "platform/registry.h"
#include "platform/unicode.h"
#include "ptq_acx_log_text.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_log.h"
#include "morv/vcore_mem.h"
#include "morv/vcore_wreg.h"

namespace {

constexpr int kPathBytes = 256;
constexpr size_t kPathChars = kPathBytes - 1;
constexpr const char* kLogKey = "SOFTWARE\\VELMO_II\\Log";
constexpr const char* kLogValue = "SignLogPath";
constexpr const char* kProgramName = "velmo_local_sign_server_hxpr";
constexpr int kKeptCopies = 1;

using SharedLog = std::shared_ptr<vcore_log>;

// Always a handle once set up; its file is null while the log is switched off. The server
// replaces it on its user-interface thread while the worker writes, so a writer takes a
// reference for its line and the handle is freed by whoever lets go of it last. The mutex
// guards only the pointer, never a write, so a diagnostic raised inside a line can come
// back here.
std::mutex gHandleMutex;
SharedLog gHandle;

SharedLog currentHandle() {
  const std::lock_guard lock(gHandleMutex);
  return gHandle;
}

bool hasHandle() { return currentHandle() != nullptr; }

// The new handle becomes current and the library's default together. The previous one is
// let go after the lock (declared before it) and freed after any line still using it.
void replaceHandle(vcore_log* next) {
  SharedLog previous = next != nullptr ? SharedLog(next, vcore_log_free) : nullptr;
  const std::lock_guard lock(gHandleMutex);
  gHandle.swap(previous);
  vcore_log_setDefault(next);
}

void writeLine(int level, const char* format, va_list args) {
  if (!vcore_log_isLevelValid(level) || format == nullptr) return;
  const SharedLog log = currentHandle();
  if (log == nullptr) return;
  const vcore::VcorePtr<char> text(vcore_str_vformat(format, args));
  if (log->file != nullptr) vcore_logfile_writeLine(log->file, level, text.get());
}

// The character of the ANSI code page at the start of text (GBK's are one or two bytes) in
// UTF-8; the bytes it took, or 0 when the code page cannot decode what stands there.
size_t decodeAnsiCharacter(std::string_view text, std::string& utf8) {
  for (size_t length = 1; length <= std::min<size_t>(2, text.size()); ++length) {
    WCHAR wide[2] = {};
    const int units =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(length), wide, 2);
    if (units > 0) {
      utf8 = platform::unicode::utf16ToUtf8(std::u16string_view(wide, static_cast<size_t>(units)));
      return length;
    }
  }
  return 0;
}

}  // namespace

int ptq_acx_getSignLogPath(char* out, int outSize) {
  const int n = vcore_wreg_getValue(HKEY_CURRENT_USER, 1, kLogKey, kLogValue, out, outSize);
  return n < 0 ? PTQ_ACX_ERR_SIGN_LOG_PATH : n;
}

int ptq_acx_setLog(const char* path, int maxKiB, int serverName) {
  char registryPath[kPathBytes] = {};
  if (ptq_acx_getSignLogPath(registryPath, kPathBytes - 1) < 0) registryPath[0] = '\0';
  std::string file;
  if (path != nullptr && path[0] != '\0') {
    ptq_acx_unsetLog();
    file = path;
  } else {
    if (registryPath[0] == '\0') return 0;
    ptq_acx_unsetLog();
    file = std::string(registryPath) + kProgramName + (serverName ? "_server.txt" : "_plugin.txt");
  }
  if (file.size() > kPathChars) file.resize(kPathChars);
  vcore_log* log = vcore_log_new(file.c_str(), maxKiB <= 0 ? VCORE_LOG_DEFAULT_MAX_KIB : maxKiB, kKeptCopies, 0, 1);
  if (log == nullptr) return PTQ_ACX_ERR_LOG_CREATE;
  vcore_log_setCallback(ptq_acx_logCallback);
  replaceHandle(log);
  return 0;
}

int ptq_acx_logPlaceIsOwn(const char* path) { return vcore_log_filesAreOwn(path, kKeptCopies); }

int ptq_acx_unsetLog() {
  if (!hasHandle()) return 0;
  replaceHandle(new vcore_log{nullptr});
  return 0;
}

bool ptq_acx_logIsOpen() {
  const SharedLog log = currentHandle();
  return log != nullptr && log->file != nullptr;
}

void ptq_acx_logError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine(VCORE_LOG_ERR, format, args);
  va_end(args);
}

void ptq_acx_logInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine(VCORE_LOG_INF, format, args);
  va_end(args);
}

void ptq_acx_argReport(const char* /*sourceFile*/, int /*line*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLine(VCORE_LOG_ERR, format, args);
  va_end(args);
}

void ptq_acx_logCallback(const char* text) { ptq_acx_logError("%s", text ? text : ""); }

std::string ptq_acx::ansiTextForLog(const char* text) {
  std::string_view rest(text != nullptr ? text : "");
  if (GetACP() == CP_UTF8) return base::escapeForLog(rest);
  std::string out;
  while (!rest.empty()) {
    std::string character;
    size_t used = decodeAnsiCharacter(rest, character);
    if (used == 0) {  // a byte of no character: escaped as one that is not UTF-8
      character.assign(rest.substr(0, 1));
      used = 1;
    }
    out += base::escapeForLog(character);
    rest.remove_prefix(used);
  }
  return out;
}

void ptq_acx_log_reset() {
  vcore_log_setCallback(nullptr);
  replaceHandle(nullptr);
}
