/*
 * Tests for the keeper's service and helper functions. The service tests run ServiceMain through
 * StartServiceCtrlDispatcherA against a ServiceTestBackend that records each status report and
 * sends controls. Each test constructs the backend before starting the dispatcher. The other tests
 * call the process lookups, the session lookup, the path helpers, the server start and child
 * reaping directly, reading sessions from a test session file. SetUp resets the keeper's state
 * before every Keeper test. The last suite unsets the test backend and lets the session lookup
 * read logind records that a PrivateRun provides.
 */
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "keeper/keeper.h"
#include "platform/process_start.h"
#include "platform/wtsapi32.h"
#include "platform_testing/service.h"
#include "platform_testing/sessions.h"
#include "support/test_support.h"

namespace {

// Dispatch table: the keeper's service name mapped to ServiceMain, closed by the null entry the
// dispatcher looks for; the cast is needed only because the entry's name field is a non-const
// LPSTR.
SERVICE_TABLE_ENTRYA gTable[] = {{const_cast<LPSTR>(keeper::kServiceName), ServiceMain}, {nullptr, nullptr}};

// ServiceMain, then a mark that it returned: the dispatcher runs it on a thread of its own.
std::atomic<bool> gServiceMainReturned{false};
void ServiceMainThenMark(DWORD argc, LPSTR* argv) {
  ServiceMain(argc, argv);
  gServiceMainReturned = true;
}
// Same table, but through the wrapper, so a test can tell that ServiceMain ended even when the
// dispatcher never returns.
SERVICE_TABLE_ENTRYA gMarkedTable[] = {{const_cast<LPSTR>(keeper::kServiceName), ServiceMainThenMark},
                                       {nullptr, nullptr}};

class Keeper : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this the keeper would read real sessions instead of the file written by
    // writeSessions under root_.
    setenv("VELMO_SESSION_BACKEND", "test", 1);
    // Clears the status handle and monitor record, so values checked below come from this test
    // alone.
    keeper::resetState();
  }
  void writeSessions(const std::string& text) { testing_support::writeFile(root_ / "sessions", text); }
  static std::string me() { return getpwuid(geteuid())->pw_name; }
  testing_support::PlatformRoot root_;
};

// One control code per parameterised run; why names the run and labels it in failure output.
struct ControlCase {
  const char* why;
  DWORD control;
};

void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.why; }

class KeeperStops : public Keeper, public ::testing::WithParamInterface<ControlCase> {};

bool eventually(const std::function<bool()>& done) {
  // At most 250 tries 20 ms apart, about 5 s; done() is called once more after the loop, so a
  // condition met during the last sleep still passes.
  for (int i = 0; i < 250 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return done();
}

}  // namespace

