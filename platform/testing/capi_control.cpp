/*
 * Adapts the platform's CAPI control interface for test helpers: fault injection, the call log,
 * open-handle counts and registration of software providers. Each helper forwards to
 * platform::capi_control or platform::capi and copies results into test-side types.
 */
#include "capi_control.h"

#include "platform/capi_admin.h"
#include "platform_testing/capi.h"

namespace platform_testing {

// Arms the fault for the lifetime of the CapiFault; the destructor disarms it by setting a zero
// count for the same function.
CapiFault::CapiFault(const std::string& function, DWORD error, int count, int callsBefore) : function_(function) {
  platform::capi_control::failCalls(function, error, count, callsBefore);
}

CapiFault::~CapiFault() { platform::capi_control::failCalls(function_, ERROR_SUCCESS, 0, 0); }

std::vector<CapiCall> capiCallLog() {
  std::vector<CapiCall> out;
  for (const auto& call : platform::capi_control::callLog()) out.push_back({call.function, call.failed, call.error});
  return out;
}

void startCapiCallLog() { platform::capi_control::startCallLog(); }

void stopCapiCallLog() { platform::capi_control::stopCallLog(); }

bool capiCallLogStarted() { return platform::capi_control::callLogStarted(); }

// Moving out of each entry is allowed because capiCallLog returns a fresh copy of the log.
std::vector<CapiCall> capiCallsOf(const std::string& function) {
  std::vector<CapiCall> out;
  for (auto& call : capiCallLog())
    if (call.function == function) out.push_back(std::move(call));
  return out;
}

CapiOpenHandles capiOpenHandles() {
  const auto open = platform::capi_control::openHandles();
  return CapiOpenHandles{open.stores, open.providers, open.hashes, open.keys, open.certificates};
}

bool registerSoftwareCsps() { return platform::capi::registerSoftwareProviders() == ERROR_SUCCESS; }

}  // namespace platform_testing
