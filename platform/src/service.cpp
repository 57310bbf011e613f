#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/winsvc.h"
#include "service_control.h"

namespace {

volatile sig_atomic_t gStopRequested = 0;

struct ServiceState {
  std::mutex mutex;
  std::condition_variable changed;
  bool testBackend = false;
  DWORD registrationError = ERROR_SUCCESS;
  bool dispatched = false;
  std::string name;
  char* argv[2] = {nullptr, nullptr};
  LPHANDLER_FUNCTION handler = nullptr;
  std::deque<DWORD> controls;
  unsigned handledControls = 0;
  std::optional<DWORD> registrationControl;  // the test backend's control at registration
  bool stopped = false;
  std::vector<SERVICE_STATUS> reports;  // the test backend's record
  // Counts resets: a dispatcher still waiting from before a reset ends, as its process would.
  unsigned generation = 0;
};

ServiceState& state() {
  static ServiceState* s = new ServiceState;  // the service thread may outlive main
  return *s;
}

void resetState(bool testBackend) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.testBackend = testBackend;
  s.registrationError = ERROR_SUCCESS;
  s.dispatched = false;
  s.handler = nullptr;
  s.controls.clear();
  s.handledControls = 0;
  s.registrationControl.reset();
  s.stopped = false;
  s.reports.clear();
  ++s.generation;
  gStopRequested = 0;
  s.changed.notify_all();
}

SERVICE_STATUS_HANDLE theHandle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&state()); }

void onStopSignal(int) { gStopRequested = 1; }

// Started by systemd, or by hand with --service (a command prompt gives neither).
bool startedAsService() {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation != nullptr && invocation[0] != '\0') return true;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = cmdline.find('\0');  // argv[0] is the program, not an option
  while (start != std::string::npos && start + 1 < cmdline.size()) {
    const size_t end = cmdline.find('\0', start + 1);
    if (cmdline.compare(start + 1, end == std::string::npos ? std::string::npos : end - start - 1, "--service") == 0)
      return true;
    start = end;
  }
  return false;
}

bool installStopSignal() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &sa, nullptr) == 0;
}

// Runs controls on the dispatcher's thread until the service reports SERVICE_STOPPED.
void dispatchControls(ServiceState& s) {
  std::unique_lock lock(s.mutex);
  const unsigned generation = s.generation;
  while (!s.stopped && s.generation == generation) {
    if (gStopRequested != 0) {
      gStopRequested = 0;
      // Nothing registered to ask: the service cannot stop itself, so the process ends.
      if (s.handler == nullptr) return;
      s.controls.push_back(SERVICE_CONTROL_STOP);
    }
    if (!s.controls.empty()) {
      const DWORD control = s.controls.front();
      s.controls.pop_front();
      const LPHANDLER_FUNCTION handler = s.handler;
      lock.unlock();
      if (handler != nullptr) handler(control);
      lock.lock();
      ++s.handledControls;
      s.changed.notify_all();
      continue;
    }
    s.changed.wait_for(lock, std::chrono::milliseconds(100));
  }
}

// The test backend's control at registration: the dispatcher runs the handler while the
// service still waits for its handle. A handler that waits for the service itself cannot
// finish before the handle is returned, so the wait ends after a grace period.
void deliverBeforeReturning(ServiceState& s, std::unique_lock<std::mutex>& lock) {
  constexpr auto kGrace = std::chrono::milliseconds(300);
  const unsigned handledBefore = s.handledControls;
  s.controls.push_back(*s.registrationControl);
  s.registrationControl.reset();
  s.changed.notify_all();
  (void)s.changed.wait_for(lock, kGrace, [&] { return s.handledControls != handledBefore; });
}

// What systemd hears of a reported state (the unit is Type=notify): that the service is
// ready once it runs, and that it is on its way out.
const char* notificationFor(DWORD currentState) {
  if (currentState == SERVICE_RUNNING) return "READY=1";
  if (currentState == SERVICE_STOP_PENDING || currentState == SERVICE_STOPPED) return "STOPPING=1";
  return nullptr;
}

}  // namespace

namespace platform::service_control {

void useTestBackend(bool on) { resetState(on); }

void refuseRegistration(DWORD error) {
  std::lock_guard lock(state().mutex);
  state().registrationError = error;
}

std::vector<SERVICE_STATUS> reports() {
  std::lock_guard lock(state().mutex);
  return state().reports;
}

bool waitForState(DWORD wanted, std::chrono::milliseconds timeout) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&] {
    for (const auto& r : s.reports)
      if (r.dwCurrentState == wanted) return true;
    return false;
  });
}

void controlAtRegistration(DWORD control) {
  std::lock_guard lock(state().mutex);
  state().registrationControl = control;
}

void sendControl(DWORD control) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.controls.push_back(control);
  s.changed.notify_all();
}

}  // namespace platform::service_control

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& s = state();
  {
    std::lock_guard lock(s.mutex);
    if (s.dispatched) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    if (!s.testBackend && (!startedAsService() || !installStopSignal())) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    s.dispatched = true;
    s.name = table[0].lpServiceName;
    s.argv[0] = s.name.data();
  }
  std::thread(table[0].lpServiceProc, DWORD{1}, s.argv).detach();
  dispatchControls(s);
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.registrationError != ERROR_SUCCESS) {
    SetLastError(s.registrationError);
    return nullptr;
  }
  if (!s.dispatched || serviceName == nullptr || handler == nullptr || s.name != serviceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  s.handler = handler;
  if (s.registrationControl) deliverBeforeReturning(s, lock);
  return theHandle();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (handle == nullptr || handle != theHandle() || s.handler == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (s.testBackend) {
    s.reports.push_back(*status);
  } else if (const char* notification = notificationFor(status->dwCurrentState)) {
    // Told before the dispatcher can see a stop and let the process end. Without
    // NOTIFY_SOCKET (started by hand) there is nobody to tell.
    (void)sd_notify(0, notification);
  }
  if (status->dwCurrentState == SERVICE_STOPPED) s.stopped = true;
  s.changed.notify_all();
  return TRUE;
}
