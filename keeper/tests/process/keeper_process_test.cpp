#include <grp.h>
#include <pwd.h>

#include <iterator>

#include "keeper/keeper.h"
#include "keeper_process.h"

using namespace keeper_process;

namespace {

// A sanitizer build takes a moment to start or end, longer on a busy machine.
constexpr auto kStartTime = 30s;
// The keeper program's pass period. The waits below that use it watch the real program's
// own pace (a pass leaves no trace when it starts nothing), so they take real time.
constexpr auto kPeriod = std::chrono::milliseconds(keeper::kMonitorPeriodMs);

}  // namespace

TEST(KeeperProcess, RestartsAKilledServerWithinAPeriodAndLeavesNoZombie) {
  Installation inst;
  inst.sessions("c1 active " + currentUser() + "\n");
  KeeperRun run(inst);
  const pid_t keeper = waitForOne(inst.keeper(), kStartTime);
  ASSERT_NE(0, keeper);
  pid_t server = waitForOne(inst.server(), kStartTime);
  ASSERT_NE(0, server);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Killed once it is up, not while its sanitizer runtime still starts.
    ASSERT_TRUE(waitUntil([&] { return inst.serverStarts().size() == static_cast<size_t>(round); }, kStartTime));
    ASSERT_EQ(0, kill(server, SIGKILL));
    const auto killed = std::chrono::steady_clock::now();
    pid_t next = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto pids = running(inst.server());
          next = pids.size() == 1 && pids[0] != server ? pids[0] : 0;
          return next != 0;
        },
        3500ms));
    ASSERT_NE(0, next) << "no new server "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed)
                              .count()
                       << " ms after the kill";
    EXPECT_TRUE(zombieChildrenOf(keeper).empty());
    server = next;
  }
  EXPECT_TRUE(waitUntil([&] { return inst.serverStarts().size() == 4; }, kStartTime));
}

// A server that could not start ends with status 1: the keeper takes it as any other end,
// collects it and starts another on its next pass, without end.
TEST(KeeperProcess, AServerWhoseStartFailsIsStartedAgainOnEveryPass) {
  Installation inst;
  testing_support::writeFile(inst.bin() / "start-fails", "");
  inst.sessions("c1 active " + currentUser() + "\n");
  KeeperRun run(inst);
  const pid_t keeper = waitForOne(inst.keeper(), kStartTime);
  ASSERT_NE(0, keeper);
  ASSERT_TRUE(waitUntil([&] { return inst.serverStarts().size() >= 3; }, kStartTime + 3 * kPeriod))
      << testing_support::readFile(inst.bin() / "starts");
  for (const auto& line : inst.serverStarts()) EXPECT_TRUE(line.ends_with(" held")) << line;
  // Each pass collects the servers that ended before it: at most the last one waits.
  EXPECT_LE(zombieChildrenOf(keeper).size(), 1u);
  EXPECT_EQ(std::vector<pid_t>{keeper}, running(inst.keeper()));
}

// The keeper compares image names case-sensitively: a process of the name in capitals does
// not count, so it starts the server on every pass, and each start ends on the lock that the
// other process holds.
TEST(KeeperProcess, ANameDifferingInCaseMakesItStartTheServerOnEveryPass) {
  Installation inst;
  const fs::path capitals = inst.bin() / "VELMO_LOCAL_SIGN_SERVER_HXPR";
  inst.addStub(capitals);
  inst.sessions("c1 active " + currentUser() + "\n");
  KeeperRun run(inst, {}, capitals);
  ASSERT_NE(0, waitForOne(inst.keeper(), kStartTime));
  // Three or four passes: one start each, none between them.
  std::this_thread::sleep_for(3 * kPeriod + 1s);
  const auto starts = inst.serverStarts();
  EXPECT_GE(starts.size(), 3u);
  EXPECT_LE(starts.size(), 4u);
  for (const auto& line : starts) EXPECT_TRUE(line.ends_with(" refused")) << line;
  // The last start may still be on its way out.
  EXPECT_TRUE(waitUntil([&] { return running(inst.server()).empty(); }, kStartTime));
  EXPECT_EQ(1u, running(capitals).size());
}

