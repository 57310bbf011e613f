/*
 * Tests the Toolhelp-style process snapshot against real Linux processes: forked children run a
 * renamed copy of sleep, and each test walks a fresh snapshot and checks the entry for that child
 * or for the test process itself. snapshotProcesses drives the First/Next walk and checks the
 * handle's lifecycle, and findPid picks out one pid. waitForExec polls /proc until the child's
 * exec has taken effect, so a snapshot never catches the forked copy of the test binary. Each test
 * kills and reaps its child at the end.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/tlhelp32.h"
#include "support/test_support.h"

namespace {

// One snapshot entry, cut down to the two fields the tests compare.
struct Listed {
  DWORD pid;
  std::string name;
};

// Walks with Process32First and then Process32Next until one returns false; a normal end must
// leave ERROR_NO_MORE_FILES, so a walk that stops on any other error fails the test.
std::vector<Listed> snapshotProcesses() {
  std::vector<Listed> out;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_NE(INVALID_HANDLE_VALUE, snapshot);
  PROCESSENTRY32 entry{};
  // dwSize must be the whole structure's size; RefusesWhatItDoesNotServe shows that one byte less
  // gives ERROR_BAD_LENGTH.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    out.push_back({entry.th32ProcessID, entry.szExeFile});
  EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
  EXPECT_TRUE(CloseHandle(snapshot));
  return out;
}

// Returns a pointer into list, valid only while list lives, or null when pid is absent.
const Listed* findPid(const std::vector<Listed>& list, pid_t pid) {
  for (const auto& p : list)
    if (p.pid == static_cast<DWORD>(pid)) return &p;
  return nullptr;
}

// True once the process runs program (its exec is done), within a minute.
bool waitForExec(pid_t pid, const std::filesystem::path& program) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The exe link points at the running image, so it equals program only after execl has replaced
  // the forked test binary.
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  for (;;) {
    std::error_code ec;
    // While the link cannot be read, ec takes the error and an empty path comes back, which never
    // equals program, so the loop retries.
    if (std::filesystem::read_symlink(exe, ec) == program) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A copy of sleep under a long name, started with a different argv[0]; -1 unless it runs.
pid_t startRenamedSleep(const std::filesystem::path& program) {
  // copy_file throws when program already exists, so each call needs a fresh path.
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t pid = fork();
  if (pid == 0) {
    // argv[0] is set to a decoy so a snapshot that took names from argv[0] would show it;
    // _exit(127) ends a failed child without running the parent's test teardown.
    execl(program.c_str(), "decoy_argv0", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  // A failed fork returns -1 as is; both failures are caught by the caller's ASSERT_GT.
  if (pid > 0 && !waitForExec(pid, program)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace

// The image name is the executable's whole base name: neither comm (cut to 15 characters)
// nor argv[0], which the process chooses.
TEST(ProcessSnapshot, NamesAProcessByItsExecutable) {
  testing_support::TempDir dir;
  // This name is longer than the 15 characters comm keeps, so only the full executable name
  // matches.
  const pid_t pid = startRenamedSleep(dir / "velmo_snapshot_probe_with_a_long_name");
  ASSERT_GT(pid, 0);
  const auto list = snapshotProcesses();
  const Listed* child = findPid(list, pid);
  ASSERT_NE(nullptr, child);
  EXPECT_EQ("velmo_snapshot_probe_with_a_long_name", child->name);
  // No entry may carry the argv[0] the child chose for itself.
  for (const auto& p : list) EXPECT_NE("decoy_argv0", p.name);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A program replaced on disk (an update) keeps its image name while it runs.
TEST(ProcessSnapshot, KeepsTheNameOfARemovedExecutable) {
  testing_support::TempDir dir;
  const pid_t pid = startRenamedSleep(dir / "velmo_snapshot_removed");
  ASSERT_GT(pid, 0);
  // Linux then adds " (deleted)" to the child's exe link; the expected name below has no such
  // suffix.
  std::filesystem::remove(dir / "velmo_snapshot_removed");
  const auto list = snapshotProcesses();
  const Listed* child = findPid(list, pid);
  ASSERT_NE(nullptr, child);
  EXPECT_EQ("velmo_snapshot_removed", child->name);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ProcessSnapshot, ListsItselfButNotAZombie) {
  const pid_t zombie = fork();
  // The child ends at once.
  if (zombie == 0) _exit(0);
  // Until the child has ended; it stays unreaped, a zombie.
  siginfo_t ended{};
  // WNOWAIT returns once the child has exited but leaves it unreaped, so it is a zombie during the
  // snapshot; it is reaped at the test's end.
  ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT));
  const auto list = snapshotProcesses();
  const Listed* self = findPid(list, getpid());
  ASSERT_NE(nullptr, self);
  // The test binary's own image name.
  EXPECT_EQ("test_platform", self->name);
  EXPECT_EQ(nullptr, findPid(list, zombie));
  waitpid(zombie, nullptr, 0);
}

TEST(ProcessSnapshot, RefusesWhatItDoesNotServe) {
  SetLastError(0);
  // A module snapshot is refused with ERROR_CALL_NOT_IMPLEMENTED.
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateToolhelp32Snapshot(0x8 /* modules */, 0));
  EXPECT_EQ(ERROR_CALL_NOT_IMPLEMENTED, GetLastError());
  // A nonzero process id is refused as well; its error code is not checked.
  EXPECT_EQ(INVALID_HANDLE_VALUE, CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 1));

  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 entry{};
  // One byte short of the structure.
  entry.dwSize = sizeof entry - 1;
  EXPECT_FALSE(Process32First(snapshot, &entry));
  EXPECT_EQ(ERROR_BAD_LENGTH, GetLastError());
  EXPECT_TRUE(CloseHandle(snapshot));

  entry.dwSize = sizeof entry;
  // Once closed, the handle value is invalid for walking and for a second close.
  EXPECT_FALSE(Process32First(snapshot, &entry));  // closed
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(CloseHandle(snapshot));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  // Neither INVALID_HANDLE_VALUE nor null can be closed.
  EXPECT_FALSE(CloseHandle(nullptr));
}
