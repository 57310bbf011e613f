#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "keeper/keeper.h"
#include "platform/wtsapi32.h"
#include "platform_testing/service.h"
#include "support/test_support.h"

namespace {

SERVICE_TABLE_ENTRYA gTable[] = {{const_cast<LPSTR>(keeper::kServiceName), ServiceMain}, {nullptr, nullptr}};

class Keeper : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELMO_SESSION_BACKEND", "test", 1);
    keeper::resetState();
  }
  void writeSessions(const std::string& text) { testing_support::writeFile(root_ / "sessions", text); }
  static std::string me() { return getpwuid(geteuid())->pw_name; }
  testing_support::PlatformRoot root_;
};

struct ControlCase {
  const char* why;
  DWORD control;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.why; }

class KeeperStops : public Keeper, public ::testing::WithParamInterface<ControlCase> {};

bool eventually(bool (*done)()) {
  for (int i = 0; i < 250 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

}  // namespace

TEST_P(KeeperStops, ReportsRunningThenStoppedWithExitCodeZero) {
  platform_testing::ServiceTestBackend backend;
  auto done = std::async(std::launch::async, [] { return StartServiceCtrlDispatcherA(gTable); });
  ASSERT_TRUE(backend.waitForState(SERVICE_RUNNING, std::chrono::seconds(5)));
  backend.sendControl(SERVICE_CONTROL_INTERROGATE);
  backend.sendControl(GetParam().control);
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(done.get());

  const auto reports = backend.reports();
  ASSERT_EQ(3u, reports.size());
  for (const auto& r : reports) {
    EXPECT_EQ(0x30u, r.dwServiceType);
    EXPECT_EQ(5u, r.dwControlsAccepted);
    EXPECT_EQ(0u, r.dwWin32ExitCode);
    EXPECT_EQ(0u, r.dwServiceSpecificExitCode);
    EXPECT_EQ(0u, r.dwCheckPoint);
    EXPECT_EQ(0u, r.dwWaitHint);
  }
  EXPECT_EQ(SERVICE_RUNNING, reports[0].dwCurrentState);
  EXPECT_EQ(SERVICE_RUNNING, reports[1].dwCurrentState) << "any other control reports the status unchanged";
  EXPECT_EQ(SERVICE_STOPPED, reports[2].dwCurrentState);
  EXPECT_STREQ("processMonitor", keeper::state().monitor.name);
  EXPECT_TRUE(eventually([] { return keeper::state().monitor.threadId != 0; }));
}

INSTANTIATE_TEST_SUITE_P(Controls, KeeperStops,
                         ::testing::Values(ControlCase{"stop", SERVICE_CONTROL_STOP},
                                           ControlCase{"shutdown", SERVICE_CONTROL_SHUTDOWN}),
                         [](const auto& info) { return std::string(info.param.why); });

TEST_F(Keeper, RefusedRegistrationEndsServiceMainSilently) {
  platform_testing::ServiceTestBackend backend;
  backend.refuseRegistration(ERROR_ACCESS_DENIED);
  std::thread(StartServiceCtrlDispatcherA, gTable).detach();  // left waiting: nothing reports a stop
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(backend.reports().empty());
  EXPECT_EQ(nullptr, keeper::state().statusHandle);
  EXPECT_EQ(0u, keeper::state().monitor.threadId);
}

TEST_F(Keeper, FindsAProcessOnlyByItsExactImageName) {
  struct Row {
    const char* why;
    const char* name;
    bool running;
  };
  const Row rows[] = {
      {"this test program", "test_keeper", true},
      {"differs in case", "TEST_KEEPER", false},
      {"differs in one letter's case", "test_Keeper", false},
      {"a prefix", "test_keepe", false},
      {"longer", "test_keeper.exe", false},
      {"empty", "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(r.running, IsProcessRunning(r.name));
  }
}

TEST_F(Keeper, ActiveSessionIsTheFirstActiveOne) {
  struct Row {
    const char* why;
    const char* sessions;  // null: no file
    const char* active;    // null: none
  };
  const Row rows[] = {
      {"no session file", nullptr, nullptr},
      {"nobody logged on", "", nullptr},
      {"only sessions that are not active", "c1 online alice\nc2 closing bob\n", nullptr},
      {"the first active one", "c1 online alice\nc2 active bob\nc3 active carol\n", "c2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    std::filesystem::remove(root_ / "sessions");
    if (r.sessions != nullptr) writeSessions(r.sessions);
    DWORD expected = 0;
    WTS_SESSION_INFOA* list = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    for (DWORD i = 0; i < count; ++i)
      if (r.active != nullptr && std::string(list[i].pWinStationName) == r.active) expected = list[i].SessionId;
    WTSFreeMemory(list);
    EXPECT_EQ(r.active == nullptr, expected == 0);
    EXPECT_EQ(expected, GetActiveSessionId());
  }
}

TEST_F(Keeper, ServerIsTheProgramBesideTheKeeper) {
  const auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(self.parent_path().string(), keeper::ownFolder());
  EXPECT_EQ((self.parent_path() / "velmo_local_sign_server_hxpr").string(), keeper::serverPath());
}

// Beside this test program there is no server: nothing starts, whatever the search path holds.
TEST_F(Keeper, StartsNothingWithoutASessionOrAServer) {
  EXPECT_FALSE(StartServerInSession());
  writeSessions("c1 active " + me() + "\n");
  testing_support::TempDir path;
  std::filesystem::copy_file("/bin/true", path / "velmo_local_sign_server_hxpr");
  setenv("PATH", (path.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
  EXPECT_FALSE(StartServerInSession());
  errno = 0;
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno) << "a program was started";
}

TEST_F(Keeper, ReapsEveryEndedChild) {
  pid_t children[3];
  for (auto& pid : children) {
    pid = fork();
    if (pid == 0) _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  keeper::reapExitedChildren();
  for (const pid_t pid : children) {
    errno = 0;
    EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
  }
}
