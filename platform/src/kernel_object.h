// The table of open kernel object handles behind CloseHandle: a handle is valid from
// openHandle until CloseHandle, and a look-up keeps the object alive while it is used.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/win32.h"

namespace platform::kernel {

struct Object {
  virtual ~Object() = default;
};

HANDLE openHandle(std::shared_ptr<Object> object);

// The object behind an open handle if it is a T; null otherwise.
std::shared_ptr<Object> lookupObject(HANDLE handle);
template <class T>
std::shared_ptr<T> lookup(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(lookupObject(handle));
}

size_t openHandleCount();

}  // namespace platform::kernel
