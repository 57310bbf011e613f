// Test control of the service control manager stand-in: an in-process backend that records
// every status report and delivers controls.
#pragma once

#include <chrono>
#include <vector>

#include "platform/winsvc.h"

namespace platform_testing {

// The test backend for the object's life (then systemd's again). Its dispatcher serves
// without asking who started the process.
class ServiceTestBackend {
 public:
  ServiceTestBackend();
  ~ServiceTestBackend();
  ServiceTestBackend(const ServiceTestBackend&) = delete;
  ServiceTestBackend& operator=(const ServiceTestBackend&) = delete;

  // RegisterServiceCtrlHandlerA fails with error from now on.
  void refuseRegistration(DWORD error);
  // Every SetServiceStatus report so far, in order.
  std::vector<SERVICE_STATUS> reports() const;
  // True once a report with the state was made, within the timeout.
  [[nodiscard]] bool waitForState(DWORD state, std::chrono::milliseconds timeout) const;
  // The next RegisterServiceCtrlHandlerA hands the control to the dispatcher as soon as the
  // handler is registered and returns once the handler has run (at most 300 ms later): the
  // control arrives before the service has its status handle.
  void controlAtRegistration(DWORD control);
  // The dispatcher hands the control to the registered handler on its own thread.
  void sendControl(DWORD control);
};

}  // namespace platform_testing
