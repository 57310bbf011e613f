// Closing the handles an SKF module hands out: one place that calls the right close
// function for a device, application, container or hash handle and logs its failure, and
// an owner that does it on every path out of a scope.
#pragma once

#include <string>

#include "morv/vutil_skf.h"

namespace vutil::skf {

enum class HandleKind { Device, Application, Container, Hash };

// How a close failure is told: the search goes on after it (", continue"), an entry does
// not.
enum class CloseContext { Search, Entry };

// Closes handle (ignored when null) with the kind's SKF function; a failure is only logged
// with the object's name and the token's code. A hash handle is left to the module when it
// has no SKF_CloseHandle.
void closeHandle(const vutil_skf_funcs& funcs, HandleKind kind, HANDLE handle, const char* name,
                 CloseContext context);

// Owns one handle from its open call to the end of the scope.
class ScopedHandle {
 public:
  ScopedHandle(const vutil_skf_funcs& funcs, HandleKind kind, std::string name, CloseContext context)
      : funcs_(funcs), kind_(kind), name_(std::move(name)), context_(context) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { closeHandle(funcs_, kind_, handle_, name_.c_str(), context_); }

  HANDLE* receive() { return &handle_; }
  // After a failed open: whatever the token left in the handle was not opened.
  void forget() { handle_ = nullptr; }
  HANDLE get() const { return handle_; }
  const std::string& name() const { return name_; }

 private:
  const vutil_skf_funcs& funcs_;
  HandleKind kind_;
  std::string name_;
  CloseContext context_;
  HANDLE handle_ = nullptr;
};

}  // namespace vutil::skf
