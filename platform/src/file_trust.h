// Trust checks and failure records for the files of the data folder (internal to the
// stand-ins): who may have put a file there, and what a failed read or write meant.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "platform/data_folder.h"
#include "platform/win32.h"

namespace platform::files {

// The Win32 code for errno error: a full disk or quota as the disk-full codes, missing
// rights as access denied. Any other errno gives otherwise.
DWORD win32FromErrno(int error, DWORD otherwise);

void clearProblem();
void recordProblem(FileProblem problem);

// Why st (of path) may not be trusted: another account than this user or root owns it, or
// the group or others may write it. Nothing when it may be trusted.
std::optional<FileProblem> untrusted(const std::filesystem::path& path, const struct stat& st);

// The data folder and each folder from it down to folder (which lies inside it), as far as
// they exist, may be trusted; otherwise the first refused one is recorded (Untrusted, or
// NoFolder without a data folder) and the result is false.
[[nodiscard]] bool trustedFolders(const std::filesystem::path& folder);
// The opened file st of path may be trusted; otherwise it is recorded and the result is false.
[[nodiscard]] bool trustedFile(const std::filesystem::path& path, const struct stat& st);

// Records that writing path failed with errno error and returns its Win32 code.
DWORD recordWriteFailure(const std::filesystem::path& path, int error, DWORD otherwise);

// A path as one shell word, for a command in a message.
std::string shellWord(const std::string& text);

}  // namespace platform::files