TEST(KeeperProcess, SigtermEndsTheKeeperWithZeroAndLeavesTheServerRunning) {
  Installation inst;
  inst.sessions("c1 active " + currentUser() + "\n");
  KeeperRun run(inst);
  const pid_t keeper = waitForOne(inst.keeper(), kStartTime);
  ASSERT_NE(0, keeper);
  const pid_t server = waitForOne(inst.server(), kStartTime);
  ASSERT_NE(0, server);
  ASSERT_EQ(0, kill(keeper, SIGTERM));
  ASSERT_TRUE(waitUntil([&] { return run.exitStatus().ends_with("\n"); }, kStartTime)) << "the keeper did not end";
  EXPECT_EQ("0\n", run.exitStatus());
  // A server taken down with the keeper (its signal at the parent's death, its process
  // group) goes at once; nothing of the keeper is left to end it later.
  std::this_thread::sleep_for(500ms);
  const auto servers = running(inst.server());
  ASSERT_EQ(1u, servers.size());
  EXPECT_EQ(server, servers[0]);
}

// The unit is Type=notify: systemd counts the keeper started once it says so.
TEST(KeeperProcess, TellsTheServiceManagerWhenItIsReadyAndWhenItStops) {
  Installation inst;
  const testing_support::NotifySocket manager(inst.folder() / "notify");
  ASSERT_TRUE(manager.bound());
  KeeperRun run(inst, {manager.environment()});
  const pid_t keeper = waitForOne(inst.keeper(), kStartTime);
  ASSERT_NE(0, keeper);
  EXPECT_EQ("READY=1", manager.receive(kStartTime));
  ASSERT_EQ(0, kill(keeper, SIGTERM));
  EXPECT_EQ("STOPPING=1", manager.receive(kStartTime));
  EXPECT_TRUE(waitUntil([&] { return run.exitStatus() == "0\n"; }, kStartTime));
}

TEST(KeeperProcess, StartedFromACommandPromptItEndsAtOnceWithZero) {
  Installation inst;
  inst.sessions("c1 active " + currentUser() + "\n");
  const std::string command = "env -u INVOCATION_ID VELMO_SESSION_BACKEND=test VELMO_PLATFORM_ROOT=" +
                              inst.data().string() + " timeout 5 " + inst.keeper().string();
  const auto started = std::chrono::steady_clock::now();
  const auto r = testing_support::runCommand(command);
  EXPECT_EQ(0, r.exitCode) << r.output;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(inst.serverStarts().empty());
}

TEST(KeeperProcess, NothingStartsWithoutAnActiveSession) {
  Installation inst;
  inst.sessions("c1 online " + currentUser() + "\nc2 closing " + currentUser() + "\n");
  KeeperRun run(inst);
  ASSERT_NE(0, waitForOne(inst.keeper(), kStartTime));
  // The first pass and two more.
  std::this_thread::sleep_for(2 * kPeriod + 500ms);
  EXPECT_TRUE(inst.serverStarts().empty());
  EXPECT_TRUE(running(inst.server()).empty());
  EXPECT_EQ(1u, running(inst.keeper()).size());
}

// With no server beside the keeper, a program of the server's name in the working folder and
// on the search path must not be started in the user's session.
TEST(KeeperProcess, WithoutItsServerItStartsNoOtherProgramOfThatName) {
  Installation inst(/*withServer=*/false);
  const fs::path elsewhere = inst.folder() / "path";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::all | fs::perms::sticky_bit);
  inst.addStub(elsewhere / kServerName);
  inst.sessions("c1 active " + currentUser() + "\n");
  KeeperRun run(inst, {"PATH=" + elsewhere.string() + ":" + std::getenv("PATH")}, {}, elsewhere);
  ASSERT_NE(0, waitForOne(inst.keeper(), kStartTime));
  // The first pass and two more.
  std::this_thread::sleep_for(2 * kPeriod + 500ms);
  EXPECT_TRUE(Installation::starts(elsewhere, kServerName).empty());
  EXPECT_TRUE(running(elsewhere / kServerName).empty());
  EXPECT_EQ(1u, running(inst.keeper()).size());
}

