// Test control of the CryptoAPI stand-in, reached only through platform_testing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform::capi_control {

// The next `count` calls of the named entry point (e.g. "CryptSignHashW") after
// `callsBefore` calls that run as usual fail with error. Replaces an earlier fault for that
// name; count 0 removes it.
void failCalls(const std::string& function, DWORD error, int count, int callsBefore);
void clearFaults();

struct LoggedCall {
  std::string function;
  bool failed;
  DWORD error;  // the last error a failed call set
};
// Calls are logged only after startCallLog, which also empties the log.
std::vector<LoggedCall> callLog();
void startCallLog();
// Empties the log and logs nothing more, as in a program.
void stopCallLog();
bool callLogStarted();

struct OpenHandles {
  size_t stores = 0;     // opened and not closed
  size_t providers = 0;  // acquired and not released, cached ones included
  size_t hashes = 0;
  size_t keys = 0;
  size_t certificates = 0;  // references handed out and not freed
};
OpenHandles openHandles();

}  // namespace platform::capi_control
