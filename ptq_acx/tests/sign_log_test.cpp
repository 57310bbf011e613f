/*
 * Checks where the signing log is written, how big it may grow, how it is switched off, and how it
 * is replaced while another thread writes. ptq_acx_setLog opens the default vcore log. With a null
 * path it builds the file name from the registry folder value (set through setSignLogPath) plus
 * kServerFile, or plus kPluginFile when a third argument of 0 is given. ptq_acx_logInfo,
 * ptq_acx_logError and VCORE_LOG all write lines that begin "[pid] [LEVEL] [time] ", and
 * levelsAndTexts cuts these down to the level and text for comparison. TearDown resets the log,
 * which otherwise outlives the test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/unicode.h"
#include "ptq_acx/ptq_acx_errors.h"
#include "ptq_acx/ptq_acx_log.h"
#include "support/test_support.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_log.h"

using testing_support::PlatformRoot;
using testing_support::readFile;

namespace {

// Appended directly to the registry folder value, with no separator added.
constexpr const char* kServerFile = "velmo_local_sign_server_hxpr_server.txt";
constexpr const char* kPluginFile = "velmo_local_sign_server_hxpr_plugin.txt";

// The log's text with each line's "[pid] [LEVEL] [time] " header cut down to the level.
std::string levelsAndTexts(const std::string& text) {
  // Example: "[42] [INF] [t] start 1" becomes "INF start 1\n". level points just past the first "]
  // [", and body points past the "] " that follows the time. A last line without '\n' is still
  // taken, and empty text gives "".
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    const size_t level = line.find("] [") + 3;
    const size_t body = line.find("] ", line.find("] [", level) + 3) + 2;
    out += line.substr(level, 3) + " " + line.substr(body) + "\n";
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

class SignLog : public ::testing::Test {
 protected:
  void TearDown() override { ptq_acx_log_reset(); }
  PlatformRoot root;
};

}  // namespace

TEST_F(SignLog, RegistryValueNamesTheServerAndPluginFiles) {
  const std::string folder = (root / "logs").string() + "/";
  std::filesystem::create_directory(root / "logs");
  testing_support::setSignLogPath(folder);
  char value[256] = {};
  // The result is the value's length; 255 leaves the 256th byte of value for the terminator.
  EXPECT_EQ(static_cast<int>(folder.size()), ptq_acx_getSignLogPath(value, 255));

  ASSERT_EQ(0, ptq_acx_setLog(nullptr, -1));
  ptq_acx_logInfo("start %d", 1);
  ptq_acx_logError("failed %s", "here");
  VCORE_LOG("diagnostic %d", 7);  // the library's diagnostics reach the same file
  const std::string server = readFile(folder + kServerFile);
  // Position 0 means these three lines open the file in order. VCORE_LOG's line is logged as ERR,
  // with the source file in parentheses ahead of its text.
  EXPECT_EQ(0u, levelsAndTexts(server).find("INF start 1\nERR failed here\nERR (sign_log_test.cpp "));
  EXPECT_NE(std::string::npos, server.find(")diagnostic 7\n"));
  EXPECT_EQ(0u, server.find("[" + std::to_string(getpid()) + "] [INF] ["));
  EXPECT_EQ(102400, vcore_log_getDefault()->file->maxKiB);

  ASSERT_EQ(0, ptq_acx_setLog("", 0, 0));  // the plug-in's build
  ptq_acx_logInfo("plugin");
  EXPECT_EQ("INF plugin\n", levelsAndTexts(readFile(folder + kPluginFile)));
  EXPECT_EQ(server, readFile(folder + kServerFile));
}

TEST_F(SignLog, ValueWithoutTrailingSeparatorRunsIntoTheFileName) {
  testing_support::setSignLogPath((root / "logs").string());
  ASSERT_EQ(0, ptq_acx_setLog(nullptr, -1));
  ptq_acx_logInfo("x");
  // Without a separator the file is made in root, under the name "logs" followed by kServerFile.
  EXPECT_TRUE(std::filesystem::exists(root.path().string() + "/logs" + kServerFile));
}

TEST_F(SignLog, NothingIsWrittenWithoutValueOrPath) {
  char value[256] = {};
  // With no registry value, setLog still returns 0, but it creates neither a default log nor a
  // callback, so the calls below write nothing.
  EXPECT_EQ(PTQ_ACX_ERR_SIGN_LOG_PATH, ptq_acx_getSignLogPath(value, 255));
  EXPECT_EQ(0, ptq_acx_setLog(nullptr, -1));
  EXPECT_EQ(nullptr, vcore_log_getDefault());
  EXPECT_EQ(nullptr, vcore_log_getCallback());
  ptq_acx_logError("nothing");
  VCORE_LOG("nothing either");
  EXPECT_EQ(0, ptq_acx_unsetLog());
  // Only the registry folder exists in the data folder.
  std::vector<std::string> entries;
  // The walk must find no entries at all, so no log file or folder was created.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
    entries.push_back(e.path().filename().string());
  EXPECT_EQ(std::vector<std::string>(), entries);
}

TEST_F(SignLog, ExplicitPathSizeAndSwitchingOff) {
  const std::string path = (root / "explicit.txt").string();
  ASSERT_EQ(0, ptq_acx_setLog(path.c_str(), 0));
  EXPECT_EQ(102400, vcore_log_getDefault()->file->maxKiB);
  // The size is in KiB: 5 × 1024 gives a maxKiB of 5120.
  ASSERT_EQ(0, ptq_acx_setLog(path.c_str(), 5 * 1024));
  EXPECT_EQ(5120, vcore_log_getDefault()->file->maxKiB);
  ptq_acx_logInfo("one");
  // No registry value: a set-up without a path leaves the explicit log open.
  ASSERT_EQ(0, ptq_acx_setLog(nullptr, -1, 0));
  ptq_acx_logInfo("two");
  EXPECT_EQ("INF one\nINF two\n", levelsAndTexts(readFile(path)));

  // unsetLog keeps the default log object but drops its file, so later lines are discarded and the
  // file stays as it was.
  ASSERT_EQ(0, ptq_acx_unsetLog());
  ASSERT_NE(nullptr, vcore_log_getDefault());
  EXPECT_EQ(nullptr, vcore_log_getDefault()->file);
  ptq_acx_logError("dropped");
  VCORE_LOG("dropped too");
  EXPECT_EQ("INF one\nINF two\n", levelsAndTexts(readFile(path)));
}

TEST_F(SignLog, UnwritablePlaceSucceedsAndDropsLines) {
  const std::string lost = (root / "no" / "such" / "folder.txt").string();
  // A path in a missing folder still returns 0. The folders are not created, and lines are lost
  // until a writable path is set.
  ASSERT_EQ(0, ptq_acx_setLog(lost.c_str(), -1));
  ptq_acx_logError("dropped");
  EXPECT_FALSE(std::filesystem::exists(root / "no"));
  const std::string good = (root / "good.txt").string();
  ASSERT_EQ(0, ptq_acx_setLog(good.c_str(), -1));
  ptq_acx_logError("kept");
  EXPECT_EQ("ERR kept\n", levelsAndTexts(readFile(good)));
}

TEST_F(SignLog, PluginReopensAndFollowsAChangedValue) {
  std::filesystem::create_directories(root / "a");
  std::filesystem::create_directories(root / "b");
  testing_support::setSignLogPath((root / "a").string() + "/");
  ASSERT_EQ(0, ptq_acx_setLog(nullptr, -1, 0));
  ptq_acx_logInfo("first");
  testing_support::setSignLogPath((root / "b").string() + "/");
  ASSERT_EQ(0, ptq_acx_setLog(nullptr, -1, 0));
  ptq_acx_logInfo("second");
  EXPECT_EQ("INF first\n", levelsAndTexts(readFile(root / "a" / kPluginFile)));
  EXPECT_EQ("INF second\n", levelsAndTexts(readFile(root / "b" / kPluginFile)));
}

TEST_F(SignLog, ComposedPathIsCutTo255Characters) {
  // The folder is root + "/" + (240 − root length) d's + "/", which is 242 characters. Adding the
  // 39-character kServerFile makes 281, so the cut to 255 keeps only the first 13 characters of
  // the name.
  const std::string folder = root.path().string() + "/" + std::string(240 - root.path().string().size(), 'd') + "/";
  std::filesystem::create_directory(folder);
  testing_support::setSignLogPath(folder);
  ASSERT_EQ(0, ptq_acx_setLog(nullptr, -1));
  const std::string expected = (folder + kServerFile).substr(0, 255);
  EXPECT_EQ(expected, vcore_log_getDefault()->file->path);
  ptq_acx_logInfo("cut");
  EXPECT_TRUE(std::filesystem::exists(expected));
}

// The server's Exit releases the log on the user-interface thread while the worker may be
// writing a line; the writer must never meet a freed handle.
TEST_F(SignLog, ReplacingTheLogWhileAnotherThreadWrites) {
  const std::string files[] = {(root / "a.txt").string(), (root / "b.txt").string()};
  ASSERT_EQ(0, ptq_acx_setLog(files[0].c_str(), -1));
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread worker([&] {
    while (!stop.load()) {
      ptq_acx_logInfo("line %d", written.load());
      ++written;
    }
  });
  // The loop makes at least 400 replacements and keeps going until the worker has written 400
  // lines, so the two threads surely overlap.
  for (int i = 0; i < 400 || written.load() < 400; ++i) {
    EXPECT_EQ(0, ptq_acx_setLog(files[i % 2].c_str(), -1));
    EXPECT_EQ(0, ptq_acx_unsetLog());
  }
  stop = true;
  worker.join();
  for (const auto& file : files) {
    if (!std::filesystem::exists(file)) continue;
    std::istringstream lines(levelsAndTexts(readFile(file)));
    // Every line must be a whole "INF line " line; a torn or mixed write would leave a line that
    // does not begin that way.
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(0u, line.find("INF line ")) << line;
  }
}
