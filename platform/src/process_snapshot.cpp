#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_writer.h"
#include "kernel_object.h"
#include "platform/tlhelp32.h"

namespace {

struct ProcessRecord {
  DWORD pid;
  std::string imageName;
};

struct Snapshot : platform::kernel::Object {
  std::vector<ProcessRecord> processes;
  size_t next = 0;
};

// A /proc entry names a process only when it is all digits.
bool parsePid(std::string_view name, DWORD& pid) {
  if (name.empty() || name.size() > 9) return false;
  DWORD value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<DWORD>(c - '0');
  }
  pid = value;
  return true;
}

// The base name of the process's executable; empty when it cannot be read.
std::string imageNameOf(const std::string& pidText) {
  const std::string link = "/proc/" + pidText + "/exe";
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
  std::string_view path(target, static_cast<size_t>(n));
  // The kernel marks an executable that was replaced or removed since the start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<ProcessRecord> listProcesses() {
  std::vector<ProcessRecord> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = readdir(dir)) {
    DWORD pid = 0;
    if (!parsePid(e->d_name, pid)) continue;
    std::string name = imageNameOf(e->d_name);
    if (!name.empty()) out.push_back({pid, std::move(name)});
  }
  closedir(dir);
  return out;
}

BOOL fillEntry(HANDLE snapshot, PROCESSENTRY32* entry, bool first) {
  auto s = platform::kernel::lookup<Snapshot>(snapshot);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (entry == nullptr || entry->dwSize != sizeof(PROCESSENTRY32)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (first) s->next = 0;
  if (s->next >= s->processes.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const ProcessRecord& p = s->processes[s->next++];
  *entry = PROCESSENTRY32{};
  entry->dwSize = sizeof(PROCESSENTRY32);
  entry->th32ProcessID = p.pid;
  entry->cntThreads = 1;
  // A Linux file name has at most 255 bytes, so it always fits.
  (void)base::setTextField(entry->szExeFile, p.imageName);
  return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  if (flags != TH32CS_SNAPPROCESS || processId != 0) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return INVALID_HANDLE_VALUE;
  }
  auto snapshot = std::make_shared<Snapshot>();
  snapshot->processes = listProcesses();
  return platform::kernel::openHandle(std::move(snapshot));
}

BOOL Process32First(HANDLE snapshot, PROCESSENTRY32* entry) { return fillEntry(snapshot, entry, true); }
BOOL Process32Next(HANDLE snapshot, PROCESSENTRY32* entry) { return fillEntry(snapshot, entry, false); }
