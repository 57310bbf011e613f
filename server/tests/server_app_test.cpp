// The program's frame: single instance, tray icon and menu through the scripted tray host,
// the menu's commands, and Exit's hand-over to the listener thread.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "app/server_app.h"
#include "app/server_cleanup.h"
#include "app/server_threads.h"
#include "platform/synch.h"
#include "support/recording_dialog_host.h"
#include "setup/firefox_setup.h"
#include "support/pkcs11_fixture.h"
#include "support/test_support.h"

namespace {

using testing_support::PlatformRoot;
using testing_support::readFile;
using testing_support::writeFile;

// Splits text at each newline with getline, so a last line without a newline is still kept and an
// empty text gives no lines; trace() uses it to compare the JSON-lines trace record by record.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A listener thread that serves until the stop flag is set and then releases its state, as the
// listener's thread functions do.
int idleListener(bool) {
  while (g_stopServer.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The release runs on the listener thread only after it stops serving; the Exit tests count
  // these runs with serverCleanupRuns().
  ServerCleanup();
  return 0;
}

// TrayMenuLanguage gives 1 for the Taiwan and Hong Kong locales, 0 for the other Chinese ones and
// 2 for the rest; that index is the first argument of BuildTrayMenu below.
TEST(TrayMenu, LanguageRule) {
  struct Row {
    LCID lcid;
    int language;
    const char* why;
  } rows[] = {
      {0x0404, 1, "Chinese (Taiwan)"},   {0x0C04, 1, "Chinese (Hong Kong)"}, {0x0804, 0, "Chinese (PRC)"},
      {0x1004, 0, "Chinese (Singapore)"}, {0x1404, 0, "Chinese (Macao)"},     {0x0409, 2, "English"},
      {0x0411, 2, "Japanese"},
  };
  // The row's note names the locale whose mapping failed.
  for (const Row& row : rows) EXPECT_EQ(row.language, TrayMenuLanguage(row.lcid)) << row.why;
}

TEST(TrayMenu, TextsAndGreying) {
  // The arguments are the language index, whether a valid credential is there and the Firefox
  // state; items come in the order exit, configure, repair.
  const platform::MenuModel tw = BuildTrayMenu(1, true, FIREFOX_PREF_MISSING);
  ASSERT_EQ(3u, tw.items.size());
  EXPECT_EQ("退出", tw.items[0].text);
  EXPECT_EQ("配置", tw.items[1].text);
  EXPECT_EQ("FireFox修復", tw.items[2].text);
  // Language 0 differs from 1 only in how the repair item is written, as checked here.
  EXPECT_EQ("FireFox修复", BuildTrayMenu(0, true, 0).items[2].text);
  const platform::MenuModel en = BuildTrayMenu(2, true, 0);
  EXPECT_EQ("exit", en.items[0].text);
  EXPECT_EQ("configure", en.items[1].text);
  EXPECT_EQ("FireFoxRepair", en.items[2].text);
  EXPECT_EQ(ID_TRAY_EXIT, en.items[0].id);
  EXPECT_EQ(ID_TRAY_CONFIGURE, en.items[1].id);
  EXPECT_EQ(ID_TRAY_FIREFOX_REPAIR, en.items[2].id);

  // Exit is always enabled and default; configure follows the credential; repair is enabled only
  // with a valid credential and FIREFOX_PREF_MISSING, so a missing Firefox and a complete one both
  // grey it.
  struct Row {
    bool valid;
    int firefox;
    bool configure, repair;
    const char* why;
  } rows[] = {
      {false, FIREFOX_PREF_MISSING, false, false, "no valid credential greys both"},
      {true, FIREFOX_PREF_MISSING, true, true, "a profile lacks the setting"},
      {true, FIREFOX_OK, true, false, "every profile holds it"},
      {true, FIREFOX_NOT_FOUND, true, false, "no Firefox"},
  };
  for (const Row& row : rows) {
    const platform::MenuModel menu = BuildTrayMenu(2, row.valid, row.firefox);
    EXPECT_TRUE(menu.items[0].enabled && menu.items[0].isDefault) << row.why;
    EXPECT_EQ(row.configure, menu.items[1].enabled) << row.why;
    EXPECT_EQ(row.repair, menu.items[2].enabled) << row.why;
  }
}

// A named mutex stays known by its name while the process that made it lives, even after
// ReleaseMutex, since its handle is never closed.
TEST(NamedMutex, SecondHolderSeesTheNameUntilTheFirstProcessEnds) {
  PlatformRoot root;
  HANDLE first = CreateMutexW(nullptr, TRUE, u"velmo_test_mutex");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  EXPECT_TRUE(ReleaseMutex(first));
  // The first handle is still open, so creating the same name again in this process reports
  // ERROR_ALREADY_EXISTS.
  EXPECT_NE(nullptr, CreateMutexW(nullptr, TRUE, u"velmo_test_mutex"));
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError()) << "same process";
  EXPECT_NE(nullptr, CreateMutexW(nullptr, TRUE, u"velmo_other_mutex"));
  EXPECT_EQ(ERROR_SUCCESS, GetLastError()) << "another name";

  // Forks a child that creates velmo_test_mutex2 and exits with 1 when the name already exists,
  // else 0; the parent waits and returns that status.
  const auto childSees = [] {
    const pid_t pid = fork();
    if (pid == 0) {
      CreateMutexW(nullptr, TRUE, u"velmo_test_mutex2");
      // _exit leaves the child without running the parent's exit handlers or test teardown.
      _exit(GetLastError() == ERROR_ALREADY_EXISTS ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(0, childSees()) << "nobody holds the name";
  // The first child never released its mutex, yet the second sees no name: the lock ended with
  // that process.
  EXPECT_EQ(0, childSees()) << "the lock ended with the child";
  // Now this process holds the name, so the third child reports 1.
  ASSERT_NE(nullptr, CreateMutexW(nullptr, TRUE, u"velmo_test_mutex2"));
  EXPECT_EQ(1, childSees()) << "this process holds it";

  // A null name is refused with ERROR_INVALID_PARAMETER, and releasing a handle value no create
  // returned fails.
  EXPECT_EQ(nullptr, CreateMutexW(nullptr, TRUE, nullptr));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  EXPECT_FALSE(ReleaseMutex(reinterpret_cast<HANDLE>(uintptr_t{8})));
}

// Each test gets its own platform root with AppData and the dialog trace pointed into it, a
// recording dialog host, and no tray script until script() sets one.
class ScriptedTray : public ::testing::Test {
 protected:
  void SetUp() override {
    dialogs_ = new RecordingDialogHost;
    // The scope owns the host through the unique_ptr; dialogs_ is a plain pointer to it, valid
    // while dialogScope_ holds it.
    dialogScope_.emplace(std::unique_ptr<platform::DialogHost>(dialogs_));
  }
  // An Exit sets the process's stop flag and the tray host was chosen from this test's
  // script: the next test starts as a fresh process would.
  void TearDown() override {
    g_stopServer.store(0);
    platform::setTrayHost(nullptr);
  }
  // Each script line is a user action the tray host replays, as "rclick" followed by "choose
  // 32775"; an empty script replays none.
  void script(const std::string& text) {
    writeFile(root_ / "tray.txt", text);
    trayScript_.set((root_ / "tray.txt").string());
    platform::setTrayHost(nullptr);  // chosen anew from the environment
  }
  // The trace file is the one VELMO_DIALOG_TRACE names, one JSON record per line.
  std::vector<std::string> trace() { return lines(readFile(root_ / "trace.jsonl")); }

  PlatformRoot root_;
  testing_support::ScopedEnv trace_{"VELMO_DIALOG_TRACE", (root_ / "trace.jsonl").string()};
  testing_support::ScopedEnv appData_{"AppData", root_.path().string()};
  testing_support::ScopedEnv trayScript_{"VELMO_TRAY_SCRIPT", std::nullopt};
  RecordingDialogHost* dialogs_ = nullptr;
  std::optional<DialogHostScope> dialogScope_;
};

// The first instance takes the single-instance name and adds its icon; the second finds the name
// taken, fails InitInstance, adds no icon and ExitInstance gives 0.
TEST_F(ScriptedTray, SecondInstanceEndsWithoutIcon) {
  script("");
  Cptq_acx_svr_v3App first(idleListener);
  ASSERT_TRUE(first.InitInstance());
  Cptq_acx_svr_v3App second(idleListener);
  EXPECT_FALSE(second.InitInstance());
  EXPECT_EQ(0, second.ExitInstance());
  EXPECT_EQ(std::vector<std::string>{R"({"tray":"add","icon":130})"}, trace()) << "no credential: HTTP icon";
  // Exit before Run sets the stop flag, so idleListener leaves its loop, releases, and Run can
  // end.
  first.mainWindow()->OnExit();
  first.Run();
  first.ExitInstance();
  EXPECT_EQ(R"({"tray":"remove","icon":130})", trace().back());
  EXPECT_TRUE(dialogs_->messageBoxes.empty()) << "a second start shows no message";
}

// The install makes a valid credential, and a profile whose prefs.js lacks the setting leaves
// repair enabled at first.
TEST_F(ScriptedTray, RightClickMenuAndItsCommands) {
  testing_support::runOk(std::string(VELMO_SERVER_INSTALL));
  const auto profiles = root_.path() / "Mozilla" / "Firefox" / "Profiles";
  std::filesystem::create_directories(profiles / "p");
  writeFile(profiles / "p" / "prefs.js", "// prefs\n");
  // In order: a left click opens no menu; repair is chosen and succeeds; repair is chosen again on
  // a greyed item and ignored; the menu is dismissed (choice 0); Configure opens its dialog; Exit
  // ends the run.
  script("lclick\nrclick\nchoose 32775\nrclick\nchoose 32775\nrclick\ndismiss\nrclick\nchoose 32774\nrclick\nchoose 32772\n");
  Cptq_acx_svr_v3App app(idleListener);
  ASSERT_TRUE(app.InitInstance());
  app.Run();
  EXPECT_EQ(0, app.ExitInstance());

  const std::string enabledRepair =
      R"({"trayMenu":[{"id":32772,"text":"exit","enabled":true,"default":true},)"
      R"({"id":32774,"text":"configure","enabled":true,"default":false},)"
      R"({"id":32775,"text":"FireFoxRepair","enabled":true,"default":false}]})";
  std::string greyedRepair = enabledRepair;
  // rfind finds the last enabled non-default item, 32775's, and its four letters "true" become
  // "false", giving the menu with repair greyed.
  greyedRepair.replace(greyedRepair.rfind("true,\"default\":false"), 4, "false");
  const std::vector<std::string> expected = {
      R"({"tray":"add","icon":128})",
      enabledRepair, R"({"trayChoose":32775})",      // a left click opened nothing
      greyedRepair, R"({"trayIgnored":32775})",      // repaired: greyed now
      greyedRepair, R"({"trayChoose":0})",
      greyedRepair, R"({"trayChoose":32774})",
      greyedRepair, R"({"trayChoose":32772})",
      R"({"tray":"remove","icon":128})",
  };
  EXPECT_EQ(expected, trace());
  // Only the first repair shows a message; the ignored choice and the dismissal show none.
  ASSERT_EQ(1u, dialogs_->messageBoxes.size());
  EXPECT_EQ("Operate Successfully", dialogs_->messageBoxes[0].text);
  EXPECT_EQ("INFO", dialogs_->messageBoxes[0].caption);
  ASSERT_FALSE(dialogs_->views.empty()) << "Configure showed the dialog";
  EXPECT_EQ("CConfigDlg", dialogs_->views[0].name);
  EXPECT_EQ("RepairCertificateChain", dialogs_->views[0].find(1005)->text) << "root not yet in the store";
  EXPECT_EQ("SystemConfigure is good,no optimization", dialogs_->views[0].find(1006)->text);
  // The release ran once, from idleListener after Exit.
  EXPECT_EQ(1, serverCleanupRuns());
}

TEST_F(ScriptedTray, ExitLeavesTheReleaseToTheListenerThread) {
  script("");
  std::promise<void> requestDone;
  std::shared_future<void> done = requestDone.get_future().share();
  std::atomic<bool> serving{false};
  // A listener thread inside a request when Exit comes: the state it uses must stay until it is done.
  Cptq_acx_svr_v3App app([&](bool) {
    serving.store(true);
    done.wait();
    ServerCleanup();
    return 0;
  });
  ASSERT_TRUE(app.InitInstance());
  while (!serving.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Waiting for serving first makes Exit land while the listener is inside its request.
  app.mainWindow()->OnExit();
  EXPECT_EQ(1, g_stopServer.load());
  EXPECT_GE(dialogs_->cancels, 1) << "Exit cancels an open dialog";
  EXPECT_EQ(0, serverCleanupRuns()) << "nothing released under the running request";
  // Lets the listener release and return, after which Run can end.
  requestDone.set_value();
  app.Run();
  app.ExitInstance();
  EXPECT_EQ(1, serverCleanupRuns());
  // The release happens once only; FinalRelease re-arms it with ServerCleanupArm before releasing
  // again.
  EXPECT_EQ(0, ServerCleanup()) << "a second release does nothing";
  EXPECT_EQ(1, serverCleanupRuns());
}

// A listener that could not start ends the tray loop by itself; its status is the program's,
// where it used to be 0 as after Exit.
TEST_F(ScriptedTray, AListenerThatCouldNotStartEndsTheProgramWithItsStatus) {
  // The listener releases and returns at once with a failure status; nothing in the script or Exit
  // ends the loop.
  script("");
  Cptq_acx_svr_v3App app([](bool) {
    ServerCleanup();
    return kStartFailedExitCode;
  });
  ASSERT_TRUE(app.InitInstance());
  app.Run();
  // A nonzero code keeps this check apart from the 0 an Exit gives.
  EXPECT_NE(0, kStartFailedExitCode);
  EXPECT_EQ(kStartFailedExitCode, app.ExitInstance());
  EXPECT_EQ(R"({"tray":"remove","icon":130})", trace().back());
}

// The window is built without InitInstance, so only the repair handler and its messages are
// exercised.
TEST_F(ScriptedTray, FirefoxRepairThatCannotWriteShowsForbidden) {
  script("");
  const auto profiles = root_.path() / "Mozilla" / "Firefox" / "Profiles";
  // A prefs.js that cannot be opened for appending (a folder refuses it even to root).
  std::filesystem::create_directories(profiles / "p" / "prefs.js");
  Cptq_acx_svr_v3Dlg window(idleListener);
  window.OnFirefoxRepair();
  // With no profiles left there is nothing to append to, and the second repair reports success.
  std::filesystem::remove_all(profiles);
  window.OnFirefoxRepair();
  ASSERT_EQ(2u, dialogs_->messageBoxes.size());
  EXPECT_EQ("FORBIDDEN", dialogs_->messageBoxes[0].text);
  EXPECT_EQ("WARNING", dialogs_->messageBoxes[0].caption);
  EXPECT_EQ("Operate Successfully", dialogs_->messageBoxes[1].text) << "nothing to repair counts as done";
  EXPECT_EQ("INFO", dialogs_->messageBoxes[1].caption);
}

// Opening the TLS credential loads OpenSSL's legacy provider for old PKCS#12 ciphers; the
// final release left it loaded, which an optimised sanitizer build reports as a leak at every
// stop (exit status 1).
TEST(FinalRelease, UnloadsTheLegacyProviderTheCredentialLoaded) {
  PlatformRoot root;
  testing_support::runOk(std::string(VELMO_SERVER_INSTALL));
  // Loading the credential is what loads the legacy provider checked next.
  ASSERT_EQ(1, IsServerCertValid());
  ASSERT_EQ(1, OSSL_PROVIDER_available(nullptr, "legacy"));
  ServerCleanupArm();  // as the listener thread's start arms it; an earlier case may have spent it
  ServerCleanup();
  EXPECT_EQ(0, OSSL_PROVIDER_available(nullptr, "legacy"));
  // Armed again with nothing loaded, the release finds nothing to unload.
  ServerCleanupArm();
  EXPECT_EQ(0, ServerCleanup()) << "a second release finds nothing loaded";
  EXPECT_EQ(0, OSSL_PROVIDER_available(nullptr, "legacy"));
}

TEST(StartFailure, ShownAsAMessageBox) {
  auto* host = new RecordingDialogHost;
  const DialogHostScope dialogs{std::unique_ptr<platform::DialogHost>(host)};
  // The pair is a status and the text the message box shows with caption ERROR.
  reportStartFailure({1, "bind fail,Unable to start service"});
  ASSERT_EQ(1u, host->messageBoxes.size());
  EXPECT_EQ("bind fail,Unable to start service", host->messageBoxes[0].text);
  EXPECT_EQ("ERROR", host->messageBoxes[0].caption);
  EXPECT_EQ(0x30u, host->messageBoxes[0].type) << "exclamation icon, OK button";
}

}  // namespace
