/*
 * Tests starting processes as a session's user: the fixture writes a one-line sessions file for
 * the test session backend, enumerates that single session and takes its user token, which
 * TearDown closes. Tests build environment blocks from the token and start programs through
 * CreateProcessAsUserA via start, then check the child's environment, working folder, standard
 * streams and session, the refusals of unserved options and bad paths, and what GetModuleFileNameA
 * reports.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_start.h"
#include "platform/wtsapi32.h"
#include "support/pkcs11_fixture.h"
#include "support/test_support.h"

namespace {

// getpwuid returns shared static storage, so callers read its fields at once.
const passwd* me() { return getpwuid(geteuid()); }

// A session of the current user in the test backend, and its token.
class UserSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Selects the test session backend; it is set before the sessions are enumerated.
    setenv("VELMO_SESSION_BACKEND", "test", 1);
    // One active session of the current user carrying DISPLAY=:7, which the tests expect to find
    // in the user's environment.
    testing_support::writeFile(root_ / "sessions", std::string("c1 active ") + me()->pw_name + " DISPLAY=:7\n");
    WTS_SESSION_INFOA* list = nullptr;
    DWORD count = 0;
    // Exactly one session must come back, the one just written.
    ASSERT_TRUE(WTSEnumerateSessionsA(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count));
    ASSERT_EQ(1u, count);
    const DWORD id = list[0].SessionId;
    WTSFreeMemory(list);
    // On failure token_ stays null, so TearDown skips the close.
    ASSERT_TRUE(WTSQueryUserToken(id, &token_)) << GetLastError();
  }
  void TearDown() override {
    if (token_ != nullptr) EXPECT_TRUE(CloseHandle(token_));
  }

  // Reads the block as NUL-terminated strings ending at an empty one; a null block yields an empty
  // list.
  std::vector<std::string> environmentBlock() {
    void* block = nullptr;
    EXPECT_TRUE(CreateEnvironmentBlock(&block, token_, TRUE));
    std::vector<std::string> entries;
    for (const char* at = static_cast<const char*>(block); at != nullptr && *at != '\0'; at += std::strlen(at) + 1)
      entries.emplace_back(at);
    EXPECT_TRUE(DestroyEnvironmentBlock(block));
    return entries;
  }

  // Starts program with the token; the pid, or 0 with the last error.
  pid_t start(const char* program, const char* commandLine, const char* folder, void* environment = nullptr) {
    // cb must be the structure's size; RefusesOptionsItDoesNotServe shows another value is
    // refused.
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The command line is copied into a writable string since the call takes a mutable char
    // pointer; a null line stays null.
    std::string line = commandLine != nullptr ? commandLine : "";
    if (!CreateProcessAsUserA(token_, program, commandLine != nullptr ? line.data() : nullptr, nullptr, nullptr,
                              FALSE, CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS, environment, folder, &startup,
                              &info))
      return 0;
    // Both handles are closed at once; callers wait on the returned pid with waitpid.
    EXPECT_TRUE(CloseHandle(info.hThread));
    EXPECT_TRUE(CloseHandle(info.hProcess));
    return static_cast<pid_t>(info.dwProcessId);
  }

  testing_support::PlatformRoot root_;
  HANDLE token_ = nullptr;
};

// With a whole "NAME=value" as prefix this counts copies of one exact entry.
int countOf(const std::vector<std::string>& env, const std::string& prefix) {
  int n = 0;
  for (const auto& e : env) n += e.starts_with(prefix) ? 1 : 0;
  return n;
}

// -1 when the wait fails or the child ended by a signal rather than an exit.
int exitStatusOf(pid_t pid) {
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(UserSession, EnvironmentIsTheUsersWithoutTheServicesOwn) {
  // These variables are set in this process for the test's scope: the service's notify socket and
  // invocation id must not reach the user's block, HOME must become the user's passwd home, and an
  // ordinary variable is inherited.
  const testing_support::ScopedEnv notifySocket("NOTIFY_SOCKET", "/run/systemd/notify");
  const testing_support::ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef");
  const testing_support::ScopedEnv home("HOME", "/not/the/users/home");
  const testing_support::ScopedEnv kept("VELMO_KEPT_VARIABLE", "kept");
  const auto env = environmentBlock();
  EXPECT_EQ(0, countOf(env, "NOTIFY_SOCKET="));
  EXPECT_EQ(0, countOf(env, "INVOCATION_ID="));
  EXPECT_EQ(1, countOf(env, "HOME="));
  for (const auto& e : env)
    if (e.starts_with("HOME=")) EXPECT_EQ(std::string("HOME=") + me()->pw_dir, e);
  EXPECT_EQ(1, countOf(env, std::string("USER=") + me()->pw_name));
  EXPECT_EQ(1, countOf(env, "DISPLAY=:7"));
  EXPECT_EQ(1, countOf(env, "VELMO_KEPT_VARIABLE=kept"));
}

TEST_F(UserSession, StartsInItsFolderDetachedWithQuietStandardStreams) {
  testing_support::TempDir dir;
  const auto script = dir / "probe.sh";
  // The script records its folder, the targets of descriptors 0 to 2, field 6 of its stat line
  // (its session id), then its pid, first argument and DISPLAY.
  testing_support::writeFile(script,
                             "#!/bin/sh\n"
                             "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                             "pwd > probe.out\n"
                             "echo \"$streams\" >> probe.out\n"
                             "cut -d' ' -f6 /proc/$$/stat >> probe.out\n"
                             "echo $$ \"$1\" \"$DISPLAY\" >> probe.out\n");
  // Without the execute bit the start fails with ERROR_ACCESS_DENIED, as a later test shows.
  chmod(script.c_str(), 0755);
  void* block = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&block, token_, TRUE));
  // The command line's first word is argv[0], so first-argument arrives as $1.
  const pid_t pid = start(script.c_str(), "probe.sh first-argument", dir.path().c_str(), block);
  EXPECT_TRUE(DestroyEnvironmentBlock(block));
  ASSERT_NE(0, pid) << GetLastError();
  EXPECT_EQ(0, exitStatusOf(pid));
  const std::string p = std::to_string(pid);
  // Expected: the folder in canonical form, /dev/null for all three streams, a session id equal to
  // the pid (the child leads its own session), then the pid, the argument and the session's
  // DISPLAY.
  EXPECT_EQ(std::filesystem::canonical(dir.path()).string() + "\n/dev/null\n/dev/null\n/dev/null\n" + p + "\n" + p +
                " first-argument :7\n",
            testing_support::readFile(dir / "probe.out"));
}

// The stand-in never looks for a program: a bare or relative name starts nothing even where
// the search path would find one.
TEST_F(UserSession, RefusesWhatIsNotAnAbsoluteProgram) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "plain.txt", "not a program");
  const std::string plain = (dir / "plain.txt").string();
  const std::string missing = (dir / "missing").string();
  struct Row {
    const char* why;
    const char* program;
    DWORD error;
  };
  // Each row would run sh if the program were looked up from the command line or the search path.
  const Row rows[] = {
      {"no application name", nullptr, ERROR_PATH_NOT_FOUND},
      {"a bare name on the search path", "sh", ERROR_PATH_NOT_FOUND},
      {"a relative path", "./sh", ERROR_PATH_NOT_FOUND},
      {"no such file", missing.c_str(), ERROR_FILE_NOT_FOUND},
      {"not executable", plain.c_str(), ERROR_ACCESS_DENIED},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.why);
    SetLastError(0);
    // start returns 0 on failure and leaves the error from the call.
    EXPECT_EQ(0, start(r.program, "sh -c true", "/"));
    EXPECT_EQ(r.error, GetLastError());
  }
}

TEST_F(UserSession, RefusesOptionsItDoesNotServe) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  char line[] = "true";
  // Any non-null process attributes pointer is refused as unserved.
  auto* attributes = reinterpret_cast<SECURITY_ATTRIBUTES*>(&startup);
  EXPECT_FALSE(CreateProcessAsUserA(token_, "/bin/true", line, attributes, nullptr, FALSE, 0, nullptr, nullptr,
                                    &startup, &info));
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, GetLastError());
  // Inheriting handles is refused.
  EXPECT_FALSE(CreateProcessAsUserA(token_, "/bin/true", line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                    &info));
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, GetLastError());
  EXPECT_FALSE(CreateProcessAsUserA(token_, "/bin/true", line, nullptr, nullptr, FALSE, 0x8 /* detached */, nullptr,
                                    nullptr, &startup, &info));
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, GetLastError());
  // A cb other than the structure's size gives ERROR_INVALID_PARAMETER.
  startup.cb = 68;
  EXPECT_FALSE(CreateProcessAsUserA(token_, "/bin/true", line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &info));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  startup.cb = sizeof startup;
  // The address of an int is no handle the platform issued.
  int notAToken = 0;
  EXPECT_FALSE(CreateProcessAsUserA(&notAToken, "/bin/true", line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                    &startup, &info));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  // The block starts non-null to show that the failing call clears it.
  void* block = reinterpret_cast<void*>(1);
  EXPECT_FALSE(CreateEnvironmentBlock(&block, &notAToken, TRUE));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_EQ(nullptr, block);
}

TEST(ModuleFileName, IsThisProgramsAbsolutePath) {
  char path[4096];
  // A null module means this program itself.
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").string(), std::string(path, n));

  // A too-small buffer makes the call return its size, set ERROR_INSUFFICIENT_BUFFER and keep the
  // first 7 characters with a terminator.
  char small[8];
  EXPECT_EQ(sizeof small, GetModuleFileNameA(nullptr, small, sizeof small));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(std::string(path, 7), small);

  // Any module handle other than null is refused.
  int module = 0;
  EXPECT_EQ(0u, GetModuleFileNameA(&module, path, sizeof path));
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, GetLastError());
}
