#include "morv/vcore_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/byte_reader.h"
#include "morv/vcore_array.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_file.h"
#include "morv/vcore_time.h"

namespace vcore {

struct OpenLine {
  int fd = -1;       // -1: the file could not be opened and the line is dropped
  std::string text;  // header and text, appended with one write at the end of the line
};

struct LogState {
  std::recursive_mutex mutex;
  // Read by threads that do not hold the lock (to refuse their endLine), so atomic.
  std::atomic<std::thread::id> owner;
  std::atomic<int> depth{0};
  std::vector<OpenLine> lines;  // one per nested beginLine of the owning thread
};

}  // namespace vcore

namespace {

constexpr size_t kPathChars = 255;
constexpr size_t kRotatedNameChars = 254;
constexpr int kDatedNameSize = 512;
constexpr int kFileNameSize = 256;
constexpr int kLinesBetweenPurges = 100;
constexpr mode_t kLogFileMode = 0600;

std::atomic<vcore_log*> gDefault{nullptr};
std::atomic<int> gPurgeCounter{0};

bool isDated(char unit) { return unit == 'D' || unit == 'M' || unit == 'Y'; }

// A link in the log's place is never followed, and a FIFO or device there never holds
// the writer: only a regular file takes lines.
constexpr int kLogOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// The log's folder may be one that every account can write (a temporary folder), where
// another account can create the log, its lock or a copy's name first. The log only ever
// writes, locks, moves or deletes regular files of the process's own user, judged on the
// descriptor it opened, so the file judged is the file used. A second link means the name
// may be another account's hard link to one of the user's own files (the kernel lets an
// account link a file it may read and write, and any file where that protection is off),
// so such a file takes no line, lock or rename either.
bool isOwnRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// A descriptor on the process's own regular file at path, else -1 (nothing kept open).
int openOwn(const char* path, int flags) {
  const int fd = ::open(path, flags | kLogOpenFlags, kLogFileMode);
  if (fd < 0 || isOwnRegularFile(fd)) return fd;
  ::close(fd);
  return -1;
}

enum class Place { kFree, kOwn, kOther };

// What stands at a name, looked at through O_PATH: nothing is read or triggered at a FIFO
// or a device. In a sticky folder another account cannot move or delete a file that is
// ours, so an own file stays ours until we act on it; a free name is claimed with O_EXCL.
Place placeOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Place::kFree : Place::kOther;
  const bool own = isOwnRegularFile(fd);
  ::close(fd);
  return own ? Place::kOwn : Place::kOther;
}

int openForAppend(const char* path) { return openOwn(path, O_WRONLY | O_APPEND | O_CREAT); }

// Creates the file only where the name is free: a file put there by anyone else is never
// opened, let alone emptied.
bool createEmpty(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kLogOpenFlags, kLogFileMode);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void emptyOwn(const char* path) {
  const int fd = openOwn(path, O_WRONLY | O_CREAT);
  if (fd < 0) return;
  (void)::ftruncate(fd, 0);
  ::close(fd);
}

constexpr size_t kPlainNameStemChars = 64;

bool isPlainStemChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void writeWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Runs the purge on every 101st dated line of the process. The counter is reset before
// the purge, so that a diagnostic logged during the purge cannot start another.
bool purgeIsDue() {
  int seen = gPurgeCounter.load();
  for (;;) {
    const int next = seen >= kLinesBetweenPurges ? 0 : seen + 1;
    if (gPurgeCounter.compare_exchange_weak(seen, next)) return seen >= kLinesBetweenPurges;
  }
}

int fileNameOf(const char* path, std::string& out) {
  char name[kFileNameSize] = {};
  const int n = vcore_path_fileName(path, name, kFileNameSize - 1);
  if (n < 0) return n;
  out.assign(name, static_cast<size_t>(n));
  return n;
}

struct DatedFields {
  unsigned year = 0, month = 0, day = 0;
};

