// Bookkeeping shared by every CryptoAPI entry point: one lock over all CryptoAPI state, the
// call log and the faults a test asked for (capi_control.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "platform/win32.h"

namespace platform::capi {

// Guards every table of the stand-in; recursive because releasing a certificate context
// releases the provider handle cached with it.
std::recursive_mutex& stateLock();

// One call of an entry point: holds the state lock, checks for an injected fault and adds
// the call with its outcome to the call log when it ends.
class ApiCall {
 public:
  explicit ApiCall(const char* name);
  ~ApiCall();
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;

  // True when a test made this call fail; the last error is then set.
  [[nodiscard]] bool injected();
  // Records and sets the error; FALSE for the caller to return.
  BOOL fail(DWORD error);

 private:
  std::lock_guard<std::recursive_mutex> guard_;
  const char* name_;
  bool failed_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

// The size convention of CryptoAPI's "get" calls: without a buffer the size goes to *size;
// a buffer smaller than the data gives ERROR_MORE_DATA with the size in *size; otherwise
// the data is copied. A missing *size: ERROR_INVALID_PARAMETER.
DWORD copyOut(std::span<const uint8_t> data, void* out, DWORD* size);

}  // namespace platform::capi
