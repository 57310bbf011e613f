// Named mutexes as per-user lock files under <data folder>/mutex.
#include "platform/synch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/posix.h"
#include "platform/data_folder.h"
#include "platform/unicode.h"

namespace {

struct NamedMutex {
  base::UniqueFd lockFile;
  bool holdsName = false;
};

// Handles live as long as the process, as the single-instance check wants.
std::mutex g_tableMutex;
std::vector<std::unique_ptr<NamedMutex>> g_mutexes;

// A name may hold any character; the file name keeps only safe ones and the length.
std::string fileNameFor(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    out += safe ? c : '_';
  }
  return out + "." + std::to_string(name.size()) + ".lock";
}

bool takeName(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

HANDLE CreateMutexW(void* securityAttributes, BOOL, LPCWSTR name) {
  if (securityAttributes != nullptr || name == nullptr || name[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto root = platform::dataFolder();
  if (root.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  const auto folder = root / "mutex";
  if (!platform::ensurePrivateFolder(folder)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::string utf8 = platform::unicode::utf16ToUtf8(platform::unicode::wideView(name));
  const std::string path = (folder / fileNameFor(utf8)).string();
  auto mutex = std::make_unique<NamedMutex>();
  mutex->lockFile.reset(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!mutex->lockFile.valid()) {
    SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  mutex->holdsName = takeName(mutex->lockFile.get());
  HANDLE handle = mutex.get();
  {
    std::lock_guard lock(g_tableMutex);
    g_mutexes.push_back(std::move(mutex));
  }
  SetLastError(static_cast<NamedMutex*>(handle)->holdsName ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return handle;
}

BOOL ReleaseMutex(HANDLE handle) {
  std::lock_guard lock(g_tableMutex);
  for (const auto& mutex : g_mutexes)
    if (mutex.get() == handle) return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
