// Test control of the CryptoAPI stand-in: faults per entry point, the call log, the handles
// still open, and the set-up of the software CSPs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform_testing {

// For the object's life, the next `count` calls of the named entry point (its Windows name,
// e.g. "CryptSignHashW") after `callsBefore` calls that run as usual fail with error (and
// set it as the last error).
class CapiFault {
 public:
  CapiFault(const std::string& function, DWORD error, int count = 1, int callsBefore = 0);
  ~CapiFault();
  CapiFault(const CapiFault&) = delete;
  CapiFault& operator=(const CapiFault&) = delete;

 private:
  std::string function_;
};

struct CapiCall {
  std::string function;
  bool failed;
  DWORD error;  // the last error a failed call set
};
// Every entry point called since the last startCapiCallLog, in order. Nothing is logged
// before the first start (the stand-in keeps no log in a program).
std::vector<CapiCall> capiCallLog();
void startCapiCallLog();
// Empties the log and logs nothing more: a test that started it leaves it as it found it.
void stopCapiCallLog();
bool capiCallLogStarted();
// The calls of one entry point in the log.
std::vector<CapiCall> capiCallsOf(const std::string& function);

struct CapiOpenHandles {
  size_t stores = 0;
  size_t providers = 0;  // cached with certificate contexts included
  size_t hashes = 0;
  size_t keys = 0;
  size_t certificates = 0;  // references handed out and not freed
  bool allClosed() const { return stores == 0 && providers == 0 && hashes == 0 && keys == 0 && certificates == 0; }
};
CapiOpenHandles capiOpenHandles();

// Registers the software CSPs in the current platform data folder, as the admin command
// does; false when the registry could not be written.
bool registerSoftwareCsps();

}  // namespace platform_testing