// Any process of the server's name once counted, whoever ran it: another account running a
// program under that name kept the keeper from ever starting the session user's server.
TEST(KeeperProcess, AnotherUsersProcessOfTheServersNameDoesNotCount) {
  ASSERT_EQ(0u, geteuid()) << "run the keeper's tests as root";
  Installation inst;
  const fs::path other = inst.folder() / "other";
  fs::create_directories(other);
  fs::permissions(other, fs::perms::all | fs::perms::sticky_bit);
  inst.addStub(other / kServerName);
  // Started first, as uid 65534; it holds the keeper back until the other's stub holds its lock.
  const fs::path companion = inst.bin() / "companion";
  testing_support::writeFile(companion, "#!/bin/sh\nsetpriv --reuid=65534 --regid=65534 --clear-groups " +
                                            (other / kServerName).string() + " &\nuntil [ -s " +
                                            (other / "holder").string() + " ]; do sleep 0.05; done\necho other > " +
                                            (inst.bin() / "holder").string() + "\nwait\n");
  fs::permissions(companion, fs::perms::owner_all);
  inst.sessions("c1 active " + currentUser() + "\n");
  KeeperRun run(inst, {}, companion);
  ASSERT_NE(0, waitForOne(other / kServerName, kStartTime));
  EXPECT_EQ("Uid:\t65534\t65534\t65534\t65534", statusLine(running(other / kServerName)[0], "Uid"));
  EXPECT_NE(0, waitForOne(inst.server(), kStartTime)) << testing_support::readFile(inst.bin() / "starts");
  for (const pid_t pid : running(other / kServerName)) kill(pid, SIGKILL);
}

namespace {

// A local account made for the test and removed after it.
class TestUser {
 public:
  static constexpr char kName[] = "velmokeepert";
  TestUser() {
    (void)testing_support::runCommand(std::string("userdel ") + kName);
    const auto r = testing_support::runCommand(std::string("useradd -M -d /home/") + kName +
                                               " -s /usr/sbin/nologin " + kName);
    made_ = r.exitCode == 0;
    error_ = r.output;
  }
  ~TestUser() {
    if (made_) (void)testing_support::runCommand(std::string("userdel ") + kName);
  }
  bool made() const { return made_; }
  const std::string& error() const { return error_; }

 private:
  bool made_ = false;
  std::string error_;
};

}  // namespace

TEST(KeeperProcess, AsRootItStartsTheServerAsTheSessionsUser) {
  // The suite runs as root, here and in CI: starting a program as another user needs it.
  ASSERT_EQ(0u, geteuid()) << "run the keeper's tests as root";
  TestUser user;
  ASSERT_TRUE(user.made()) << "no test account can be made: " << user.error();
  const passwd* pw = getpwnam(TestUser::kName);
  ASSERT_NE(nullptr, pw);
  const std::string uid = std::to_string(pw->pw_uid);
  const std::string gid = std::to_string(pw->pw_gid);

  Installation inst;
  inst.sessions(std::string("c1 active ") + TestUser::kName + " DISPLAY=:5\n");
  KeeperRun run(inst, {"NOTIFY_SOCKET=/run/velmo-test-notify", "INVOCATION_ID=0123456789abcdef"});
  const pid_t server = waitForOne(inst.server(), kStartTime);
  ASSERT_NE(0, server) << testing_support::readFile(inst.bin() / "starts");

  EXPECT_EQ("Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid, statusLine(server, "Uid"));
  EXPECT_EQ("Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid, statusLine(server, "Gid"));
  std::istringstream groups(statusLine(server, "Groups").substr(7));
  EXPECT_EQ(std::vector<std::string>{gid},
            std::vector<std::string>(std::istream_iterator<std::string>(groups), std::istream_iterator<std::string>()))
      << "the user's groups, not root's";
  const auto env = procList(server, "environ");
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  auto named = [&](const std::string& name) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
  };
  EXPECT_TRUE(has(std::string("HOME=") + pw->pw_dir));
  EXPECT_TRUE(has(std::string("USER=") + TestUser::kName));
  EXPECT_TRUE(has("DISPLAY=:5"));
  EXPECT_FALSE(named("NOTIFY_SOCKET"));
  EXPECT_FALSE(named("INVOCATION_ID"));
  EXPECT_EQ(inst.bin(), fs::read_symlink("/proc/" + std::to_string(server) + "/cwd"));
  EXPECT_EQ(std::vector<std::string>{kServerName}, procList(server, "cmdline"));
}
