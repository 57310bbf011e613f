#include "api/log_place.h"

#include <climits>
#include <filesystem>

#include "morv/vcore_log.h"
#include "platform/data_folder.h"
#include "ptq_acx/ptq_acx_log.h"

namespace api {

bool isPlainLogName(std::string_view name) {
  return vcore_log_isPlainFileName(std::string(name).c_str()) != 0;
}

std::string logFolder() {
  char value[256] = {};
  if (ptq_acx_getSignLogPath(value, sizeof value - 1) > 0) {
    const std::string_view path(value);
    const size_t last = path.find_last_of("/\\");
    if (last != std::string_view::npos) return std::string(path.substr(0, last + 1));
  }
  const std::filesystem::path folder = platform::dataFolder() / "log";
  platform::ensurePrivateFolder(folder);
  return folder.string() + "/";
}

std::optional<std::string> confinedLogPath(std::string_view name) {
  if (!isPlainLogName(name)) return std::nullopt;
  std::string path = logFolder() + std::string(name);
  // The log writes only into the process's own regular files (never through a link, into a
  // FIFO or into another account's file), so a log set up over anything else would drop
  // every line while the page hears 0.
  if (ptq_acx_logPlaceIsOwn(path.c_str()) == 0) return std::nullopt;
  return path;
}

int logSizeInKiB(long long mib) {
  if (mib <= 0) return 0;
  return mib > INT_MAX / 1024 ? INT_MAX : static_cast<int>(mib * 1024);
}

}  // namespace api
