#include "platform_testing/service.h"

#include "service_control.h"

namespace platform_testing {

ServiceTestBackend::ServiceTestBackend() { platform::service_control::useTestBackend(true); }
ServiceTestBackend::~ServiceTestBackend() { platform::service_control::useTestBackend(false); }

void ServiceTestBackend::refuseRegistration(DWORD error) { platform::service_control::refuseRegistration(error); }

std::vector<SERVICE_STATUS> ServiceTestBackend::reports() const { return platform::service_control::reports(); }

bool ServiceTestBackend::waitForState(DWORD state, std::chrono::milliseconds timeout) const {
  return platform::service_control::waitForState(state, timeout);
}

void ServiceTestBackend::controlAtRegistration(DWORD control) {
  platform::service_control::controlAtRegistration(control);
}

void ServiceTestBackend::sendControl(DWORD control) { platform::service_control::sendControl(control); }

}  // namespace platform_testing