TEST_P(KeeperStops, ReportsRunningThenStoppedWithExitCodeZero) {
  platform_testing::ServiceTestBackend backend;
  auto done = std::async(std::launch::async, [] { return StartServiceCtrlDispatcherA(gTable); });
  ASSERT_TRUE(backend.waitForState(SERVICE_RUNNING, std::chrono::seconds(5)));
  // INTERROGATE is sent first so that the second report shows a control other than stop leaving
  // the state as it was.
  backend.sendControl(SERVICE_CONTROL_INTERROGATE);
  backend.sendControl(GetParam().control);
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(done.get());

  const auto reports = backend.reports();
  // Expected reports: RUNNING after start, RUNNING again for the interrogate, then STOPPED for the
  // parameter's control.
  ASSERT_EQ(3u, reports.size());
  for (const auto& r : reports) {
    // 0x30 is SERVICE_WIN32_OWN_PROCESS (0x10) together with SERVICE_WIN32_SHARE_PROCESS (0x20).
    EXPECT_EQ(0x30u, r.dwServiceType);
    // 5 is SERVICE_ACCEPT_STOP (1) plus SERVICE_ACCEPT_SHUTDOWN (4), the two controls this suite
    // sends.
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
  // Polled rather than read once, so a thread id filled in after the dispatcher returned still
  // counts.
  EXPECT_TRUE(eventually([] { return keeper::state().monitor.threadId != 0; }));
}

INSTANTIATE_TEST_SUITE_P(Controls, KeeperStops,
                         ::testing::Values(ControlCase{"stop", SERVICE_CONTROL_STOP},
                                           ControlCase{"shutdown", SERVICE_CONTROL_SHUTDOWN}),
                         [](const auto& info) { return std::string(info.param.why); });

TEST_F(Keeper, RefusedRegistrationEndsServiceMainSilently) {
  platform_testing::ServiceTestBackend backend;
  // With registration refused, ServiceMain must return without reporting, keep no status handle
  // and start no monitor thread.
  backend.refuseRegistration(ERROR_ACCESS_DENIED);
  std::thread(StartServiceCtrlDispatcherA, gMarkedTable).detach();  // left waiting: nothing reports a stop
  ASSERT_TRUE(eventually([] { return gServiceMainReturned.load(); }));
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
  // The test binary's image name is test_keeper; matching is exact and case-sensitive, so every
  // other row misses.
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

// A process of a name counts for a user only when that user runs it. (The server's own name
// is left to the process tests, whose keeper sees no server of the machine's.)
TEST_F(Keeper, CountsOnlyTheGivenUsersProcessOfTheName) {
  // Root is needed because the child below switches to uid and gid 65534.
  ASSERT_EQ(0u, geteuid()) << "run the keeper's tests as root";
  constexpr char kName[] = "velmo_keeper_probe";
  testing_support::TempDir folder;
  // The folder is opened to every user, so that uid 65534 can run the copy inside it.
  std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
  const auto copy = folder / kName;
  // A copy of sleep gives the child a process with the probe's own image name.
  std::filesystem::copy_file("/bin/sleep", copy);
  const pid_t stranger = fork();
  if (stranger == 0) {
    // Groups and gid are dropped before uid, since setgid is refused once root is given up; 126
    // marks a failed switch and 127 a failed exec.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    execl(copy.c_str(), kName, "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(stranger, 0);
  // Another process's exec: a minute on a busy machine.
  const auto started = [&] { return IsProcessRunning(kName); };
  for (int i = 0; i < 3000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(started());
  struct Row {
    const char* why;
    const char* name;
    uid_t uid;
    bool running;
  };
  // A row is true only when both the name and the uid match a running process.
  const Row rows[] = {
      {"this test program, its own user", "test_keeper", geteuid(), true},
      {"this test program, another user", "test_keeper", 65534, false},
      {"run by 65534", kName, 65534, true},
      {"not run by this user", kName, geteuid(), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(r.running, IsUserProcessRunning(r.name, r.uid));
  }
  // The child is killed and reaped, so it leaves no process or zombie behind.
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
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
    // Removed on every row, so an earlier row's file never carries over.
    std::filesystem::remove(root_ / "sessions");
    if (r.sessions != nullptr) writeSessions(r.sessions);
    DWORD expected = 0;
    WTS_SESSION_INFOA* list = nullptr;
    DWORD count = 0;
    // The expected id comes from the backend's own list, matched by station name, so the test does
    // not depend on how ids are numbered.
    ASSERT_TRUE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    for (DWORD i = 0; i < count; ++i)
      if (r.active != nullptr && std::string(list[i].pWinStationName) == r.active) expected = list[i].SessionId;
    WTSFreeMemory(list);
    // GetActiveSessionId uses 0 for none, so a row with an active session must get a nonzero id.
    EXPECT_EQ(r.active == nullptr, expected == 0);
    EXPECT_EQ(expected, GetActiveSessionId());
  }
}

TEST_F(Keeper, ServerIsTheProgramBesideTheKeeper) {
  // canonical resolves the /proc link to the real file, matching the folder the keeper reports.
  const auto self = std::filesystem::canonical("/proc/self/exe");
  EXPECT_EQ(self.parent_path().string(), keeper::ownFolder());
  EXPECT_EQ((self.parent_path() / "velmo_local_sign_server_hxpr").string(), keeper::serverPath());
}

// Beside this test program there is no server: nothing starts, whatever the search path holds.
TEST_F(Keeper, StartsNothingWithoutASessionOrAServer) {
  // No session file yet, so the first call finds no session.
  EXPECT_FALSE(StartServerInSession());
  writeSessions("c1 active " + me() + "\n");
  testing_support::TempDir path;
  // A server-named program on PATH must not be used, because only the folder beside the binary
  // counts.
  std::filesystem::copy_file("/bin/true", path / "velmo_local_sign_server_hxpr");
  setenv("PATH", (path.path().string() + ":" + std::getenv("PATH")).c_str(), 1);
  EXPECT_FALSE(StartServerInSession());
  errno = 0;
  // ECHILD from waitpid(-1) means the process has no children at all, so nothing was forked.
  EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
  EXPECT_EQ(ECHILD, errno) << "a program was started";
}

TEST_F(Keeper, ReapsEveryEndedChild) {
  pid_t children[3];
  for (auto& pid : children) {
    pid = fork();
    if (pid == 0) _exit(0);
  }
  // Ended, not yet collected.
  for (const pid_t pid : children) {
    siginfo_t info{};
    // WNOWAIT waits until each child has ended but leaves it uncollected, so reapExitedChildren
    // has three zombies to collect.
    ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
  }
  keeper::reapExitedChildren();
  for (const pid_t pid : children) {
    errno = 0;
    // ECHILD for each pid shows every child was collected.
    EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
  }
}

// A stop that the dispatcher delivers while ServiceMain still waits for its status handle
// must still stop the service (whether or not it was reported running first), and nothing
// may report it running afterwards.
TEST_F(Keeper, AStopArrivingWithTheRegistrationStopsTheService) {
  platform_testing::ServiceTestBackend backend;
  backend.controlAtRegistration(SERVICE_CONTROL_STOP);
  auto done = std::async(std::launch::async, [] { return StartServiceCtrlDispatcherA(gMarkedTable); });
  const bool stopped = done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // Without a second stop the dispatcher would never return, and the wait below would hang the
  // test.
  if (!stopped) backend.sendControl(SERVICE_CONTROL_STOP);  // a second stop lets the dispatcher end
  EXPECT_TRUE(stopped) << "the stop that came with the registration was lost";
  ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(5)));
  // ServiceMain has nothing left to report once it returned, or once it reported running
  // (before the stop, or after it: the fault looked for).
  EXPECT_TRUE(eventually([&] {
    const auto reports = backend.reports();
    return gServiceMainReturned.load() || std::any_of(reports.begin(), reports.end(), [](const SERVICE_STATUS& r) {
             return r.dwCurrentState == SERVICE_RUNNING;
           });
  }));
  const auto reports = backend.reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(SERVICE_STOPPED, reports.back().dwCurrentState) << "reported after stopping";
  EXPECT_EQ(0u, reports.back().dwWin32ExitCode);
  // Exactly one STOPPED report: a stop handled twice would report twice.
  EXPECT_EQ(1, std::count_if(reports.begin(), reports.end(),
                             [](const SERVICE_STATUS& r) { return r.dwCurrentState == SERVICE_STOPPED; }));
}

namespace {

// The user whose session the keeper would start the server in; "" for none.
std::string activeSessionUser() {
  // 0 means no active session, which the rows write as "".
  const DWORD id = GetActiveSessionId();
  if (id == 0) return "";
  HANDLE token = nullptr;
  // A marker that equals no user name, so a failed token lookup fails the row instead of passing
  // as "".
  if (!WTSQueryUserToken(id, &token)) return "no token";
  void* block = nullptr;
  std::string user = "no environment";
  if (CreateEnvironmentBlock(&block, token, TRUE)) {
    // The block is a run of NUL-terminated strings closed by an empty one; each step moves past a
    // string and its terminator, and a later USER= entry replaces an earlier one.
    for (const char* at = static_cast<const char*>(block); *at != '\0'; at += std::strlen(at) + 1)
      if (std::strncmp(at, "USER=", 5) == 0) user = at + 5;
    (void)DestroyEnvironmentBlock(block);
  }
  (void)CloseHandle(token);
  return user;
}

}  // namespace

// logind as this machine's sd-login reads it, from records of the test's own.
TEST(KeeperSessions, TheServerGoesToTheDesktopNotToAnSshLoginListedFirst) {
  // Unset so that the session lookup reads logind through sd-login, not the session file.
  unsetenv("VELMO_SESSION_BACKEND");
  platform_testing::PrivateRun run;
  ASSERT_TRUE(run.ok()) << run.error();
  run.bootedBySystemd();
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  // The desktop records belong to the nobody account, so a correct pick returns that account's
  // name.
  const std::string desktopUser = nobody->pw_name;
  const uid_t desktop = nobody->pw_uid;
  using Session = platform_testing::PrivateRun::LogindSession;
  const Session ssh{"1", 0, "active", "user", "tty", "", "", 0};
  const Session secondSsh{"2", 0, "active", "user", "tty", "", "", 0};
  struct Row {
    const char* why;
    std::vector<Session> sessions;
    std::string user;  // "": none
  };
  const std::vector<Row> rows = {
      {"an SSH login listed first, then the desktop", {ssh, {"3", desktop, "active", "user", "x11", "seat0", ":0", 0}},
       desktopUser},
      {"two SSH logins, then a Wayland desktop",
       {ssh, secondSsh, {"3", desktop, "active", "user", "wayland", "seat0", "", 0}}, desktopUser},
      {"only an SSH login", {ssh}, ""},
      {"an SSH login and a desktop switched away from", {ssh, {"3", desktop, "online", "user", "x11", "seat0", ":0", 0}},
       ""},
      {"an SSH login and the greeter", {ssh, {"3", desktop, "active", "greeter", "x11", "seat0", ":0", 0}}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    // Cleared on every row, so each row sees only its own records.
    run.removeLogindSessions();
    for (const auto& s : r.sessions) run.addLogindSession(s);
    EXPECT_EQ(r.user, activeSessionUser());
  }
}
