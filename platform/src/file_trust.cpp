#include "file_trust.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "account.h"
#include "base/log_text.h"

namespace platform::files {
namespace {

thread_local std::optional<FileProblem> tProblem;

// The user's login name, or the uid in decimal when the password database has none.
std::string userName(uid_t uid) {
  const auto account = accountOf(uid);
  return account && !account->name.empty() ? account->name : std::to_string(uid);
}

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Root may change anything anyway; a file of root's is as safe as one of the user's.
bool mayBeTrusted(const struct stat& st) {
  return (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool plainShellByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("_./-+:@%,=", c) != nullptr;
}

}  // namespace

DWORD win32FromErrno(int error, DWORD otherwise) {
  switch (error) {
    case ENOSPC: return ERROR_DISK_FULL;
    case EDQUOT: return ERROR_HANDLE_DISK_FULL;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return otherwise;
  }
}

void clearProblem() { tProblem.reset(); }
void recordProblem(FileProblem problem) { tProblem = std::move(problem); }

std::string shellWord(const std::string& text) {
  bool plain = !text.empty();
  for (unsigned char c : text) plain = plain && plainShellByte(c);
  if (plain) return text;
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<FileProblem> untrusted(const std::filesystem::path& path, const struct stat& st) {
  if (mayBeTrusted(st)) return std::nullopt;
  const uid_t me = geteuid();
  const bool folder = S_ISDIR(st.st_mode);
  if (st.st_uid != me && st.st_uid != 0)
    return FileProblem{FileProblem::Kind::Untrusted, path,
                       "it belongs to another account (" + userName(st.st_uid) + "), not to " + userName(me) +
                           ", and may hold what that account put there",
                       "check what it holds, then as root: chown " + std::string(folder ? "-R " : "") + userName(me) +
                           " " + shellWord(path.string()) + " (or move it aside)",
                       ERROR_ACCESS_DENIED};
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return FileProblem{FileProblem::Kind::Untrusted, path,
                       std::string(folder ? "the folder" : "the file") + " is writable by " +
                           ((st.st_mode & S_IWOTH) != 0 ? "every account" : "its group") + " (mode " +
                           modeText(st.st_mode) + ")",
                       "chmod " + std::string(folder ? "700 " : "600 ") + shellWord(path.string()),
                       ERROR_ACCESS_DENIED};
  return std::nullopt;
}

bool trustedFile(const std::filesystem::path& path, const struct stat& st) {
  auto problem = untrusted(path, st);
  if (!problem) return true;
  recordProblem(std::move(*problem));
  return false;
}

bool trustedFolders(const std::filesystem::path& folder) {
  const std::filesystem::path root = dataFolder();
  if (root.empty()) {
    recordProblem(FileProblem{FileProblem::Kind::NoFolder, {},
                              "no data folder: HOME is not set and the password database names no home folder",
                              "set VELMO_PLATFORM_ROOT (or HOME)", ERROR_PATH_NOT_FOUND});
    return false;
  }
  // One text grows from the data folder down (every signature walks here, more than once):
  // a path is made only of a folder to report.
  std::string at = root.native();
  const std::filesystem::path below = folder.lexically_relative(root);
  auto part = below.begin();
  for (;;) {
    struct stat st;
    if (::stat(at.c_str(), &st) != 0) return true;  // what is not there yet is made private
    if (!mayBeTrusted(st) && !trustedFile(at, st)) return false;
    while (part != below.end() && (part->empty() || *part == ".")) ++part;
    if (part == below.end() || *part == "..") return true;
    if (at.back() != '/') at += '/';
    at += (part++)->native();
  }
}

DWORD recordWriteFailure(const std::filesystem::path& path, int error, DWORD otherwise) {
  const DWORD code = win32FromErrno(error, otherwise);
  std::string what;
  std::string fix;
  switch (error) {
    case ENOSPC:
      what = "the disk is full";
      fix = "free some space on its disk, then try again";
      break;
    case EDQUOT:
      what = "the disk is full (the account's disk quota is used up)";
      fix = "free some space within the quota, then try again";
      break;
    default:
      what = std::string("it cannot be written: ") + std::strerror(error);
      break;
  }
  recordProblem(FileProblem{FileProblem::Kind::Unwritten, path, std::move(what), std::move(fix), code});
  return code;
}

}  // namespace platform::files

namespace platform {

std::string describe(const FileProblem& problem) {
  std::string text = problem.path.empty() ? problem.what : problem.path.string() + ": " + problem.what;
  if (!problem.fix.empty()) text += "; to mend it: " + problem.fix;
  return text;
}

std::string describeEscaped(const FileProblem& problem) { return base::escapeForLog(describe(problem)); }

std::optional<FileProblem> lastFileProblem() { return files::tProblem; }

}  // namespace platform
