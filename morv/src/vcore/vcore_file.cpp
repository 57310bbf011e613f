/*
 * Wraps POSIX calls for files and folders: existence and size tests, loading a whole file into a
 * vcore_malloc block, replacing one file with another by rename, splitting a path at its last
 * slash or backslash, and listing a folder in sorted order. Where a file is both tested and read,
 * one descriptor is opened and judged through fstat. fileName and dirName share copyOut, so both
 * report the needed length when given no buffer. vcore_dir_listFiles builds on vcore_dir_list and
 * keeps only regular files.
 */
#include "morv/vcore_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/owners.h"
#include "base/posix.h"
#include "platform/module.h"
#include "morv/vcore_codec.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_mem.h"
#include "vcore/arg_check.h"

namespace {

constexpr size_t kMaxPathChars = 255;
constexpr size_t kMaxListedChars = 254;


bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The path with one trailing separator dropped.
std::string_view trimmedPath(const char* path) {
  std::string_view view(path);
  if (!view.empty() && vcore_path_isSeparator(view.back())) view.remove_suffix(1);
  return view;
}

// Either separator counts, and with both present the later one wins: "a\\b/c" gives 3. npos means
// neither occurs.
size_t lastSeparator(std::string_view view) {
  const size_t slash = view.rfind('/');
  const size_t backslash = view.rfind('\\');
  if (slash == std::string_view::npos) return backslash;
  if (backslash == std::string_view::npos) return slash;
  return std::max(slash, backslash);
}

// A null out asks only for the length; no terminator is written, so out needs room for just the
// part's characters.
int copyOut(std::string_view part, char* out, int outSize) {
  if (part.size() > static_cast<size_t>(INT_MAX)) return VCORE_ERR_BUFFER_TOO_SMALL;
  const int length = static_cast<int>(part.size());
  if (out == nullptr) return length;
  if (outSize < length) return VCORE_ERR_BUFFER_TOO_SMALL;
  std::copy(part.begin(), part.end(), out);
  return length;
}

// O_NONBLOCK: a FIFO or a file under another process's lease must not hold the caller.
base::UniqueFd openForReading(const char* path) {
  return base::UniqueFd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

using DirPtr = base::COwned<DIR, &closedir>;
using StrArrayPtr = base::COwned<vcore_strarray, &vcore_strarray_free>;

}  // namespace

// Gives 1 only for a path that opens for reading and is not a folder, so an unreadable file counts
// as absent.
int vcore_file_exists(const char* path) {
  if (isEmpty(path)) return 0;
  const base::UniqueFd file = openForReading(path);
  if (!file.valid()) return 0;
  // Linux opens a folder for reading where Windows refuses it.
  struct stat st;
  return fstat(file.get(), &st) == 0 && !S_ISDIR(st.st_mode) ? 1 : 0;
}

int vcore_file_load(const char* path, unsigned char** out) {
  if (!vcore::checkArgsSilently().notNull(path).notNull(out)) return VCORE_ERR_ARG;
  // Opened first and judged by the descriptor, so the file judged is the file read.
  const base::UniqueFd file = openForReading(path);
  struct stat st;
  // A failed open is told apart by stat: -1 when nothing is at the path, VCORE_ERR_OPEN when
  // something is there but cannot be opened.
  if (!file.valid()) return stat(path, &st) != 0 ? -1 : VCORE_ERR_OPEN;
  if (fstat(file.get(), &st) != 0) return VCORE_ERR_OPEN;
  if (S_ISDIR(st.st_mode)) return 0;  // Windows reports a folder's size as 0
  if (!S_ISREG(st.st_mode)) return VCORE_ERR_OPEN;
  // An empty file returns 0 and leaves *out as it was, as a folder does.
  if (st.st_size == 0) return 0;
  // Sizes from INT_MAX up are refused, so size + 1 cannot overflow and the size fits the int
  // result.
  if (st.st_size < 0 || st.st_size >= INT_MAX) {
    *out = nullptr;
    return VCORE_ERR_READ;
  }
  const auto size = static_cast<size_t>(st.st_size);
  // The block owns the memory until release, so a failed read frees it.
  vcore::VcorePtr<unsigned char> block(static_cast<unsigned char*>(vcore_malloc(size + 1)));
  if (!base::readExactly(file.get(), block.get(), size)) {
    *out = nullptr;
    return VCORE_ERR_READ;
  }
  *out = block.release();
  return static_cast<int>(size);
}

int64_t vcore_file_size(const char* path) {
  struct stat st;
  // stat follows links and also answers for folders; -1 for an empty path or a failed stat.
  if (isEmpty(path) || stat(path, &st) != 0) return -1;
  return st.st_size;
}

int vcore_file_replace(const char* destination, const char* source) {
  if (!vcore::checkArgsSilently().notEmpty(destination).notEmpty(source)) return VCORE_ERR_ARG;
  // The source must be a readable file that is not a folder; a destination that exists is removed
  // before the rename.
  if (!vcore_file_exists(source)) return VCORE_ERR_NO_FILE;
  // unlink, not remove(): remove() would also delete an empty folder, which Windows refuses.
  if (access(destination, F_OK) == 0 && unlink(destination) != 0) return VCORE_ERR_REMOVE;
  if (std::rename(source, destination) != 0) return VCORE_ERR_RENAME;
  return 0;
}

int vcore_dir_exists(const char* path) {
  if (isEmpty(path)) return 0;
  std::string_view view(path);
  size_t limit = kMaxPathChars;
  // One trailing separator is dropped, except from a lone "/", and the path is cut to 255
  // characters, or 254 after the drop; "logs/" tests "logs".
  if (view.size() > 1 && vcore_path_isSeparator(view.back())) {
    view.remove_suffix(1);
    limit = kMaxPathChars - 1;
  }
  const std::string used(view.substr(0, limit));
  struct stat st;
  return stat(used.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int vcore_path_fileName(const char* path, char* out, int outSize) {
  if (!vcore::checkArgsSilently().notEmpty(path)) return VCORE_ERR_ARG;
  // "a/b/" gives "b", and a path with no separator is its own name.
  const std::string_view view = trimmedPath(path);
  const size_t cut = lastSeparator(view);
  return copyOut(cut == std::string_view::npos ? view : view.substr(cut + 1), out, outSize);
}

int vcore_path_dirName(const char* path, char* out, int outSize) {
  if (!vcore::checkArgsSilently().notEmpty(path)) return VCORE_ERR_ARG;
  // "a/b/" gives "a", while "name" and "/x" both give an empty folder of length 0.
  const std::string_view view = trimmedPath(path);
  const size_t cut = lastSeparator(view);
  return copyOut(cut == std::string_view::npos ? std::string_view() : view.substr(0, cut), out, outSize);
}

int vcore_dir_list(const char* folder, vcore_strarray** list) {
  if (!vcore::checkArgsSilently().notNull(folder).notNull(list)) return VCORE_ERR_ARG;
  if (!vcore_dir_exists(folder)) return VCORE_ERR_NOT_FOLDER;
  // Read the folder directly (no change of the current folder, which is process-wide) and
  // sort, so that every machine lists in the same order.
  const DirPtr dir(opendir(folder));
  if (!dir) return VCORE_ERR_NOT_FOLDER;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir.get())) names.emplace_back(entry->d_name);
  std::sort(names.begin(), names.end());
  // An existing list is appended to, not replaced.
  if (*list == nullptr) *list = vcore_strarray_new();
  for (const auto& name : names) {
    char text[kMaxListedChars + 2] = {};
    // Each entry is the folder and the name joined by "/", cut to 254 characters.
    std::snprintf(text, kMaxListedChars + 1, "%s/%s", folder, name.c_str());
    vcore_strarray_append(*list, text);
  }
  return static_cast<int>(std::min<size_t>(names.size(), INT_MAX));
}

int vcore_dir_listFiles(const char* folder, vcore_strarray** list) {
  if (!vcore::checkArgsSilently().notNull(folder).notNull(list)) return VCORE_ERR_ARG;
  vcore_strarray* listing = nullptr;
  const int listed = vcore_dir_list(folder, &listing);
  // The full listing lives in a temporary array that StrArrayPtr frees on every return.
  const StrArrayPtr all(listing);
  // An error or an empty listing is passed on unchanged.
  if (listed <= 0) return listed;
  if (*list == nullptr) *list = vcore_strarray_new();
  int files = 0;
  for (int i = 0; i < vcore_array_count(all.get()); ++i) {
    const char* entry = vcore_array_get(all.get(), i);
    struct stat st;
    // stat follows links, so a link to a regular file is kept; entries that fail stat are skipped.
    if (isEmpty(entry) || stat(entry, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    vcore_strarray_append(*list, entry);
    ++files;
  }
  return files;
}

HMODULE vcore_loadLibrary(const char* path) {
  if (isEmpty(path)) return nullptr;
  WCHAR* wide = nullptr;
  // The path is converted from the ANSI code page for LoadLibraryW; owner frees the wide copy on
  // every return.
  if (vcore_acpToUnicode(path, &wide) < 0) return nullptr;
  const vcore::VcorePtr<WCHAR[]> owner(wide);
  HMODULE module = LoadLibraryW(wide);
  // A failure is logged twice: the Win32 error code, then the loader's own text for the path.
  if (module == nullptr) {
    VCORE_LOG_WIN32("LoadLibraryW");
    VCORE_LOG("%s: %s", path, platform::module::lastLoadError().c_str());
  }
  return module;
}
