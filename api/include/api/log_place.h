// Where a page may put the signing log: only a plain log file name, placed in the log folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace api {

// At most 64 letters, digits, "_" or "-", then ".log" or ".txt" (the log module's rule, which
// its rotation also keeps to): no folder part, nothing that climbs out or names another file.
bool isPlainLogName(std::string_view name);

// The folder part of the "SignLogPath" value (it is the beginning of a file's path), or the
// "log" folder of the platform data folder when the value is missing or names no folder;
// with its trailing "/".
std::string logFolder();

// The log file for a name a page gave (in the ANSI code page), or nothing when the name is
// not a plain log name or when at that place, its lock file or its rotated copy stands
// anything other than the process's own regular file (a link, a FIFO, another account's
// file).
std::optional<std::string> confinedLogPath(std::string_view name);

// A size limit given in MiB as the core's KiB, computed in 64 bits: 0 (the default) for 0
// or less, INT_MAX when it would not fit an int.
int logSizeInKiB(long long mib);

}  // namespace api