// The date prefix of a dated name, digit by digit: "Ddd_Mmm_yyyy_", "Mmm_yyyy_", "yyyy_".
bool readDatedPrefix(std::string_view name, char unit, DatedFields& out) {
  base::ByteReader r(name);
  DatedFields f;
  bool ok;
  if (unit == 'D') {
    ok = r.skipPrefix("D") && r.fixedDigits(2, f.day) && r.skipPrefix("_M") && r.fixedDigits(2, f.month) &&
         r.skipPrefix("_") && r.fixedDigits(4, f.year) && r.skipPrefix("_");
  } else if (unit == 'M') {
    ok = r.skipPrefix("M") && r.fixedDigits(2, f.month) && r.skipPrefix("_") && r.fixedDigits(4, f.year) &&
         r.skipPrefix("_");
  } else {
    ok = r.fixedDigits(4, f.year) && r.skipPrefix("_");
  }
  if (!ok || f.year < 1 || (unit != 'Y' && f.month < 1) || (unit == 'D' && f.day < 1)) return false;
  out = f;
  return true;
}

int compareField(unsigned a, unsigned b) { return a == b ? 0 : (a > b ? 1 : -1); }

std::string datedPrefix(const vcore_logfile& log, bool back) {
  time_t t = static_cast<time_t>(vcore_time_now());
  if (log.unit == 'D' && back) t -= static_cast<time_t>(log.keep) * 86400;
  struct tm tm{};
  localtime_r(&t, &tm);
  char prefix[64] = {};
  int year = tm.tm_year + 1900;
  if (log.unit == 'D') {
    std::snprintf(prefix, sizeof prefix, "D%02d_M%02d_%4d_", tm.tm_mday, tm.tm_mon + 1, year);
  } else if (log.unit == 'M') {
    int month = tm.tm_mon;
    if (back) {
      month -= log.keep % 12;
      year -= log.keep / 12;
    }
    int m = month + 1;
    if (m < 1) {
      m += 12;
      year -= 1;
    }
    std::snprintf(prefix, sizeof prefix, "M%02d_%4d_", m, year);
  } else if (log.unit == 'Y') {
    std::snprintf(prefix, sizeof prefix, "%4d_", back ? year - log.keep : year);
  }
  return prefix;
}

std::string lockPathOf(const char* logPath) { return std::string(logPath) + ".lock"; }

