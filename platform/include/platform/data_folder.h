// The folder that holds all state of the stand-ins: $VELMO_PLATFORM_ROOT, or
// ~/.local/share/velmo-platform when it is not set, the home folder taken from HOME or else
// from the password database. Read anew on every call, so that a test can point it at a
// fresh folder.
//
// What lies there decides which modules the programs load and which keys they sign with, so
// the stand-ins trust it only as ssh trusts a key folder: the data folder, its registry/ and
// csp/ folders, the hive files and the key containers must belong to the user (or to root)
// and must not be writable by the group or others. Whatever is refused, damaged or cannot be
// written is recorded as a FileProblem that a program can name to its user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform {

// Empty when neither VELMO_PLATFORM_ROOT nor a home folder names one: nothing is then read
// or written (a made-up folder such as one under /tmp could be made first by anyone).
std::filesystem::path dataFolder();

// Creates the folder and its parents (new ones with mode 0700); false when it cannot, with
// errno telling why.
bool ensurePrivateFolder(const std::filesystem::path& folder);

// A file or folder of the data folder that was refused, is damaged or could not be written.
struct FileProblem {
  enum class Kind {
    Untrusted,  // another account owns it or may write it; nothing of it is used
    NoFolder,   // no data folder can be named (no home folder)
    Damaged,    // a hive that does not read whole
    Unwritten,  // a write failed (the disk is full, for one)
  };
  Kind kind = Kind::Damaged;
  std::filesystem::path path;
  std::string what;  // what is wrong, for a person: "the disk is full"
  std::string fix;   // the command or step that mends it; may be empty
  DWORD error = 0;   // the Win32 code the call that met it failed with
};

// "PATH: WHAT (to mend it: FIX)", for a program's message.
std::string describe(const FileProblem& problem);
// describe() escaped as outside text for a terminal or a log line: a file's name may be
// another account's choice (a file left in a folder it could write).
std::string describeEscaped(const FileProblem& problem);

// The last problem that a registry or key-container call met on this thread; a call that
// reads or writes those files clears it first. Programs name it when such a call fails
// with problem->error.
std::optional<FileProblem> lastFileProblem();
// Forgets it, so that a caller can tell a problem met by the calls it makes next (a signature
// through a front end's layers, say) from an older one.
void forgetFileProblem();

// Every problem that keeps the data folder from being used whole, in this order: no data
// folder; the data folder, registry/ or csp/ refused, or in csp/ a key store folder, a key
// container or a file of one; each hive file refused or not reading whole. What does not exist
// yet is no problem.
std::vector<FileProblem> checkDataFolder();

}  // namespace platform
