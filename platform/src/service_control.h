// Test control of the service control manager stand-in, reached only through
// platform_testing.
#pragma once

#include <chrono>
#include <vector>

#include "platform/winsvc.h"

namespace platform::service_control {

// The test backend instead of systemd's, and back; either way the state is reset.
void useTestBackend(bool on);
void refuseRegistration(DWORD error);
std::vector<SERVICE_STATUS> reports();
bool waitForState(DWORD state, std::chrono::milliseconds timeout);
void controlAtRegistration(DWORD control);
void sendControl(DWORD control);

}  // namespace platform::service_control