// An exclusive flock on "<log>.lock" for the object's life. Other processes writing the
// same log take it too, so only one of them tests and shifts the rotated files at a time.
// Only our own lock file is taken: another account's could be held by it for ever.
class RotationLock {
 public:
  explicit RotationLock(const char* logPath) : fd_(openOwn(lockPathOf(logPath).c_str(), O_RDWR | O_CREAT)) {
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RotationLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  RotationLock(const RotationLock&) = delete;
  RotationLock& operator=(const RotationLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool isOverSizeLimit(const vcore_logfile* log) {
  return log->maxKiB > 0 && vcore_file_size(log->path) > static_cast<int64_t>(log->maxKiB) * 1024;
}

// The size is tested again under the lock: another process may have rotated the file
// since, and rotating twice would push its fresh copies along and delete one too many.
// Without the lock there is no rotation; the lines go on into the log as it is.
void rotateWhenFull(vcore_logfile* log) {
  if (!isOverSizeLimit(log)) return;
  const RotationLock lock(log->path);
  if (lock.held() && isOverSizeLimit(log)) vcore_logfile_rotate(log);
}

// The name of the log's copy number i; the log itself for 0.
std::string copyName(const std::string& path, int i) { return i == 0 ? path : path + std::to_string(i); }

// The log and every copy a rotation may move or replace: each a free name or our own file.
bool rotationNamesAreOwn(const std::string& path, int keep) {
  for (int i = 0; i <= keep; ++i)
    if (placeOf(copyName(path, i)) == Place::kOther) return false;
  return true;
}

// newer replaces older, which is our own file or a free name claimed first, so that no file
// another account put there meanwhile is replaced.
bool moveOnto(const std::string& newer, const std::string& older) {
  const bool claimed = placeOf(older) != Place::kOwn;
  if (claimed && !createEmpty(older)) return false;
  if (std::rename(newer.c_str(), older.c_str()) == 0) return true;
  if (claimed) ::unlink(older.c_str());
  return false;
}

// Which file the next line goes to, with rotation or purge done first.
std::string chooseTarget(vcore_logfile* log) {
  if (isDated(log->unit)) {
    char dated[kDatedNameSize] = {};
    const int n = vcore_logfile_datedName(log, 0, dated, kDatedNameSize);
    if (purgeIsDue()) vcore_logfile_purge(log);
    return n > 0 ? std::string(dated, static_cast<size_t>(n)) : std::string();
  }
  const Place place = placeOf(log->path);
  if (place == Place::kOther) return std::string();
  if (place == Place::kFree) createEmpty(log->path);
  else rotateWhenFull(log);
  return log->path;
}

// Every line after the first of one text begins with the continuation mark, which no
// header begins with: whatever a text holds after a line break ("origin data (%d):\n%s"
// puts a page's data there), a line that begins with "[" is a header this writer wrote.
void appendMarked(std::string& line, std::string_view text) {
  for (size_t from = 0;;) {
    const size_t lineEnd = text.find('\n', from);
    if (lineEnd == std::string_view::npos) {
      line.append(text.substr(from));
      return;
    }
    line.append(text.substr(from, lineEnd + 1 - from));
    line += VCORE_LOG_CONTINUATION_MARK;
    from = lineEnd + 1;
  }
}

bool holdsLock(const vcore_logfile* log) {
  return log->state->owner.load() == std::this_thread::get_id() && log->state->depth.load() > 0;
}

}  // namespace

int vcore_log_isPlainFileName(const char* name) {
  if (name == nullptr) return 0;
  const std::string_view text(name);
  const size_t dot = text.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot > kPlainNameStemChars) return 0;
  const std::string_view stem = text.substr(0, dot);
  const std::string_view suffix = text.substr(dot);
  if (suffix != ".log" && suffix != ".txt") return 0;
  return std::all_of(stem.begin(), stem.end(), isPlainStemChar) ? 1 : 0;
}

const char* vcore_log_levelName(int level) {
  static const char* const kNames[] = {"UNK", "ERR", "WAR", "INF", "DEB", "DEM"};
  return level >= 0 && level <= 5 ? kNames[level] : "UNKNOWN";
}

int vcore_log_isLevelValid(int level) { return level >= VCORE_LOG_ERR && level <= VCORE_LOG_INF ? 1 : 0; }

vcore_logfile* vcore_logfile_new(const char* path, int maxKiB, int keep, char unit, int level) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  auto* log = new vcore_logfile{};
  std::strncpy(log->path, path, kPathChars);
  log->maxKiB = maxKiB == 0 ? VCORE_LOG_DEFAULT_MAX_KIB : maxKiB;
  if (keep <= 0 && unit == 'D') keep = 365;
  else if (keep <= 0 && unit == 'M') keep = 12;
  else if (keep <= 0 && unit == 'Y') keep = 1;
  else if (keep < 0) keep = 0;
  log->keep = keep;
  log->unit = unit;
  log->level = level;
  log->state = new vcore::LogState;
  return log;
}

int vcore_logfile_free(vcore_logfile* logfile) {
  if (logfile == nullptr) return 0;
  for (auto& line : logfile->state->lines)
    if (line.fd >= 0) ::close(line.fd);
  delete logfile->state;
  delete logfile;
  return 0;
}

vcore_log* vcore_log_new(const char* path, int maxKiB, int keep, char unit, int level) {
  vcore_logfile* file = vcore_logfile_new(path, maxKiB, keep, unit, level);
  if (file == nullptr) return nullptr;
  return new vcore_log{file};
}

