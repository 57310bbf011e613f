#include "platform/data_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "account.h"
#include "file_trust.h"
#include "platform/registry.h"
#include "reg_hive.h"

namespace platform {
namespace {

// HOME, else the home folder the password database gives the user; empty when neither does.
std::filesystem::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  const auto account = accountOf(geteuid());
  return account && account->home.is_absolute() ? account->home : std::filesystem::path();
}

void addIfUntrusted(const std::filesystem::path& path, std::vector<FileProblem>& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  if (auto problem = files::untrusted(path, st)) out.push_back(std::move(*problem));
}

}  // namespace

std::filesystem::path dataFolder() {
  if (const char* root = std::getenv("VELMO_PLATFORM_ROOT"); root != nullptr && *root != '\0') return root;
  const std::filesystem::path home = homeFolder();
  if (home.empty()) return {};
  return home / ".local" / "share" / "velmo-platform";
}

bool ensurePrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) {
    errno = ENOENT;
    return false;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  if (folder.has_parent_path() && folder.parent_path() != folder &&
      !ensurePrivateFolder(folder.parent_path()))
    return false;
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  const int error = errno;
  if (std::filesystem::is_directory(folder, ec)) return true;  // another process may have made it
  errno = error;
  return false;
}

std::vector<FileProblem> checkDataFolder() {
  std::vector<FileProblem> problems;
  const std::filesystem::path root = dataFolder();
  if (!files::trustedFolders(root)) {
    problems.push_back(*lastFileProblem());
    files::clearProblem();
    return problems;
  }
  for (const char* below : {"registry", "csp"}) addIfUntrusted(root / below, problems);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root / "csp", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) addIfUntrusted(it->path(), problems);
  if (!problems.empty()) return problems;
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    if (auto problem = registry::hiveProblem(hive)) problems.push_back(std::move(*problem));
  return problems;
}

}  // namespace platform
