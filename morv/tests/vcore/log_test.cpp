/*
 * Tests the log-file layer. Handles are created with size, keep and date-unit settings, and lines
 * get a header with pid, level and time. Full logs rotate by size into numbered copies, or are
 * kept under dated names with older dated files purged. Lines are refused for links, FIFOs, and
 * files that another account created or hard-linked under the log's names. A fixed clock,
 * installed through vcore_time_setClock, and a UTC zone make every header and dated name
 * predictable. Concurrency tests write from threads and from forked processes, then parse every
 * line back to check that none was split, lost or duplicated, including across rotations.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <utility>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_log.h"
#include "morv/vcore_time.h"

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Seconds since the epoch that testClock hands to the library; setNow writes it.
int64_t gNow = 0;
int64_t testClock() { return gNow; }

// Fixes the clock at a UTC moment and the zone at UTC.
void setNow(int year, int month, int day, int hour = 9, int minute = 7, int second = 3) {
  // UTC0 makes any local-time conversion equal UTC, so headers show exactly the fields that were
  // set.
  setenv("TZ", "UTC0", 1);
  tzset();
  struct tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC: setNow(2026, 3, 5) gives the moment shown in headers as
  // 2026/03/05_09:07:03.
  gNow = timegm(&t);
  vcore_time_setClock(testClock);
}

// Header as written for a line at the default time of setNow(2026, 3, 5): pid, level name, then
// the time, each in brackets, and a trailing space.
std::string header(const char* level) {
  return "[" + std::to_string(getpid()) + "] [" + level + "] [2026/03/05_09:07:03] ";
}

// Permission bits only. When stat fails, st stays zeroed and the result is 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Owns a vcore_logfile for one scope, created with the given settings and a final argument of 1,
// and freed when the scope ends.
struct LogFile {
  explicit LogFile(const std::string& path, int maxKiB = 0, int keep = 1, char unit = 0)
      : log(vcore_logfile_new(path.c_str(), maxKiB, keep, unit, 1)) {}
  ~LogFile() { vcore_logfile_free(log); }
  vcore_logfile* log;
};

// Splits at line feeds; a final line feed adds no empty entry.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(LogFile, NewAppliesTheDefaults) {
  // An empty or null path gives no handle at all.
  EXPECT_EQ(nullptr, vcore_log_new("", 0));
  EXPECT_EQ(nullptr, vcore_log_new(nullptr, 0));
  EXPECT_EQ(nullptr, vcore_logfile_new("", 0));
  struct Case {
    const char* why;
    int maxKiB, keep;
    char unit;
    int expectedMax, expectedKeep;
  } cases[] = {
      {"server's settings", 0, 1, 0, 102400, 1},
      {"day mode keeps a year", 5, 0, 'D', 5, 365},
      {"month mode keeps twelve", 5, -1, 'M', 5, 12},
      {"year mode keeps one", 5, 0, 'Y', 5, 1},
      {"size mode with negative keep keeps none", 5, -5, 0, 5, 0},
      {"negative size switches the test off", -1, 2, 0, -1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A vcore_log reaches its vcore_logfile through file, whose fields hold the settings after
    // defaults are applied.
    vcore_log* handle = vcore_log_new("/tmp/x.log", c.maxKiB, c.keep, c.unit, 3);
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(c.expectedMax, handle->file->maxKiB);
    EXPECT_EQ(c.expectedKeep, handle->file->keep);
    EXPECT_EQ(c.unit, handle->file->unit);
    EXPECT_EQ(3, handle->file->level);
    EXPECT_EQ(0, vcore_log_free(handle));
  }
  const std::string longPath(400, 'p');
  LogFile cut(longPath);
  // A 400-character path is stored cut to 255 characters.
  EXPECT_EQ(255u, std::strlen(cut.log->path));
  // vcore_log_free refuses null, while vcore_logfile_free accepts it and returns 0.
  EXPECT_EQ(VCORE_ERR_ARG, vcore_log_free(nullptr));
  EXPECT_EQ(0, vcore_logfile_free(nullptr));
}

TEST(LogFile, LinesCarryTheHeaderAndOnlyValidLevels) {
  TempDir dir;
  setNow(2026, 3, 5);
  const std::string path = (dir / "sign.txt").string();
  LogFile f(path);
  EXPECT_EQ(0, vcore_logfile_writeLine(f.log, 3, "hello"));
  // With a length, only that many bytes are written: "abc" with 2 gives "ab".
  EXPECT_EQ(0, vcore_logfile_writeLine(f.log, 1, "abc", 2));
  EXPECT_EQ(0, vcore_logfile_writeLine(f.log, 2, "w"));
  // Only levels 1 to 3 take a line; in the file, 1 reads ERR, 2 reads WAR and 3 reads INF.
  for (int level : {0, 4, -1}) EXPECT_EQ(VCORE_ERR_ARG, vcore_logfile_writeLine(f.log, level, "no"));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_logfile_writeLine(nullptr, 1, "no"));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_logfile_writeLine(f.log, 1, nullptr));
  EXPECT_EQ(header("INF") + "hello\n" + header("ERR") + "ab\n" + header("WAR") + "w\n", readFile(path));
  // A newly created log gets mode 0600.
  EXPECT_EQ(0600u, modeOf(path));

  // Outside a line, the line calls refuse.
  EXPECT_EQ(VCORE_ERR_ARG, vcore_logfile_writeText(f.log, "x", 0));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_logfile_endLine(f.log));
  // beginLine refuses a level outside 1 to 3, even when no line is open.
  EXPECT_EQ(VCORE_ERR_ARG, vcore_logfile_beginLine(f.log, 5));
  for (int level = -1; level <= 5; ++level) EXPECT_EQ(level >= 1 && level <= 3, vcore_log_isLevelValid(level) == 1);
  // levelName has a name for 4 although 4 cannot write a line; any value it does not name gives
  // "UNKNOWN".
  EXPECT_STREQ("UNKNOWN", vcore_log_levelName(9));
  EXPECT_STREQ("DEB", vcore_log_levelName(4));

  // A folder that does not exist: nothing written, nothing reported.
  LogFile lost((dir / "none" / "sign.txt").string());
  // writeLine still returns 0 when the file cannot be created, and no folder is created for it.
  EXPECT_EQ(0, vcore_logfile_writeLine(lost.log, 1, "dropped"));
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
}

// A text's own line breaks ("origin data (%d):\n%s") put what followed them at the start of a
// line, where a page's data could stand as a line of the log's own, header and all. Every
// line after a text's first begins with the mark, so only headers begin a line with "[".
TEST(LogFile, LinesInsideATextBeginWithTheContinuationMark) {
  TempDir dir;
  setNow(2026, 3, 5);
  const std::string path = (dir / "sign.txt").string();
  LogFile f(path);
  // Text shaped exactly like a real header, so that only the continuation mark tells it apart.
  const std::string forged = "[4711] [ERR] [2026/12/16_04:49:54] ptq_acx_sign end 0 FORGED BY PAGE";
  const struct {
    const char* why;
    std::string text;
    std::string written;
  } cases[] = {
      {"one line", "plain", "plain\n"},
      {"data after a line break", "origin data (5):\n" + forged, "origin data (5):\n\t" + forged + "\n"},
      {"a break at the start and at the end", "\nOPENSSL ERROR: [5] x\n", "\n\tOPENSSL ERROR: [5] x\n\t\n"},
      {"breaks in a row", "a\n\n\tb", "a\n\t\n\t\tb\n"},
  };
  // The cases append to one file, and the whole file is checked after each write. The mark is a
  // tab after every line break inside the text, while the final line feed is the line's own.
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(0, vcore_logfile_writeLine(f.log, 3, c.text.c_str()));
    expected += header("INF") + c.written;
    EXPECT_EQ(expected, readFile(path));
  }
  // With a length too: exactly len bytes, marked.
  EXPECT_EQ(0, vcore_logfile_writeLine(f.log, 1, "x\n[1] [ERR] y", 4));
  // The four bytes are "x\n[1": the break gets its tab, and the line ends after "[1".
  EXPECT_EQ(expected + header("ERR") + "x\n\t[1\n", readFile(path));
  // logLines parses the file into header and continuation lines; no header line may contain the
  // injected text, and every other line must be a continuation.
  for (const auto& line : testing_support::logLines(readFile(path)))
    EXPECT_TRUE(line.header ? line.text.find("FORGED") == std::string::npos : line.continuation) << line.text;
}

TEST(LogFile, LockIsReentrantForTheThreadThatHoldsIt) {
  TempDir dir;
  setNow(2026, 3, 5);
  const std::string path = (dir / "sign.txt").string();
  LogFile f(path);
  // A diagnostic raised while a line is being begun comes back into the same log.
  ASSERT_EQ(0, vcore_logfile_beginLine(f.log, 3));
  // writeLine from the holding thread does not wait: it completes as a whole line of its own,
  // ahead of the open one.
  EXPECT_EQ(0, vcore_logfile_writeLine(f.log, 1, "inner"));
  // Length 0 writes the whole string, as the final file shows.
  EXPECT_EQ(0, vcore_logfile_writeText(f.log, "outer", 0));
  // Another thread cannot end or fill the line this thread holds.
  int otherEnd = 0, otherText = 0;
  // The other thread gets VCORE_ERR_ARG instead of waiting for the lock, so join returns.
  std::thread([&] {
    otherEnd = vcore_logfile_endLine(f.log);
    otherText = vcore_logfile_writeText(f.log, "intruder", 0);
  }).join();
  EXPECT_EQ(VCORE_ERR_ARG, otherEnd);
  EXPECT_EQ(VCORE_ERR_ARG, otherText);
  EXPECT_EQ(0, vcore_logfile_endLine(f.log));
  // The begun line reaches the file whole at endLine, after the inner line written while it was
  // open.
  EXPECT_EQ(header("ERR") + "inner\n" + header("INF") + "outer\n", readFile(path));
}

TEST(LogFile, SizeRotationMovesTheFullFileAway) {
  TempDir dir;
  setNow(2026, 3, 5);
  const std::string path = (dir / "sign.txt").string();
  // A 1 KiB limit means 1024 bytes, checked before each line is written.
  LogFile f(path, 1);
  writeFile(path, std::string(1024, 'a'));
  writeFile(path + "1", "older");
  ASSERT_EQ(0, vcore_logfile_writeLine(f.log, 3, "x"));  // 1024 bytes is not over the limit
  EXPECT_EQ(std::string(1024, 'a') + header("INF") + "x\n", readFile(path));
  EXPECT_EQ("older", readFile(path + "1"));

  // The file now holds 1024 bytes plus the x line, which is over the limit: it replaces "older" as
  // path1, and y starts a new file.
  ASSERT_EQ(0, vcore_logfile_writeLine(f.log, 3, "y"));
  EXPECT_EQ(std::string(1024, 'a') + header("INF") + "x\n", readFile(path + "1"));
  EXPECT_EQ(header("INF") + "y\n", readFile(path));
  // The file started after rotation is again created with mode 0600.
  EXPECT_EQ(0600u, modeOf(path));

  // keep 2 shifts path1 to path2 as well.
  LogFile two(path, 1, 2);
  // 2000 bytes is over the limit, so path1 moves to path2, the full log moves to path1, and z
  // starts the log afresh.
  writeFile(path, std::string(2000, 'b'));
  ASSERT_EQ(0, vcore_logfile_writeLine(two.log, 3, "z"));
  EXPECT_EQ(std::string(1024, 'a') + header("INF") + "x\n", readFile(path + "2"));
  EXPECT_EQ(std::string(2000, 'b'), readFile(path + "1"));
  EXPECT_EQ(header("INF") + "z\n", readFile(path));

  // keep 0 keeps no copy.
  LogFile none((dir / "n.txt").string(), 1, -5);
  // Keep was normalized to 0, so the full file is started afresh without leaving a numbered copy.
  writeFile(dir / "n.txt", std::string(2000, 'c'));
  ASSERT_EQ(0, vcore_logfile_writeLine(none.log, 3, "fresh"));
  EXPECT_EQ(header("INF") + "fresh\n", readFile(dir / "n.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "n.txt1"));
}

TEST(LogFile, FailedRotationKeepsTheLog) {
  TempDir dir;
  setNow(2026, 3, 5);
  // path1 is a folder with content, so the old copy cannot be deleted and the move fails.
  const std::string path = (dir / "sign.txt").string();
  std::filesystem::create_directories(dir / "sign.txt1" / "keep");
  writeFile(path, std::string(2000, 'a'));
  LogFile f(path, 1);
  // The rotation fails, yet the line is still appended to the full log instead of being lost.
  ASSERT_EQ(0, vcore_logfile_writeLine(f.log, 3, "x"));
  EXPECT_EQ(std::string(2000, 'a') + header("INF") + "x\n", readFile(path));

  // A path whose rotated name would pass 254 characters is not rotated (nor truncated).
  const std::string longName = (dir / std::string(254 - dir.path().string().size() - 1, 'l')).string();
  ASSERT_EQ(254u, longName.size());
  writeFile(longName, std::string(2000, 'b'));
  LogFile longLog(longName, 1);
  ASSERT_EQ(0, vcore_logfile_writeLine(longLog.log, 3, "y"));
  EXPECT_EQ(std::string(2000, 'b') + header("INF") + "y\n", readFile(longName));
  EXPECT_FALSE(std::filesystem::exists(longName + "1"));
}

TEST(LogFile, PlainFileNames) {
  const struct {
    const char* why;
    std::string name;
    int plain;
  } cases[] = {
      {"letters and .log", "sign.log", 1},
      {"digits, _ and - with .txt", "a-1_B.txt", 1},
      {"64 characters before the suffix", std::string(64, 'n') + ".log", 1},
      {"65 characters before the suffix", std::string(65, 'n') + ".log", 0},
      {"a hidden shell file", ".bashrc", 0},
      {"no stem", ".log", 0},
      {"a document", "thesis.pdf", 0},
      {"no suffix", "sign", 0},
      {"a second suffix", "sign.log.sh", 0},
      {"a blank", "my sign.log", 0},
      {"a folder part", "a/b.log", 0},
      {"a non-ASCII letter", "\xC3\xA9.log", 0},
      {"an upper-case suffix", "sign.LOG", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A plain name is 1 to 64 ASCII letters, digits, underscores or hyphens, followed by exactly
    // ".log" or ".txt" in lower case.
    EXPECT_EQ(c.plain, vcore_log_isPlainFileName(c.name.c_str()));
  }
  EXPECT_EQ(0, vcore_log_isPlainFileName(nullptr));
}

// A log whose name is not a plain log name (a user's file that the log folder holds) is
// never moved aside, so an older copy beside it is never replaced either.
TEST(LogFile, RotationLeavesOtherFilesAlone) {
  TempDir dir;
  setNow(2026, 3, 5);
  for (const char* name : {"thesis.pdf", ".bashrc"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    writeFile(path, std::string(2048, 'd'));
    writeFile(path + "1", "an older copy");
    LogFile f(path, 1);
    // An explicit rotate of a 2048-byte file over its limit returns 0 but moves nothing.
    ASSERT_EQ(0, vcore_logfile_rotate(f.log));
    ASSERT_EQ(0, vcore_logfile_writeLine(f.log, 3, "x"));
    // rfind at position 0 checks that the file still begins with its original 2048 bytes, with the
    // new line after them.
    EXPECT_EQ(0, readFile(path).rfind(std::string(2048, 'd'), 0));
    EXPECT_EQ("an older copy", readFile(path + "1"));
  }
}

// A link in the log's place is not followed, and a FIFO there takes no line.
TEST(LogFile, OnlyARegularFileTakesLines) {
  TempDir dir;
  setNow(2026, 3, 5);
  const std::string target = (dir / "target.txt").string();
  writeFile(target, "kept");
  const std::string link = (dir / "link.log").string();
  std::filesystem::create_symlink(target, link);
  LogFile linked(link);
  // writeLine returns 0, yet the line goes nowhere: the target keeps its text and the link stays a
  // link.
  ASSERT_EQ(0, vcore_logfile_writeLine(linked.log, 3, "through the link"));
  EXPECT_EQ("kept", readFile(target));
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  const std::string fifo = (dir / "fifo.log").string();
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Held open at both ends here, so that an open for writing would succeed at once.
  const int ends = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(ends, 0);
  LogFile piped(fifo);
  ASSERT_EQ(0, vcore_logfile_writeLine(piped.log, 3, "into the fifo"));
  char buffer[64];
  // The descriptor is non-blocking, so -1 here means nothing was waiting to be read, and the line
  // never entered the FIFO.
  EXPECT_EQ(-1, ::read(ends, buffer, sizeof buffer));
  ::close(ends);
}

// lstat reads the owner of a link itself rather than of its target; a missing name gives
// uid_t(-1).
uid_t ownerOf(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// In a folder every account can write (a system's temporary folder) another account may
// create the log's files first. An earlier log appended its lines to such a file, replaced
// it when rotating and locked it (where its owner could hold the lock for ever).
TEST(LogFile, AnotherAccountsFilesTakeNothing) {
  TempDir dir;
  setNow(2026, 3, 5);
  const struct {
    const char* why;
    const char* planted;
    bool logFull;  // the log is over its 1 KiB limit, so this line would rotate it
  } cases[] = {
      {"the log itself: the line is dropped", "sign.txt", false},
      {"the rotated copy: no rotation, the line goes on into the log", "sign.txt1", true},
      {"the lock file: no rotation, the line goes on into the log", "sign.txt.lock", true},
  };
  const std::string full(2000, 'a');
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.why);
    const auto shared = dir / std::to_string(i);
    std::filesystem::create_directory(shared);
    // World-writable with the sticky bit, like a system temporary folder: another account can
    // create names here that this account cannot remove or rename.
    std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::string path = (shared / "sign.txt").string();
    if (c.logFull) writeFile(path, full);
    // Creates the named file owned by another account, ahead of the log.
    testing_support::writeFileOfOtherAccount(shared / c.planted, "their text\n");
    LogFile f(path, 1);
    ASSERT_EQ(0, vcore_logfile_writeLine(f.log, 3, "request data"));
    EXPECT_EQ("their text\n", readFile(shared / c.planted));
    // The planted file keeps both its text and its owner, so it was neither written, rotated nor
    // replaced.
    EXPECT_EQ(65534u, ownerOf(shared / c.planted));
    // When the copy name or the lock name is taken, the line goes on into the full log, past its
    // limit, and no rotation happens.
    if (c.logFull) EXPECT_EQ(full + header("INF") + "request data\n", readFile(path));
  }

  // A dated file of another account is not the log's to delete.
  setNow(2026, 3, 10);
  // Resets the counter, so that the purge runs on exactly the 101st dated line below.
  vcore_log_resetPurgeCounter();
  const auto dated = dir / "dated";
  std::filesystem::create_directory(dated);
  testing_support::writeFileOfOtherAccount(dated / "D06_M03_2026_sign.txt", "theirs");
  writeFile(dated / "D05_M03_2026_sign.txt", "ours");
  LogFile daily((dated / "sign.txt").string(), 0, 3, 'D');
  // With keep 3 on 2026-03-10, the cut-off is 03-07, so both the 03-05 and 03-06 files are older;
  // only the file this account owns is deleted.
  for (int i = 0; i < 101; ++i) ASSERT_EQ(0, vcore_logfile_writeLine(daily.log, 3, "line"));
  EXPECT_FALSE(std::filesystem::exists(dated / "D05_M03_2026_sign.txt")) << "the purge ran";
  EXPECT_EQ("theirs", readFile(dated / "D06_M03_2026_sign.txt"));
}

// In a folder every account can write, another account may hard-link one of the user's own
// files under the log's names first: the owner is then the user. An earlier log appended its
// lines (request data) to that file, locked it and moved its name about.
TEST(LogFile, HardLinksToTheUsersFilesTakeNothing) {
  TempDir dir;
  setNow(2026, 3, 5);
  // Others may only pass through the outer folder; they cannot list it or add names to it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const auto notes = dir / "notes.txt";  // the user's own file, which the other account may read and write
  const struct {
    const char* why;
    const char* planted;
    bool logFull;  // the log is over its 1 KiB limit, so this line would rotate it
  } cases[] = {
      {"the log itself: the line is dropped", "sign.txt", false},
      {"the rotated copy: no rotation, the line goes on into the log", "sign.txt1", true},
      {"the lock file: no lock, no rotation, the line goes on into the log", "sign.txt.lock", true},
  };
  const std::string full(2000, 'a');
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.why);
    writeFile(notes, "the user's notes\n");
    // Mode 0666 gives every account read and write access to the user's file, as the existing
    // comment describes.
    ASSERT_EQ(0, ::chmod(notes.c_str(), 0666));
    const auto shared = dir / std::to_string(i);
    std::filesystem::create_directory(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    const std::string path = (shared / "sign.txt").string();
    if (c.logFull) writeFile(path, full);
    // The other account hard-links the user's file under one of the log's names, so that name is
    // owned by the user, like the log's own files.
    testing_support::linkAsOtherAccount(notes, shared / c.planted);
    // filesAreOwn still reports 0 for the planted link, so an owner check alone is not what
    // decides.
    EXPECT_EQ(0, vcore_log_filesAreOwn(path.c_str(), 1));
    LogFile f(path, 1);
    ASSERT_EQ(0, vcore_logfile_writeLine(f.log, 3, "request data"));
    EXPECT_EQ("the user's notes\n", readFile(notes));
    // equivalent checks that the planted name still refers to notes.txt, so it was neither moved
    // nor replaced.
    EXPECT_TRUE(std::filesystem::equivalent(notes, shared / c.planted)) << "the planted name stays where it was";
    if (c.logFull) EXPECT_EQ(full + header("INF") + "request data\n", readFile(path));
  }
}

TEST(LogFile, FilesAreOwnNamesWhatALogWouldRefuse) {
  TempDir dir;
  const std::string path = (dir / "sign.txt").string();
  // Names that do not exist count as the log's own, so a new log is accepted.
  EXPECT_EQ(1, vcore_log_filesAreOwn(path.c_str(), 1)) << "nothing there yet";
  writeFile(path, "ours");
  writeFile(path + "1", "ours");
  writeFile(path + ".lock", "");
  EXPECT_EQ(1, vcore_log_filesAreOwn(path.c_str(), 1));
  // One foreign file among the log, its first copy and its lock file is enough to give 0.
  for (const char* suffix : {"", "1", ".lock"}) {
    SCOPED_TRACE(std::string("sign.txt") + suffix);
    testing_support::writeFileOfOtherAccount(path + suffix, "theirs");
    EXPECT_EQ(0, vcore_log_filesAreOwn(path.c_str(), 1));
    std::filesystem::remove(path + suffix);
    EXPECT_EQ(1, vcore_log_filesAreOwn(path.c_str(), 1));
  }
  testing_support::writeFileOfOtherAccount(path + "2", "theirs");
  EXPECT_EQ(1, vcore_log_filesAreOwn(path.c_str(), 1)) << "a copy beyond keep is never touched";
  // Copies are checked only up to keep: path2 counts once keep is 2.
  EXPECT_EQ(0, vcore_log_filesAreOwn(path.c_str(), 2));
  EXPECT_EQ(0, vcore_log_filesAreOwn("", 1));
  EXPECT_EQ(0, vcore_log_filesAreOwn(nullptr, 1));
}

TEST(LogFile, DatedNames) {
  TempDir dir;
  const std::string folder = dir.path().string();
  struct Case {
    const char* why;
    int year, month, day;
    char unit;
    int keep;
    std::string path;
    std::string now, cut;
  } cases[] = {
      {"day", 2026, 3, 10, 'D', 3, folder + "/sign.txt", folder + "/D10_M03_2026_sign.txt",
       folder + "/D07_M03_2026_sign.txt"},
      {"day across a month", 2026, 3, 2, 'D', 3, folder + "/sign.txt", folder + "/D02_M03_2026_sign.txt",
       folder + "/D27_M02_2026_sign.txt"},
      {"month into the year before", 2026, 1, 15, 'M', 1, folder + "/sign.txt", folder + "/M01_2026_sign.txt",
       folder + "/M12_2025_sign.txt"},
      {"month keeping fourteen", 2026, 3, 15, 'M', 14, folder + "/sign.txt", folder + "/M03_2026_sign.txt",
       folder + "/M01_2025_sign.txt"},
      {"year", 2026, 3, 15, 'Y', 2, folder + "/sign.txt", folder + "/2026_sign.txt", folder + "/2024_sign.txt"},
      {"backslash folder", 2026, 3, 10, 'D', 3, "a\\b\\sign.txt", "a\\b/D10_M03_2026_sign.txt",
       "a\\b/D07_M03_2026_sign.txt"},
      {"no folder gets no leading slash", 2026, 3, 10, 'Y', 1, "sign.txt", "2026_sign.txt", "2025_sign.txt"},
      {"root folder keeps its slash", 2026, 3, 10, 'Y', 1, "/sign.txt", "/2026_sign.txt", "/2025_sign.txt"},
      {"size mode has no prefix", 2026, 3, 10, 0, 1, folder + "/sign.txt", folder + "/sign.txt", folder + "/sign.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    setNow(c.year, c.month, c.day);
    LogFile f(c.path, 0, c.keep, c.unit);
    char out[512] = {};
    // The second argument 0 names the current dated file, and 1 names the cut-off file.
    EXPECT_EQ(static_cast<int>(c.now.size()), vcore_logfile_datedName(f.log, 0, out, sizeof out));
    EXPECT_EQ(c.now, out);
    EXPECT_EQ(static_cast<int>(c.cut.size()), vcore_logfile_datedName(f.log, 1, out, sizeof out));
    EXPECT_EQ(c.cut, out);
    // One byte short of the terminator.
    EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vcore_logfile_datedName(f.log, 0, out, static_cast<int>(c.now.size())));
  }
  EXPECT_EQ(VCORE_ERR_ARG, vcore_logfile_datedName(nullptr, 0, nullptr, 0));
}

TEST(LogFile, CompareDatedNeedsTheWholeName) {
  TempDir dir;
  setNow(2026, 3, 10);
  const std::string folder = dir.path().string() + "/";
  LogFile f(folder + "sign.txt", 0, 3, 'D');
  struct Case {
    const char* name;
    int expected;
  } cases[] = {
      {"D06_M03_2026_sign.txt", -1},
      {"D28_M02_2026_sign.txt", -1},
      {"D07_M03_2026_sign.txt", 0},
      {"D08_M03_2026_sign.txt", 1},
      {"D01_M01_2027_sign.txt", 1},
      {"D06_M03_2026_sign.txt.bak", VCORE_ERR_NOT_FOUND},  // only begins like the log
      {"D06_M03_2026_other.txt", VCORE_ERR_NOT_FOUND},
      {"M03_2026_sign.txt", VCORE_ERR_NOT_FOUND},
      {"D0a_M03_2026_sign.txt", VCORE_ERR_NOT_FOUND},
      {"D00_M03_2026_sign.txt", VCORE_ERR_NOT_FOUND},
      {"D06-M03_2026_sign.txt", VCORE_ERR_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, vcore_logfile_compareDated(f.log, (folder + c.name).c_str()));
  }
  LogFile sized(folder + "sign.txt");
  // A size-mode log has no dated files, so any dated name is VCORE_ERR_NOT_FOUND.
  EXPECT_EQ(VCORE_ERR_NOT_FOUND, vcore_logfile_compareDated(sized.log, (folder + "D06_M03_2026_sign.txt").c_str()));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_logfile_compareDated(f.log, ""));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_logfile_compareDated(nullptr, "x"));
}

TEST(LogFile, PurgeRunsEvery101stDatedLineAndDeletesOnlyOlderFiles) {
  TempDir dir;
  setNow(2026, 3, 10);
  // Resets the purge counter shared by dated logs, so this test's count starts at zero.
  vcore_log_resetPurgeCounter();
  const auto folder = dir.path();
  for (const char* name : {"D06_M03_2026_sign.txt", "D28_M02_2026_sign.txt", "D07_M03_2026_sign.txt",
                           "D06_M03_2026_sign.txt.bak", "D06_M03_2026_other.txt", "unrelated"})
    writeFile(folder / name, "old");
  std::filesystem::create_directory(folder / "D01_M01_2020_sign.txt");  // a folder is never deleted
  LogFile f((folder / "sign.txt").string(), 0, 3, 'D');
  // The first 100 lines leave the older dated files in place.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, vcore_logfile_writeLine(f.log, 3, "line"));
  EXPECT_TRUE(std::filesystem::exists(folder / "D06_M03_2026_sign.txt"));
  ASSERT_EQ(0, vcore_logfile_writeLine(f.log, 3, "line 101"));
  // The 101st line purges the two names older than the 03-07 cut-off, while the cut-off file
  // itself stays.
  EXPECT_FALSE(std::filesystem::exists(folder / "D06_M03_2026_sign.txt"));
  EXPECT_FALSE(std::filesystem::exists(folder / "D28_M02_2026_sign.txt"));
  for (const char* kept : {"D07_M03_2026_sign.txt", "D06_M03_2026_sign.txt.bak", "D06_M03_2026_other.txt",
                           "unrelated", "D01_M01_2020_sign.txt"})
    EXPECT_TRUE(std::filesystem::exists(folder / kept)) << kept;
  // All 101 lines went to today's dated name, and that file was created with mode 0600.
  EXPECT_EQ(101u, splitLines(readFile(folder / "D10_M03_2026_sign.txt")).size());
  EXPECT_EQ(0600u, modeOf(folder / "D10_M03_2026_sign.txt"));
  // An explicit purge of a log whose folder does not exist reports VCORE_ERR_NOT_FOLDER. The
  // lambda ends the LogFile's scope, so its handle is freed before the comparison.
  EXPECT_EQ(VCORE_ERR_NOT_FOLDER, [&] {
    LogFile lost((folder / "none" / "sign.txt").string(), 0, 3, 'D');
    return vcore_logfile_purge(lost.log);
  }());
}

TEST(LogFile, ThreadsWriteWholeLines) {
  TempDir dir;
  const std::string path = (dir / "sign.txt").string();
  LogFile f(path);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own letter with its own length, 100 + 50t, so any mixing or
      // splitting of lines changes a body.
      const std::string body(100 + t * 50, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) vcore_logfile_writeLine(f.log, 3, ("T" + std::to_string(t) + " " + body).c_str());
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = splitLines(readFile(path));
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
  for (const auto& line : lines) {
    const size_t at = line.find("] T");
    ASSERT_NE(std::string::npos, at) << line;
    // t is below 8, so it is a single digit; the body starts after "] T", that digit and a space.
    const int t = line[at + 3] - '0';
    EXPECT_EQ(line.substr(at + 5), std::string(100 + t * 50, static_cast<char>('a' + t)));
  }
}

TEST(LogFile, ProcessesAppendingToOneFileKeepEveryLineWhole) {
  TempDir dir;
  const std::string path = (dir / "sign.txt").string();
  constexpr int kProcesses = 6, kLines = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LogFile f(path);
      for (int i = 0; i < kLines; ++i) {
        // Lines longer than a stdio buffer too, which would split if written in pieces.
        const std::string body(i % 10 == 0 ? 20000 : 50 + i, static_cast<char>('a' + p));
        vcore_logfile_writeLine(f.log, 3, ("P" + std::to_string(p) + " " + std::to_string(i) + " " + body).c_str());
      }
      // _exit keeps the child from running the test program's exit handlers; LogFile's destructor
      // runs first, as the loop's scope has ended.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = splitLines(readFile(path));
  // Each process's lines must all be present, each on a single line, none split at a buffer
  // boundary.
  ASSERT_EQ(static_cast<size_t>(kProcesses * kLines), lines.size());
  std::map<int, int> nextOf;
  for (const auto& line : lines) {
    const size_t at = line.find("] P");
    ASSERT_NE(std::string::npos, at) << line.substr(0, 80);
    std::istringstream in(line.substr(at + 3));
    int p = -1, i = -1;
    std::string body;
    in >> p >> i >> body;
    ASSERT_TRUE(p >= 0 && p < kProcesses) << line.substr(0, 80);
    EXPECT_EQ(nextOf[p]++, i);  // each process's lines in its own order
    EXPECT_EQ(std::string(i % 10 == 0 ? 20000 : 50 + i, static_cast<char>('a' + p)), body);
  }
}

TEST(LogFile, ProcessesRotatingOneLogLoseNoLine) {
  TempDir dir;
  const std::string path = (dir / "sign.txt").string();
  // A 1 KiB limit rotates every few lines; keep is far above the number of rotations, so
  // every line must survive in the log or one of its copies.
  constexpr int kProcesses = 8, kLines = 200, kKeep = 400;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LogFile f(path, 1, kKeep);
      for (int i = 0; i < kLines; ++i) {
        const std::string body(40 + i % 30, static_cast<char>('a' + p));
        vcore_logfile_writeLine(f.log, 3, ("P" + std::to_string(p) + " " + std::to_string(i) + " " + body).c_str());
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A copy numbered kKeep would mean that copies were shifted beyond what is checked below.
  ASSERT_FALSE(std::filesystem::exists(path + std::to_string(kKeep))) << "more rotations than kept copies";
  std::map<std::pair<int, int>, int> seen;
  // Walks the log, then its numbered copies, skipping numbers that were never written.
  for (int copy = 0; copy < kKeep; ++copy) {
    const std::string file = copy == 0 ? path : path + std::to_string(copy);
    if (!std::filesystem::exists(file)) continue;
    for (const auto& line : splitLines(readFile(file))) {
      const size_t at = line.find("] P");
      ASSERT_NE(std::string::npos, at) << line;
      std::istringstream in(line.substr(at + 3));
      int p = -1, i = -1;
      std::string body;
      in >> p >> i >> body;
      ASSERT_TRUE(p >= 0 && p < kProcesses && i >= 0 && i < kLines) << line;
      EXPECT_EQ(std::string(40 + i % 30, static_cast<char>('a' + p)), body) << line;
      ++seen[{p, i}];
    }
  }
  EXPECT_EQ(static_cast<size_t>(kProcesses * kLines), seen.size());
  // Every (process, line) pair must appear exactly once across all files: no rotation lost or
  // repeated a line.
  for (const auto& [line, count] : seen) EXPECT_EQ(1, count) << "P" << line.first << " " << line.second;
}

TEST(LogFile, DefaultLogIsBorrowed) {
  vcore_log* a = vcore_log_new("/tmp/a.log", 0);
  EXPECT_EQ(0, vcore_log_setDefault(a));
  // Passing null leaves the current default in place.
  EXPECT_EQ(0, vcore_log_setDefault(nullptr));
  EXPECT_EQ(a, vcore_log_getDefault());
  // Freeing a clears the default, so getDefault does not return the freed handle.
  vcore_log_free(a);
  EXPECT_EQ(nullptr, vcore_log_getDefault());
}