int vcore_log_free(vcore_log* handle) {
  if (handle == nullptr) return VCORE_ERR_ARG;
  vcore_log* expected = handle;
  gDefault.compare_exchange_strong(expected, nullptr);
  vcore_logfile_free(handle->file);
  delete handle;
  return 0;
}

int vcore_log_setDefault(vcore_log* handle) {
  if (handle != nullptr) gDefault.store(handle);
  return 0;
}

vcore_log* vcore_log_getDefault() { return gDefault.load(); }

int vcore_logfile_beginLine(vcore_logfile* logfile, int level) {
  if (logfile == nullptr || !vcore_log_isLevelValid(level)) return VCORE_ERR_ARG;
  char now[20] = {};
  vcore_time_nowText(now);
  vcore::LogState& state = *logfile->state;
  state.mutex.lock();
  state.owner = std::this_thread::get_id();
  ++state.depth;
  const std::string target = chooseTarget(logfile);
  vcore::OpenLine line;
  line.fd = target.empty() ? -1 : openForAppend(target.c_str());
  if (line.fd >= 0) {
    char header[96];
    std::snprintf(header, sizeof header, "[%d] [%s] [%s] ", static_cast<int>(getpid()),
                  vcore_log_levelName(level), now);
    line.text = header;
  }
  state.lines.push_back(std::move(line));
  return 0;
}

int vcore_logfile_writeText(vcore_logfile* logfile, const char* text, int len) {
  if (logfile == nullptr || text == nullptr || !holdsLock(logfile)) return VCORE_ERR_ARG;
  vcore::OpenLine& line = logfile->state->lines.back();
  if (line.fd < 0) return VCORE_ERR_ARG;
  appendMarked(line.text, len > 0 ? std::string_view(text, static_cast<size_t>(len)) : std::string_view(text));
  line.text += '\n';
  return 0;
}

int vcore_logfile_endLine(vcore_logfile* logfile) {
  if (logfile == nullptr || !holdsLock(logfile)) return VCORE_ERR_ARG;
  vcore::LogState& state = *logfile->state;
  vcore::OpenLine line = std::move(state.lines.back());
  state.lines.pop_back();
  if (line.fd >= 0) {
    writeWhole(line.fd, line.text);
    ::close(line.fd);
  }
  if (--state.depth == 0) state.owner.store(std::thread::id());
  state.mutex.unlock();
  return 0;
}

int vcore_logfile_writeLine(vcore_logfile* logfile, int level, const char* text, int len) {
  if (logfile == nullptr || text == nullptr || !vcore_log_isLevelValid(level)) return VCORE_ERR_ARG;
  vcore_logfile_beginLine(logfile, level);
  vcore_logfile_writeText(logfile, text, len);  // fails only for a dropped line
  vcore_logfile_endLine(logfile);
  return 0;
}

int vcore_logfile_rotate(vcore_logfile* logfile) {
  if (logfile == nullptr || logfile->path[0] == '\0') return VCORE_ERR_ARG;
  std::string fileName;
  if (fileNameOf(logfile->path, fileName) < 0 || !vcore_log_isPlainFileName(fileName.c_str())) return 0;
  const std::string path = logfile->path;
  if (!rotationNamesAreOwn(path, logfile->keep)) return 0;
  bool pathMoved = false;
  for (int i = logfile->keep; i >= 1; --i) {
    const std::string older = copyName(path, i);
    const std::string newer = copyName(path, i - 1);
    if (older.size() > kRotatedNameChars || newer.size() > kRotatedNameChars) continue;
    if (placeOf(newer) != Place::kOwn) continue;
    const bool moved = moveOnto(newer, older);
    if (i == 1) pathMoved = moved;
  }
  // Without copies to keep the content simply goes; otherwise the path is begun anew only
  // once it has moved away, so that a failed rename never loses the log.
  if (logfile->keep <= 0) emptyOwn(logfile->path);
  else if (pathMoved) createEmpty(path);
  return 0;
}

