/*
 * Tests the platform's session functions (WTSEnumerateSessionsA, WTSQueryUserToken,
 * CreateEnvironmentBlock) against two sources. The first is a "sessions" text file under a test
 * platform root, read when VELMO_SESSION_BACKEND is "test". The second is the machine's own logind
 * and utmp sources, filled with files that PrivateRun sets up. enumerate() is the shared entry
 * point, and byName and names reshape its rows for the checks. displayEntries follows a session id
 * through its token to the display-related entries of a new environment. The last test calls
 * sessionVariables directly on raw environment blocks.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/data_folder.h"
#include "platform/process_start.h"
#include "platform/wtsapi32.h"
#include "platform_testing/sessions.h"
#include "session_source.h"
#include "support/test_support.h"

namespace {

// Returns an empty string when the effective uid has no passwd entry; the token test asserts it is
// non-empty before building a session from it.
std::string currentUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

// Holds one WTS_SESSION_INFOA row with the name copied into a std::string, so it stays valid after
// the session array is freed.
struct Listed {
  DWORD id;
  std::string name;
  WTS_CONNECTSTATE_CLASS state;
};

std::vector<Listed> enumerate() {
  WTS_SESSION_INFOA* list = nullptr;
  DWORD count = 99;
  std::vector<Listed> out;
  // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that return
  // void.
  EXPECT_TRUE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) << GetLastError();
  // The station name is copied here because the next line frees the array it points into.
  for (DWORD i = 0; i < count; ++i) out.push_back({list[i].SessionId, list[i].pWinStationName, list[i].State});
  WTSFreeMemory(list);
  return out;
}

class TestSessions : public ::testing::Test {
 protected:
  // The last argument overwrites any inherited value; MachineSessions unsets the variable instead,
  // so that the machine's own source serves.
  void SetUp() override { setenv("VELMO_SESSION_BACKEND", "test", 1); }
  // The tests rely on each call replacing the whole list, not appending to it.
  void writeSessions(const std::string& text) { testing_support::writeFile(root_ / "sessions", text); }
  testing_support::PlatformRoot root_;
};

}  // namespace

// Each line is a name, a state word and a user, optionally followed by KEY=VALUE words; '#' lines
// are skipped. Per the expectations, online maps to WTSConnected, active to WTSActive and closing
// to WTSDisconnected.
TEST_F(TestSessions, ListsInFileOrderWithIdsThatAreNeverZero) {
  writeSessions("c1 online alice\n# a comment line\nc2 active bob DISPLAY=:0\n3 closing carol\n");
  const auto first = enumerate();
  ASSERT_EQ(3u, first.size());
  EXPECT_EQ("c1", first[0].name);
  EXPECT_EQ(WTSConnected, first[0].state);
  EXPECT_EQ("c2", first[1].name);
  EXPECT_EQ(WTSActive, first[1].state);
  EXPECT_EQ(WTSDisconnected, first[2].state);
  // Zero must stay free because the token test uses id 0 as "no session".
  for (const auto& s : first) EXPECT_NE(0u, s.id) << s.name;
  EXPECT_NE(first[0].id, first[1].id);

  // A session keeps its id while others come and go.
  writeSessions("c2 active bob\nc9 active dave\n");
  const auto second = enumerate();
  ASSERT_EQ(2u, second.size());
  EXPECT_EQ(first[1].id, second[0].id);
  EXPECT_NE(first[0].id, second[1].id);
}

TEST_F(TestSessions, SkipsLinesThatNameNoSession) {
  // The explicit length 53 keeps the embedded zero byte, which a C-string constructor would cut
  // at. The lines rejected are a two-word line, an empty line, a whitespace-only line and one
  // whose name holds bytes 0xFF, 0xFE and 0. A trailing word without '=' does not drop the c1
  // line.
  writeSessions(std::string("two words\n\n \t \n\xff\xfe\0 active\nc1 active alice NOT_A_PAIR\n", 53));
  const auto list = enumerate();
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("c1", list[0].name);
}

// No file is written, so it does not exist; enumeration must still succeed (enumerate expects
// TRUE) and return nothing.
TEST_F(TestSessions, NoFileMeansNoSession) { EXPECT_TRUE(enumerate().empty()); }

TEST_F(TestSessions, RefusesArgumentsItDoesNotServe) {
  WTS_SESSION_INFOA* list = nullptr;
  DWORD count = 0;
  int someServer = 0;
  struct Row {
    const char* why;
    HANDLE server;
    DWORD reserved, version;
  };
  const Row rows[] = {
      {"another server", &someServer, 0, 1},
      {"reserved not 0", WTS_CURRENT_SERVER_HANDLE, 1, 1},
      {"version not 1", WTS_CURRENT_SERVER_HANDLE, 0, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    // Each row breaks exactly one rule: the server must be WTS_CURRENT_SERVER_HANDLE, reserved
    // must be 0 and version must be 1. Each failure must set ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(WTSEnumerateSessionsA(r.server, r.reserved, r.version, &list, &count));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  // A null output pointer is refused as well; the error code is not checked for this case.
  EXPECT_FALSE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, nullptr, &count));
}

TEST_F(TestSessions, TokenOnlyForAKnownSessionWithAnAccount) {
  const std::string me = currentUser();
  ASSERT_FALSE(me.empty());
  writeSessions("c1 active " + me + "\nc2 active no_such_user_velmo\n");
  const auto list = enumerate();
  ASSERT_EQ(2u, list.size());

  HANDLE token = nullptr;
  // Only the first session can yield a token, because only its user resolves through the account
  // database.
  ASSERT_TRUE(WTSQueryUserToken(list[0].id, &token)) << GetLastError();
  EXPECT_NE(nullptr, token);
  EXPECT_TRUE(CloseHandle(token));

  struct Row {
    const char* why;
    ULONG id;
  };
  const Row rows[] = {
      {"no session", 0},
      {"an id never handed out", 4242},
      {"a user without an account", list[1].id},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    // The token is preset to a non-null value so the next checks prove that a failed call writes
    // nullptr back.
    token = reinterpret_cast<HANDLE>(1);
    EXPECT_FALSE(WTSQueryUserToken(r.id, &token));
    EXPECT_EQ(ERROR_NO_TOKEN, GetLastError());
    EXPECT_EQ(nullptr, token);
  }

  // The session ended after it was listed.
  writeSessions("");
  // After the file is emptied, an id that was valid a moment ago fails. The token lookup therefore
  // consults the current source rather than the earlier listing.
  EXPECT_FALSE(WTSQueryUserToken(list[0].id, &token));
  EXPECT_EQ(ERROR_NO_TOKEN, GetLastError());
}

// --- the machine's own sources: the real sd-login and utmp reader over files of the test's own ---

namespace {

using platform_testing::PrivateRun;

// When the name is unknown, returns a static empty passwd whose pw_name is null, and the caller
// asserts on that. A found entry lives in getpwnam's static storage, which the next getpw call may
// overwrite.
const passwd& account(const char* name) {
  static passwd none{};
  const passwd* pw = getpwnam(name);
  return pw != nullptr ? *pw : none;
}

std::map<std::string, Listed> byName(const std::vector<Listed>& list) {
  std::map<std::string, Listed> out;
  // emplace keeps the first row when two sessions share a name.
  for (const auto& s : list) out.emplace(s.name, s);
  return out;
}

std::vector<std::string> names(const std::vector<Listed>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// The entries of a started program's environment that reach the session's display.
std::vector<std::string> displayEntries(DWORD sessionId) {
  HANDLE token = nullptr;
  std::vector<std::string> out;
  if (!WTSQueryUserToken(sessionId, &token)) {
    ADD_FAILURE() << "no token: " << GetLastError();
    return out;
  }
  void* block = nullptr;
  // The block is read as a series of zero-terminated strings ending at an empty one; the loop also
  // stops if no block was made.
  EXPECT_TRUE(CreateEnvironmentBlock(&block, token, TRUE));
  for (const char* at = static_cast<const char*>(block); at != nullptr && *at != '\0'; at += std::strlen(at) + 1) {
    const std::string e(at);
    // The "LEADER_" prefix catches LEADER_ONLY, which the leader test expects never to reach the
    // session.
    for (const char* name : {"DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=", "USER=", "LEADER_"})
      if (e.starts_with(name)) out.push_back(e);
  }
  EXPECT_TRUE(DestroyEnvironmentBlock(block));
  EXPECT_TRUE(CloseHandle(token));
  // The output is sorted so comparisons do not depend on block order, which is why the expected
  // vectors are written alphabetically.
  std::sort(out.begin(), out.end());
  return out;
}

// A process that has ended: its id names no process (a new one is unlikely to take it so soon).
pid_t endedProcess() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Which source serves is the machine's choice here: logind where systemd booted it.
class MachineSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the variable unset, the machine's own source is chosen; SetUp asserts that PrivateRun
    // could prepare its files first.
    unsetenv("VELMO_SESSION_BACKEND");
    ASSERT_TRUE(run_.ok()) << run_.error();
  }
  PrivateRun run_;
};

}  // namespace

// Only a user-class session of type x11 or wayland with a seat becomes WTSActive. Any other active
// session is WTSConnected, online is WTSConnected and closing is WTSDisconnected.
TEST_F(MachineSessions, LogindActiveIsOnlyAUsersGraphicalSessionAtASeat) {
  struct Row {
    const char* why;
    const char* state;
    const char* sessionClass;
    const char* type;
    const char* seat;
    WTS_CONNECTSTATE_CLASS expected;
  };
  const Row rows[] = {
      {"an X session at a seat", "active", "user", "x11", "seat0", WTSActive},
      {"a Wayland session at a seat", "active", "user", "wayland", "seat0", WTSActive},
      {"an SSH login: seatless, which logind calls active", "active", "user", "tty", "", WTSConnected},
      {"a text console at a seat", "active", "user", "tty", "seat0", WTSConnected},
      {"an X session without a seat (a remote desktop)", "active", "user", "x11", "", WTSConnected},
      {"no type recorded", "active", "user", "", "seat0", WTSConnected},
      {"the greeter", "active", "greeter", "x11", "seat0", WTSConnected},
      {"the lock screen", "active", "lock-screen", "wayland", "seat0", WTSConnected},
      {"a graphical session switched away from", "online", "user", "x11", "seat0", WTSConnected},
      {"a session on its way out", "closing", "user", "x11", "seat0", WTSDisconnected},
  };
  run_.bootedBySystemd();
  std::vector<std::string> opened;
  for (size_t i = 0; i < std::size(rows); ++i) {
    // The names are "1" to "10", so the order check fails if sessions are sorted as strings, which
    // would put "10" after "1".
    opened.push_back(std::to_string(i + 1));
    // The remaining fields are uid 0, an empty logind display and leader 0.
    run_.addLogindSession({opened.back(), 0, rows[i].state, rows[i].sessionClass, rows[i].type, rows[i].seat, "", 0});
  }
  const auto list = enumerate();
  EXPECT_EQ(opened, names(list)) << "in the order they were opened (10 after 9), the FIFOs beside them left out";
  const auto listed = byName(list);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].why);
    ASSERT_EQ(1u, listed.count(opened[i]));
    EXPECT_EQ(rows[i].expected, listed.at(opened[i]).state);
  }
}

TEST_F(MachineSessions, LogindSessionsGiveProgramsTheDisplayOfTheirLeader) {
  const passwd& nobody = account("nobody");
  ASSERT_NE(nullptr, nobody.pw_name);
  const std::string runtime = "/run/user/" + std::to_string(nobody.pw_uid);
  run_.bootedBySystemd();
  run_.addRuntimeFolder(nobody.pw_uid);
  const std::string user = std::string("USER=") + nobody.pw_name;
  // This leader's XDG_RUNTIME_DIR differs from /run/user/<uid>, so the expected row shows that the
  // leader's value wins over the default.
  platform_testing::ProcessWithEnvironment xLeader({"PATH=/usr/bin", "DISPLAY=:0", "XAUTHORITY=/run/lightdm/nobody/xauthority",
                                                    "XDG_RUNTIME_DIR=/tmp/runtime-nobody", "LEADER_ONLY=not for the server"},
                                                   &nobody);
  platform_testing::ProcessWithEnvironment waylandLeader(
      {"WAYLAND_DISPLAY=wayland-1", "DISPLAY=:1", "XDG_RUNTIME_DIR=" + runtime}, &nobody);
  // The session's leader once was read whoever owned it: a process of another user that took
  // its id (or that utmp named) handed the server its display and X cookie.
  platform_testing::ProcessWithEnvironment strangerLeader({"DISPLAY=:9", "XAUTHORITY=/tmp/stranger-cookie"});
  ASSERT_NE(0, xLeader.pid());
  ASSERT_NE(0, waylandLeader.pid());
  ASSERT_NE(0, strangerLeader.pid());
  struct Row {
    const char* why;
    const char* type;
    const char* display;  // logind's own
    pid_t leader;
    std::vector<std::string> expected;
  };
  // When the leader is missing, ended or another user's, DISPLAY comes from logind's field and
  // XDG_RUNTIME_DIR from /run/user/<uid>, and no XAUTHORITY appears. USER is that of the session's
  // account in every row.
  const std::vector<Row> rows = {
      {"the leader's display, X cookie and runtime folder", "x11", ":0", xLeader.pid(),
       {"DISPLAY=:0", user, "XAUTHORITY=/run/lightdm/nobody/xauthority", "XDG_RUNTIME_DIR=/tmp/runtime-nobody"}},
      {"the compositor's socket as the leader has it, not a guess", "wayland", "", waylandLeader.pid(),
       {"DISPLAY=:1", user, "WAYLAND_DISPLAY=wayland-1", "XDG_RUNTIME_DIR=" + runtime}},
      {"no leader recorded: logind's display and the user's runtime folder", "x11", ":2", 0,
       {"DISPLAY=:2", user, "XDG_RUNTIME_DIR=" + runtime}},
      {"a leader that has ended", "x11", ":3", endedProcess(), {"DISPLAY=:3", user, "XDG_RUNTIME_DIR=" + runtime}},
      {"a leader of another user: its environment is not read", "x11", ":4", strangerLeader.pid(),
       {"DISPLAY=:4", user, "XDG_RUNTIME_DIR=" + runtime}},
  };
  for (size_t i = 0; i < rows.size(); ++i)
    run_.addLogindSession({std::to_string(i + 1), nobody.pw_uid, "active", "user", rows[i].type, "seat0",
                           rows[i].display, rows[i].leader});
  const auto listed = byName(enumerate());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].why);
    ASSERT_EQ(1u, listed.count(std::to_string(i + 1)));
    EXPECT_EQ(rows[i].expected, displayEntries(listed.at(std::to_string(i + 1)).id));
  }
}

// Per the rows, only a host of the form ":N" or ":N.S" counts as a local display; the line does
// not decide this, since tty7 is active.
TEST_F(MachineSessions, UtmpActiveIsOnlyALoginAtALocalDisplay) {
  struct Row {
    const char* why;
    const char* line;
    const char* host;
    WTS_CONNECTSTATE_CLASS expected;
  };
  const Row rows[] = {
      {"a text console", "tty1", "", WTSConnected},
      {"an SSH login", "pts/0", "192.0.2.7", WTSConnected},
      {"an SSH login from the loopback address", "pts/1", "::1", WTSConnected},
      {"an X display on a remote host", "pts/2", "host.example:0", WTSConnected},
      {"a display manager's entry: the display as line and host", ":0", ":0", WTSActive},
      {"a display with a screen number as host", "tty7", ":1.0", WTSActive},
      {"a display number that runs on", "tty8", ":1.0.0", WTSConnected},
  };
  // Every entry names this test's own live process, so each entry is listed.
  for (const auto& r : rows) run_.addUtmpLogin({r.line, "root", r.host, getpid()});
  run_.addUtmpLogin({"pts/9", "root", ":9", endedProcess()});
  const auto listed = byName(enumerate());
  EXPECT_EQ(std::size(rows), listed.size()) << "the entry of an ended process is no session";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    // A utmp session is named "utmp:" followed by its line.
    ASSERT_EQ(1u, listed.count(std::string("utmp:") + r.line));
    EXPECT_EQ(r.expected, listed.at(std::string("utmp:") + r.line).state);
  }
}

TEST_F(MachineSessions, UtmpLoginsGiveProgramsTheDisplayOfTheirProcess) {
  platform_testing::ProcessWithEnvironment login({"DISPLAY=:0", "XAUTHORITY=/var/run/gdm/auth-for-root/database"});
  ASSERT_NE(0, login.pid());
  run_.addUtmpLogin({":0", "root", ":0", login.pid()});
  const auto list = enumerate();
  ASSERT_EQ(1u, list.size());
  const auto entries = displayEntries(list[0].id);
  EXPECT_TRUE(std::find(entries.begin(), entries.end(), "XAUTHORITY=/var/run/gdm/auth-for-root/database") !=
              entries.end());
  // DISPLAY must appear exactly once, although both the utmp host and the process supply ":0".
  EXPECT_EQ(1, std::count(entries.begin(), entries.end(), "DISPLAY=:0"));
}

TEST(SessionVariables, TakesTheFirstOfEachNameWithinBounds) {
  // With a value of exactly PATH_MAX bytes, the entry is kept; with one byte more, it is dropped,
  // yet later entries are still read.
  const std::string longest(PATH_MAX, 'a');
  struct Row {
    const char* why;
    std::string block;
    std::vector<std::string> expected;
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded zero bytes inside each std::string. The expected order is
  // always DISPLAY, XAUTHORITY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, whatever the block's order.
  const std::vector<Row> rows = {
      {"the four, in their fixed order, nothing else",
       "PATH=/bin\0XDG_RUNTIME_DIR=/run/user/7\0DISPLAY=:0\0XAUTHORITY=/x\0WAYLAND_DISPLAY=wayland-0\0"s,
       {"DISPLAY=:0", "XAUTHORITY=/x", "WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/7"}},
      {"the first entry of a name decides", "DISPLAY=:1\0DISPLAY=:2\0"s, {"DISPLAY=:1"}},
      {"an empty first entry hides a later one", "DISPLAY=\0DISPLAY=:2\0"s, {}},
      {"a longer or shorter name is another variable", "DISPLAYS=:1\0XDISPLAY=:2\0XAUTH=/x\0"s, {}},
      {"a name without its '='", "DISPLAY\0XAUTHORITY:/x\0"s, {}},
      {"an entry cut before its zero", "XAUTHORITY=/a\0DISPLAY=:1"s, {"XAUTHORITY=/a"}},
      {"a value of PATH_MAX bytes", "XAUTHORITY=" + longest + "\0"s, {"XAUTHORITY=" + longest}},
      {"a value longer than PATH_MAX", "XAUTHORITY=" + longest + "a\0DISPLAY=:4\0"s, {"DISPLAY=:4"}},
      {"zero bytes only", "\0\0\0"s, {}},
      {"nothing", "", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(r.expected, platform::sessions::sessionVariables(r.block));
  }
}
