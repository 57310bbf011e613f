#include "platform/data_folder.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace platform {

std::filesystem::path dataFolder() {
  if (const char* root = std::getenv("VELMO_PLATFORM_ROOT"); root != nullptr && *root != '\0')
    return root;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/tmp") / ".local" /
         "share" / "velmo-platform";
}

bool ensurePrivateFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  if (folder.has_parent_path() && folder.parent_path() != folder &&
      !ensurePrivateFolder(folder.parent_path()))
    return false;
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  return std::filesystem::is_directory(folder, ec);  // another process may have made it
}

}  // namespace platform