int vcore_logfile_datedName(vcore_logfile* logfile, int back, char* out, int outSize) {
  if (logfile == nullptr || logfile->path[0] == '\0' || out == nullptr || outSize < 1) return VCORE_ERR_ARG;
  std::memset(out, 0, static_cast<size_t>(outSize));
  std::string name;
  char folder[kFileNameSize] = {};
  const int folderLength = vcore_path_dirName(logfile->path, folder, kFileNameSize - 1);
  if (folderLength > 0) {
    name.assign(folder, static_cast<size_t>(folderLength));
    name += '/';
  } else if (vcore_path_isSeparator(logfile->path[0])) {
    name = "/";  // a file directly in the root folder
  }
  name += datedPrefix(*logfile, back != 0);
  std::string fileName;
  if (fileNameOf(logfile->path, fileName) < 0) return VCORE_ERR_BUFFER_TOO_SMALL;
  name += fileName;
  if (name.size() + 1 > static_cast<size_t>(outSize)) return VCORE_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out, name.data(), name.size());
  return static_cast<int>(name.size());
}

int vcore_logfile_compareDated(vcore_logfile* logfile, const char* filePath) {
  if (logfile == nullptr || filePath == nullptr || filePath[0] == '\0') return VCORE_ERR_ARG;
  if (!isDated(logfile->unit)) return VCORE_ERR_NOT_FOUND;
  std::string name, cut;
  if (fileNameOf(filePath, name) < 0) return VCORE_ERR_NOT_FOUND;
  char dated[kDatedNameSize] = {};
  if (vcore_logfile_datedName(logfile, 1, dated, kDatedNameSize) < 0) return VCORE_ERR_NOT_FOUND;
  if (fileNameOf(dated, cut) < 0) return VCORE_ERR_NOT_FOUND;
  const size_t prefix = logfile->unit == 'D' ? 13 : logfile->unit == 'M' ? 9 : 5;
  // The whole remainder must be the log's own file name, so a file that only begins like
  // the log is never taken for one of its dated files.
  if (cut.size() <= prefix || name.size() != cut.size() ||
      std::string_view(name).substr(prefix) != std::string_view(cut).substr(prefix))
    return VCORE_ERR_NOT_FOUND;
  DatedFields mine, limit;
  if (!readDatedPrefix(name, logfile->unit, mine) || !readDatedPrefix(cut, logfile->unit, limit))
    return VCORE_ERR_NOT_FOUND;
  int order = compareField(mine.year, limit.year);
  if (order == 0 && logfile->unit != 'Y') order = compareField(mine.month, limit.month);
  if (order == 0 && logfile->unit == 'D') order = compareField(mine.day, limit.day);
  return order;
}

int vcore_logfile_purge(vcore_logfile* logfile) {
  if (logfile == nullptr) return VCORE_ERR_ARG;
  char dated[kDatedNameSize] = {};
  const int n = vcore_logfile_datedName(logfile, 1, dated, kDatedNameSize);
  if (n < 0) return n;
  char folder[kFileNameSize] = {};
  const int folderLength = vcore_path_dirName(dated, folder, kFileNameSize - 1);
  if (folderLength <= 0) std::strcpy(folder, dated[0] == '/' ? "/" : ".");
  vcore_strarray* files = nullptr;
  const int listed = vcore_dir_listFiles(folder, &files);
  if (listed > 0) {
    for (int i = 0; i < vcore_array_count(files); ++i) {
      const char* file = vcore_array_get(files, i);
      if (vcore_logfile_compareDated(logfile, file) == -1 && placeOf(file) == Place::kOwn) ::unlink(file);
    }
  }
  if (files != nullptr) vcore_strarray_free(files);
  return listed <= 0 ? listed : 0;
}

int vcore_log_filesAreOwn(const char* path, int keep) {
  if (path == nullptr || path[0] == '\0') return 0;
  if (placeOf(lockPathOf(path)) == Place::kOther) return 0;
  return rotationNamesAreOwn(path, keep) ? 1 : 0;
}

void vcore_log_resetPurgeCounter() { gPurgeCounter.store(0); }
