#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/data_folder.h"
#include "platform/wtsapi32.h"
#include "support/test_support.h"

namespace {

std::string currentUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

struct Listed {
  DWORD id;
  std::string name;
  WTS_CONNECTSTATE_CLASS state;
};

std::vector<Listed> enumerate() {
  WTS_SESSION_INFOA* list = nullptr;
  DWORD count = 99;
  std::vector<Listed> out;
  EXPECT_TRUE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) << GetLastError();
  for (DWORD i = 0; i < count; ++i) out.push_back({list[i].SessionId, list[i].pWinStationName, list[i].State});
  WTSFreeMemory(list);
  return out;
}

class TestSessions : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VELMO_SESSION_BACKEND", "test", 1); }
  void writeSessions(const std::string& text) { testing_support::writeFile(root_ / "sessions", text); }
  testing_support::PlatformRoot root_;
};

}  // namespace

TEST_F(TestSessions, ListsInFileOrderWithIdsThatAreNeverZero) {
  writeSessions("c1 online alice\n# a comment line\nc2 active bob DISPLAY=:0\n3 closing carol\n");
  const auto first = enumerate();
  ASSERT_EQ(3u, first.size());
  EXPECT_EQ("c1", first[0].name);
  EXPECT_EQ(WTSConnected, first[0].state);
  EXPECT_EQ("c2", first[1].name);
  EXPECT_EQ(WTSActive, first[1].state);
  EXPECT_EQ(WTSDisconnected, first[2].state);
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
  writeSessions(std::string("two words\n\n \t \n\xff\xfe\0 active\nc1 active alice NOT_A_PAIR\n", 53));
  const auto list = enumerate();
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("c1", list[0].name);
}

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
    EXPECT_FALSE(WTSEnumerateSessionsA(r.server, r.reserved, r.version, &list, &count));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  }
  EXPECT_FALSE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, nullptr, &count));
}

TEST_F(TestSessions, TokenOnlyForAKnownSessionWithAnAccount) {
  const std::string me = currentUser();
  ASSERT_FALSE(me.empty());
  writeSessions("c1 active " + me + "\nc2 active no_such_user_velmo\n");
  const auto list = enumerate();
  ASSERT_EQ(2u, list.size());

  HANDLE token = nullptr;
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
    token = reinterpret_cast<HANDLE>(1);
    EXPECT_FALSE(WTSQueryUserToken(r.id, &token));
    EXPECT_EQ(ERROR_NO_TOKEN, GetLastError());
    EXPECT_EQ(nullptr, token);
  }

  // The session ended after it was listed.
  writeSessions("");
  EXPECT_FALSE(WTSQueryUserToken(list[0].id, &token));
  EXPECT_EQ(ERROR_NO_TOKEN, GetLastError());
}

// The machine's own sources: utmp is read wherever the file is; logind only where it runs.
TEST(SystemSessions, UtmpListsOnlyActiveSessions) {
  setenv("VELMO_SESSION_BACKEND", "utmp", 1);
  for (const auto& s : enumerate()) {
    EXPECT_EQ(WTSActive, s.state);
    EXPECT_TRUE(s.name.starts_with("utmp:")) << s.name;
  }
}

TEST(SystemSessions, LogindWhereItRuns) {
  if (!std::filesystem::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd-logind does not run here";
  setenv("VELMO_SESSION_BACKEND", "logind", 1);
  for (const auto& s : enumerate()) EXPECT_NE(0u, s.id);
}
