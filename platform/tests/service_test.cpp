/*
 * Tests the emulated service control dispatcher with a probe service kept in globals.
 * `serviceMain` registers `handler` and reports running, and `handler` counts controls, records
 * its thread and reports stopped on `SERVICE_CONTROL_STOP`. `dispatch` runs
 * `StartServiceCtrlDispatcherA` on its own thread. With `INVOCATION_ID` set, SIGTERM becomes the
 * stop control and readiness and stopping go to `NOTIFY_SOCKET`; with a `ServiceTestBackend`,
 * reports are recorded and controls delivered by the test. `ServiceCase` resets the globals and
 * backend around each test.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <future>
#include <thread>
#include <vector>

#include "platform/winsvc.h"
#include "platform_testing/service.h"
#include "support/pkcs11_fixture.h"
#include "support/test_support.h"

namespace {

// A minimal service: registers, reports running and stops on SERVICE_CONTROL_STOP.
SERVICE_STATUS_HANDLE gHandle = nullptr;
std::atomic<int> gControls{0};
std::thread::id gHandlerThread;
std::atomic<DWORD> gArgc{0};
const char* gArgv0 = nullptr;

// Every control answers with a status and only STOP turns it to stopped, so INTERROGATE adds a
// second RUNNING report.
void handler(DWORD control) {
  gHandlerThread = std::this_thread::get_id();
  ++gControls;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  if (control == SERVICE_CONTROL_STOP) status.dwCurrentState = SERVICE_STOPPED;
  SetServiceStatus(gHandle, &status);
}

// The tests expect one argument, the service's name, as `argv[0]`.
void serviceMain(DWORD argc, LPSTR* argv) {
  gArgv0 = argv[0];
  gArgc = argc;
  gHandle = RegisterServiceCtrlHandlerA("probe_service", handler);
  // When registration is refused, nothing is reported and nothing can stop the dispatcher.
  if (gHandle == nullptr) return;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  SetServiceStatus(gHandle, &status);
}

// The null entry ends the table; `&gTable[1]` is therefore an empty table.
SERVICE_TABLE_ENTRYA gTable[] = {{const_cast<LPSTR>("probe_service"), serviceMain}, {nullptr, nullptr}};

// Runs the dispatcher on a thread of its own, as main would.
std::future<BOOL> dispatch() {
  return std::async(std::launch::async, [] { return StartServiceCtrlDispatcherA(gTable); });
}

bool ready(std::future<BOOL>& f, int ms) { return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }

// Each case starts as a fresh process would: no probe state, the stand-in reset (a test
// backend made and ended resets it), and the variables systemd sets put back afterwards.
class ServiceCase : public ::testing::Test {
 protected:
  void SetUp() override { resetProbeAndStandIn(); }
  void TearDown() override { resetProbeAndStandIn(); }

 private:
  static void resetProbeAndStandIn() {
    { const platform_testing::ServiceTestBackend fresh; }
    gHandle = nullptr;
    gControls = 0;
    gArgc = 0;
    gArgv0 = nullptr;
  }
  // Clears both systemd variables for each test and puts back their earlier values afterwards.
  testing_support::ScopedEnv invocation_{"INVOCATION_ID", std::nullopt};
  testing_support::ScopedEnv notifySocket_{"NOTIFY_SOCKET", std::nullopt};
};
using ServiceDispatcher = ServiceCase;
using ServiceTestBackend = ServiceCase;

}  // namespace

// From a command prompt: neither systemd's INVOCATION_ID nor --service.
TEST_F(ServiceDispatcher, EndsAtOnceOutsideTheServiceManager) {
  unsetenv("INVOCATION_ID");
  EXPECT_FALSE(StartServiceCtrlDispatcherA(gTable));
  EXPECT_EQ(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, GetLastError());
}

TEST_F(ServiceDispatcher, SigtermIsTheStopControl) {
  setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  auto done = dispatch();
  // Waits up to 100 × 20 ms, that is 2 seconds, for `serviceMain` to register.
  for (int i = 0; i < 100 && gHandle == nullptr; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(nullptr, gHandle);
  // The dispatcher keeps waiting until the service stops.
  EXPECT_FALSE(ready(done, 200));
  const auto dispatcherThread = std::this_thread::get_id();
  kill(getpid(), SIGTERM);
  ASSERT_TRUE(ready(done, 3000));
  EXPECT_TRUE(done.get());
  EXPECT_EQ(1, gControls.load());
  EXPECT_NE(dispatcherThread, gHandlerThread);  // the dispatcher's own thread, not the test's
}

TEST_F(ServiceDispatcher, TellsSystemdWhenReadyAndWhenStopping) {
  setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  testing_support::TempDir dir;
  const testing_support::NotifySocket manager(dir / "notify");
  ASSERT_TRUE(manager.bound());
  setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  auto done = dispatch();
  // `READY=1` follows the service reporting running.
  EXPECT_EQ("READY=1", manager.receive(std::chrono::seconds(3)));
  kill(getpid(), SIGTERM);
  EXPECT_EQ("STOPPING=1", manager.receive(std::chrono::seconds(3)));
  ASSERT_TRUE(ready(done, 3000));
  EXPECT_TRUE(done.get());
}

TEST_F(ServiceTestBackend, RecordsReportsAndDeliversControls) {
  platform_testing::ServiceTestBackend backend;
  auto done = dispatch();
  ASSERT_TRUE(backend.waitForState(SERVICE_RUNNING, std::chrono::seconds(3)));
  EXPECT_EQ(1u, gArgc.load());
  EXPECT_STREQ("probe_service", gArgv0);
  backend.sendControl(SERVICE_CONTROL_INTERROGATE);
  backend.sendControl(SERVICE_CONTROL_STOP);
  ASSERT_TRUE(ready(done, 3000));
  EXPECT_TRUE(done.get());
  const auto reports = backend.reports();
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ(SERVICE_RUNNING, reports[0].dwCurrentState);
  EXPECT_EQ(SERVICE_RUNNING, reports[1].dwCurrentState);
  EXPECT_EQ(SERVICE_STOPPED, reports[2].dwCurrentState);

  // A second dispatcher call in the same process is refused.
  EXPECT_FALSE(StartServiceCtrlDispatcherA(gTable));
  EXPECT_EQ(ERROR_SERVICE_ALREADY_RUNNING, GetLastError());
}

TEST_F(ServiceTestBackend, RefusesForeignNamesAndHandles) {
  platform_testing::ServiceTestBackend backend;
  EXPECT_EQ(nullptr, RegisterServiceCtrlHandlerA("probe_service", handler));  // nothing dispatched
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  SERVICE_STATUS status{};
  // A pointer that registration never returned is refused as a handle.
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&status), &status));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(StartServiceCtrlDispatcherA(&gTable[1]));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  backend.refuseRegistration(ERROR_ACCESS_DENIED);
  // Nothing can stop a service that never registered: the dispatcher is left waiting.
  std::thread(StartServiceCtrlDispatcherA, gTable).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // `serviceMain` ran but got no handle, so it never reported a status.
  EXPECT_EQ(nullptr, gHandle);
  EXPECT_TRUE(backend.reports().empty());
}
