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

bool addIfUntrusted(const std::filesystem::path& path, std::vector<FileProblem>& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return true;
  auto problem = files::untrusted(path, st);
  if (!problem) return true;
  out.push_back(std::move(*problem));
  return false;
}

// The folders in folder, or with files every entry, but never a symbolic link: a link is
// refused where it is read.
std::vector<std::filesystem::path> entriesOf(const std::filesystem::path& folder, bool files) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    if (files || it->is_directory(ec)) found.push_back(it->path());
  }
  return found;
}

// Each key store, each key container in it and each file of a container: another account
// could have put a key there for the user's certificate to sign with.
void addUntrustedKeyContainers(const std::filesystem::path& csp, std::vector<FileProblem>& out) {
  for (const auto& keyStore : entriesOf(csp, false)) {
    if (!addIfUntrusted(keyStore, out)) continue;
    for (const auto& container : entriesOf(keyStore, false))
      if (addIfUntrusted(container, out))
        for (const auto& file : entriesOf(container, true)) addIfUntrusted(file, out);
  }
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

void forgetFileProblem() { files::clearProblem(); }

std::vector<FileProblem> checkDataFolder() {
  std::vector<FileProblem> problems;
  const std::filesystem::path root = dataFolder();
  if (!files::trustedFolders(root)) {
    problems.push_back(*lastFileProblem());
    files::clearProblem();
    return problems;
  }
  addIfUntrusted(root / "registry", problems);
  if (addIfUntrusted(root / "csp", problems)) addUntrustedKeyContainers(root / "csp", problems);
  if (!problems.empty()) return problems;
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    if (auto problem = registry::hiveProblem(hive)) problems.push_back(std::move(*problem));
  return problems;
}

}  // namespace platform
