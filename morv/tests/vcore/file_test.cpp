/*
 * Tests the file, folder, path and module helpers against a real temporary folder. It covers
 * whole-file loading with its byte count and error codes, existence checks that tell files from
 * folders, replacing a file by moving another over it, splitting paths at either slash or
 * backslash, and sorted folder listings appended to a string array. It also covers library loading
 * through the Win32-style module calls. Several tests race the loader against a FIFO, a symlink
 * swapped under it, and a write lease held by a forked child. returnsWithin runs each such load on
 * its own thread, so a blocking open shows up as a timeout instead of a hung test.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "platform_testing/codepage.h"
#include "support/test_support.h"
#include "morv/vcore_array.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_file.h"
#include "morv/vcore_mem.h"

using testing_support::DiagnosticsRecorder;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Copies a string array into std::string values, index 0 up to vcore_array_count, so that whole
// lists compare with one EXPECT_EQ.
std::vector<std::string> texts(const vcore_strarray* list) {
  std::vector<std::string> out;
  for (int i = 0; i < vcore_array_count(list); ++i) out.emplace_back(vcore_array_get(list, i));
  return out;
}

}  // namespace

TEST(FileLoad, ReadsWholeFilesAndReportsEachFailure) {
  TempDir dir;
  writeFile(dir / "abc", "abc");
  writeFile(dir / "empty", "");
  std::filesystem::create_directory(dir / "folder");
  const std::string abc = (dir / "abc").string();

  unsigned char* out = nullptr;
  // The result is the byte count, and the block holds one byte more: comparing 4 bytes checks the
  // zero that ends "abc".
  ASSERT_EQ(3, vcore_file_load(abc.c_str(), &out));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(0, std::memcmp(out, "abc", 4));  // terminated
  vcore_free(out);

  unsigned char sentinel = 0;
  struct Case {
    const char* why;
    std::string path;
    int expected;
  } cases[] = {
      {"empty file allocates nothing", (dir / "empty").string(), 0},
      {"a folder reads as empty, as on Windows", (dir / "folder").string(), 0},
      {"missing file", (dir / "missing").string(), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // out points at a sentinel before each call, so the test can see that a zero-byte or failing
    // load leaves the caller's pointer untouched.
    out = &sentinel;
    EXPECT_EQ(c.expected, vcore_file_load(c.path.c_str(), &out));
    EXPECT_EQ(&sentinel, out);
  }
  // A null path or a null out pointer gives VCORE_ERR_ARG, which differs from the -1 returned for
  // a file that does not exist.
  EXPECT_EQ(VCORE_ERR_ARG, vcore_file_load(nullptr, &out));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_file_load(abc.c_str(), nullptr));
  if (geteuid() != 0) {  // root reads everything
    // With mode 0, the open fails for any account but root, and the loader reports VCORE_ERR_OPEN
    // rather than the -1 of a missing file.
    chmod(abc.c_str(), 0);
    out = &sentinel;
    EXPECT_EQ(VCORE_ERR_OPEN, vcore_file_load(abc.c_str(), &out));
  }
  // The size is still reported as 3 after the mode was cleared, so reading the size does not need
  // the file to be readable.
  EXPECT_EQ(3, vcore_file_size(abc.c_str()));
  EXPECT_EQ(-1, vcore_file_size((dir / "missing").c_str()));
}

namespace {

// Runs load on its own thread; when it has not returned within the deadline, calls
// release (which must end the wait) until it has, and reports false.
template <class Load, class Release>
bool returnsWithin(std::chrono::seconds deadline, Load load, Release release) {
  // std::launch::async starts a real thread. The future's destructor blocks until load returns,
  // which is why release is called in a loop until then instead of returning at once.
  auto done = std::async(std::launch::async, load);
  if (done.wait_for(deadline) == std::future_status::ready) return true;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) release();
  return false;
}

}  // namespace

// What the page names may be a FIFO, or a link turned into one between any two looks at
// it: the load never waits for a writer.
TEST(FileLoad, NeverWaitsOnAFifo) {
  TempDir dir;
  writeFile(dir / "data", "content");
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // O_NONBLOCK makes this open fail at once when no reader has the FIFO open, instead of waiting,
  // so the release step cannot hang itself. When a reader is waiting, the open and close let that
  // reader go on.
  const auto openWriter = [&fifo] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // lets a waiting reader go
    if (fd >= 0) ::close(fd);
  };
  unsigned char sentinel = 0;
  unsigned char* out = &sentinel;
  // Loading the FIFO directly must fail with VCORE_ERR_OPEN within five seconds and leave out as
  // it was.
  EXPECT_TRUE(returnsWithin(std::chrono::seconds(5), [&] { EXPECT_EQ(VCORE_ERR_OPEN, vcore_file_load(fifo.c_str(), &out)); },
                            openWriter));
  EXPECT_EQ(&sentinel, out);

  const std::string link = (dir / "link").string();
  const std::string next = (dir / "link.next").string();
  std::atomic<bool> stop{false};
  // Points link at the regular file and at the FIFO in turn. Each new symlink is built under
  // link.next and renamed over link, so once link exists it is replaced atomically and never
  // absent.
  std::thread flipper([&] {
    for (bool toFifo = false; !stop; toFifo = !toFifo) {
      std::filesystem::remove(next);
      std::filesystem::create_symlink(toFifo ? "fifo" : "data", next);
      std::filesystem::rename(next, link);
    }
  });
  while (!std::filesystem::exists(link)) std::this_thread::yield();
  std::vector<int> unexpected;
  const bool returned = returnsWithin(
      std::chrono::seconds(10),
      [&] {
        // Each of the 4000 loads must land either on the regular file (7 bytes of "content") or on
        // the FIFO (VCORE_ERR_OPEN); any other result is collected for the report.
        for (int i = 0; i < 4000; ++i) {
          unsigned char* block = nullptr;
          const int rc = vcore_file_load(link.c_str(), &block);
          if (rc > 0) vcore_free(block);
          if (rc != 7 && rc != VCORE_ERR_OPEN) unexpected.push_back(rc);
        }
      },
      [&] {
        // Stops the flipper and opens a writer, so that a load stuck on the FIFO can return.
        stop = true;
        openWriter();
      });
  // Set again because, when the loads finish in time, the release lambda never runs.
  stop = true;
  flipper.join();
  EXPECT_TRUE(returned) << "a load waited for a writer";
  EXPECT_TRUE(unexpected.empty()) << "first unexpected result " << unexpected.front();
}

// A file under another process's write lease: opening it would wait for the lease to be
// broken (45 s by default); the load fails at once instead.
TEST(FileLoad, NeverWaitsOnALeasedFile) {
  TempDir dir;
  const std::string path = (dir / "leased").string();
  writeFile(path, "content");
  // ready carries the child's one-byte answer about the lease. The child blocks reading finish
  // until the parent closes its write end, so the lease is held exactly as long as the parent
  // needs it.
  int ready[2], finish[2];
  ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(finish, O_CLOEXEC));
  // The child takes the lease on a file that it opens itself, with no other open descriptor of
  // that file in either process.
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(finish[1]);  // so that the parent's close ends the wait below
    close(ready[0]);
    signal(SIGIO, SIG_IGN);  // the break notice
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // 'y' is sent only when both the open and the lease succeed; the parent asserts on it before
    // loading.
    const char result = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
    if (write(ready[1], &result, 1) != 1) _exit(1);
    char any;
    // Reads interrupted by a signal are retried; a byte, or end of file after the parent's close,
    // ends the wait.
    while (read(finish[0], &any, 1) < 0 && errno == EINTR) {
    }
    // _exit leaves the forked child without running the test program's exit handlers.
    _exit(0);
  }
  // Closing the ends the parent does not use lets the child see end of file on finish once the
  // parent's last write end is closed.
  close(ready[1]);
  close(finish[0]);
  char leased = 0;
  ASSERT_EQ(1, read(ready[0], &leased, 1));
  ASSERT_EQ('y', leased) << "the lease could not be taken";
  unsigned char sentinel = 0;
  unsigned char* out = &sentinel;
  const bool returned = returnsWithin(
      std::chrono::seconds(5), [&] { EXPECT_EQ(VCORE_ERR_OPEN, vcore_file_load(path.c_str(), &out)); },
      [holder] { kill(holder, SIGKILL); });
  close(finish[1]);
  int status = 0;
  waitpid(holder, &status, 0);
  close(ready[0]);
  EXPECT_TRUE(returned) << "the load waited for the lease";
  // Frees the block only when a load succeeded despite the expectation.
  if (out != &sentinel) vcore_free(out);
}

TEST(FileTests, FoldersAreNotFiles) {
  TempDir dir;
  writeFile(dir / "f", "x");
  std::filesystem::create_directory(dir / "d");
  const std::string file = (dir / "f").string(), folder = (dir / "d").string();
  // vcore_file_exists is true for an existing path that is not a folder, and false for a folder, a
  // missing name, an empty string or null.
  EXPECT_EQ(1, vcore_file_exists(file.c_str()));
  EXPECT_EQ(0, vcore_file_exists(folder.c_str()));
  EXPECT_EQ(0, vcore_file_exists((dir / "none").c_str()));
  EXPECT_EQ(0, vcore_file_exists(""));
  EXPECT_EQ(0, vcore_file_exists(nullptr));

  struct Case {
    const char* why;
    std::string path;
    int expected;
  } cases[] = {
      {"folder", folder, 1},
      {"trailing slash", folder + "/", 1},
      {"trailing backslash", folder + "\\", 1},
      {"root", "/", 1},
      {"file", file, 0},
      {"missing", (dir / "none").string(), 0},
      {"empty", "", 0},
      {"only the first 255 characters count", folder + "/" + std::string(300, 'x'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // vcore_dir_exists accepts a folder with a trailing slash or backslash, and the root itself.
    EXPECT_EQ(c.expected, vcore_dir_exists(c.path.c_str()));
  }
  EXPECT_EQ(0, vcore_dir_exists(nullptr));
}

TEST(FileReplace, MovesSourceOverDestination) {
  TempDir dir;
  const std::string dst = (dir / "dst").string(), src = (dir / "src").string();
  writeFile(dst, "old");

  // With no source file, the destination keeps its content and the call reports VCORE_ERR_NO_FILE;
  // a folder given as the source gets the same code.
  EXPECT_EQ(VCORE_ERR_NO_FILE, vcore_file_replace(dst.c_str(), src.c_str()));
  EXPECT_EQ("old", readFile(dst));
  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(VCORE_ERR_NO_FILE, vcore_file_replace(dst.c_str(), (dir / "folder").c_str()));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_file_replace("", src.c_str()));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_file_replace(dst.c_str(), nullptr));

  // An empty folder in the destination's place is not deleted (Windows refuses too).
  writeFile(src, "new");
  // VCORE_ERR_REMOVE reports that the destination's place could not be cleared; the folder and the
  // source file both stay as they were.
  EXPECT_EQ(VCORE_ERR_REMOVE, vcore_file_replace((dir / "folder").c_str(), src.c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  EXPECT_EQ("new", readFile(src));

  // After success the source name is gone, so the content was moved rather than copied.
  EXPECT_EQ(0, vcore_file_replace(dst.c_str(), src.c_str()));
  EXPECT_EQ("new", readFile(dst));
  EXPECT_FALSE(std::filesystem::exists(src));
  // A destination that does not exist yet.
  writeFile(src, "again");
  EXPECT_EQ(0, vcore_file_replace((dir / "fresh").c_str(), src.c_str()));
  EXPECT_EQ("again", readFile(dir / "fresh"));
}

TEST(PathNames, SplitAtEitherSeparator) {
  struct Case {
    const char* path;
    const char* file;
    const char* dir;
  } cases[] = {
      {"a\\b\\c.txt", "c.txt", "a\\b"},
      {"a/b/c.txt", "c.txt", "a/b"},
      {"a/b\\c", "c", "a/b"},
      {"a/b/", "b", "a"},
      {"c.txt", "c.txt", ""},
      {"/c.txt", "c.txt", ""},  // the only separator is the first character
      {"/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    char out[64] = {};
    // The size passed leaves one byte of the zeroed buffer for the terminator; the return value is
    // the length of the name written.
    EXPECT_EQ(static_cast<int>(std::strlen(c.file)), vcore_path_fileName(c.path, out, sizeof out - 1));
    EXPECT_STREQ(c.file, out);
    // With a null buffer and size 0, the call returns the length it would write, so a caller can
    // size a buffer first.
    EXPECT_EQ(static_cast<int>(std::strlen(c.file)), vcore_path_fileName(c.path, nullptr, 0));
    char dirOut[64] = {};
    EXPECT_EQ(static_cast<int>(std::strlen(c.dir)), vcore_path_dirName(c.path, dirOut, sizeof dirOut - 1));
    EXPECT_STREQ(c.dir, dirOut);
  }
  // Seven z's and a terminator reveal any partial write: a call that fails for lack of room must
  // leave the buffer untouched.
  char small[8] = "zzzzzzz";
  // "abcdef" is 6 characters in both calls, which is over the size of 5, so both are refused.
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vcore_path_fileName("a/abcdef", small, 5));
  EXPECT_EQ(VCORE_ERR_BUFFER_TOO_SMALL, vcore_path_dirName("abcdef/a", small, 5));
  EXPECT_STREQ("zzzzzzz", small);
  // An empty or null path is refused before any splitting.
  EXPECT_EQ(VCORE_ERR_ARG, vcore_path_fileName("", small, 7));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_path_dirName(nullptr, small, 7));
}

TEST(DirList, ListsSortedWithoutChangingTheCurrentFolder) {
  TempDir dir;
  writeFile(dir / "b.txt", "b");
  writeFile(dir / "a.txt", "a");
  std::filesystem::create_directory(dir / "sub");
  const std::string folder = dir.path().string();
  const auto before = std::filesystem::current_path();

  vcore_strarray* list = nullptr;
  // Entries are full paths and include "." and ".."; here they are five, sorted bytewise.
  ASSERT_EQ(5, vcore_dir_list(folder.c_str(), &list));
  EXPECT_EQ((std::vector<std::string>{folder + "/.", folder + "/..", folder + "/a.txt", folder + "/b.txt",
                                      folder + "/sub"}),
            texts(list));
  // Appends to an existing list.
  ASSERT_EQ(2, vcore_dir_listFiles(folder.c_str(), &list));
  // listFiles adds only the two regular files after the five entries already there, so b.txt lands
  // at index 6.
  EXPECT_EQ(7, vcore_array_count(list));
  EXPECT_EQ(folder + "/b.txt", vcore_array_get(list, 6));
  vcore_strarray_free(list);
  // Listing must not change the process's current folder.
  EXPECT_EQ(before, std::filesystem::current_path());

  list = nullptr;
  // A regular file or a missing path gives VCORE_ERR_NOT_FOLDER and leaves a null list null.
  EXPECT_EQ(VCORE_ERR_NOT_FOLDER, vcore_dir_list((dir / "a.txt").c_str(), &list));
  EXPECT_EQ(VCORE_ERR_NOT_FOLDER, vcore_dir_listFiles((dir / "none").c_str(), &list));
  EXPECT_EQ(nullptr, list);
  EXPECT_EQ(VCORE_ERR_ARG, vcore_dir_list(nullptr, &list));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_dir_list(folder.c_str(), nullptr));
}

TEST(LoadLibrary, LoadsByPathAndLogsTheLoadersReason) {
  DiagnosticsRecorder recorder;
  // The handle works with the platform layer's GetProcAddress and FreeLibrary, as a Windows module
  // would.
  HMODULE libm = vcore_loadLibrary("libm.so.6");
  ASSERT_NE(nullptr, libm);
  auto* cosine = reinterpret_cast<double (*)(double)>(GetProcAddress(libm, "cos"));
  ASSERT_NE(nullptr, cosine);
  EXPECT_DOUBLE_EQ(1.0, cosine(0.0));
  EXPECT_EQ(nullptr, GetProcAddress(libm, "no_such_symbol"));
  // A failed symbol lookup returns null and sets the last error.
  EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
  EXPECT_TRUE(FreeLibrary(libm));

  EXPECT_EQ(nullptr, vcore_loadLibrary("/nonexistent/libnothing.so"));
  EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
  // One failed load logs two diagnostics: a Win32-style error naming LoadLibraryW, and the dynamic
  // loader's own message, which repeats the path.
  EXPECT_TRUE(recorder.contains("126, LoadLibraryW"));
  EXPECT_TRUE(recorder.contains("/nonexistent/libnothing.so: /nonexistent/libnothing.so: cannot open"));
  // Empty and null names both return null.
  EXPECT_EQ(nullptr, vcore_loadLibrary(""));
  EXPECT_EQ(nullptr, vcore_loadLibrary(nullptr));
}

TEST(LoadLibrary, FindsAModuleWhereTheFileCallsFindItUnderGbk) {
  // Sets the ANSI code page to GBK for this test; the test is skipped where that locale is not
  // installed.
  platform_testing::AnsiCodePageLocale gbk("zh_CN.GBK");
  if (!gbk.available()) GTEST_SKIP() << "zh_CN.GBK is not installed";
  HMODULE system = vcore_loadLibrary("libm.so.6");
  ASSERT_NE(nullptr, system);
  // dladdr gives the file that the loaded libm came from, so the copy made below is the same
  // library.
  Dl_info info{};
  ASSERT_NE(0, dladdr(GetProcAddress(system, "cos"), &info));
  // A copy of the module in a folder whose name is the GBK bytes of U+6A21 U+5757.
  TempDir dir;
  const std::filesystem::path folder = dir / "\xC4\xA3\xBF\xE9";
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(info.dli_fname, folder / "libm.so.6");
  const std::string path = (folder / "libm.so.6").string();
  // The file helpers find the copy under the GBK-named folder, so the loader must resolve the same
  // path bytes the same way.
  ASSERT_EQ(1, vcore_file_exists(path.c_str()));

  HMODULE copy = vcore_loadLibrary(path.c_str());
  // On failure, the platform layer's last load error is printed.
  ASSERT_NE(nullptr, copy) << platform::module::lastLoadError();
  EXPECT_NE(system, copy);  // the copy, not the module already loaded
  auto* cosine = reinterpret_cast<double (*)(double)>(GetProcAddress(copy, "cos"));
  ASSERT_NE(nullptr, cosine);
  EXPECT_DOUBLE_EQ(1.0, cosine(0.0));
  EXPECT_TRUE(FreeLibrary(copy));
  EXPECT_TRUE(FreeLibrary(system));
}
