#include "kernel_object.h"

#include <map>
#include <mutex>

#include "platform/handle.h"

namespace platform::kernel {
namespace {

struct Table {
  std::mutex mutex;
  std::map<HANDLE, std::shared_ptr<Object>> open;
};

Table& table() {
  static Table* t = new Table;  // outlives every thread that may still close a handle at exit
  return *t;
}

}  // namespace

HANDLE openHandle(std::shared_ptr<Object> object) {
  HANDLE handle = object.get();
  std::lock_guard lock(table().mutex);
  table().open.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<Object> lookupObject(HANDLE handle) {
  std::lock_guard lock(table().mutex);
  const auto it = table().open.find(handle);
  return it == table().open.end() ? nullptr : it->second;
}

size_t openHandleCount() {
  std::lock_guard lock(table().mutex);
  return table().open.size();
}

}  // namespace platform::kernel

BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<platform::kernel::Object> closed;  // destroyed outside the lock
  {
    auto& t = platform::kernel::table();
    std::lock_guard lock(t.mutex);
    const auto it = t.open.find(handle);
    if (it == t.open.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    closed = std::move(it->second);
    t.open.erase(it);
  }
  return TRUE;
}
