// The sessions stand-in's reader of a session leader's environment (/proc/<pid>/environ) on
// arbitrary bytes. What it takes must be whole zero-terminated entries of the input, at most
// one per name, in the fixed order of the names, each with a value of 1 to PATH_MAX bytes.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "session_source.h"

namespace {

constexpr std::string_view kNames[] = {"DISPLAY=", "XAUTHORITY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR="};

bool isWholeEntryOf(std::string_view block, const std::string& entry) {
  const std::string terminated = entry + '\0';
  return block.starts_with(terminated) || block.find('\0' + terminated) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string_view block(reinterpret_cast<const char*>(data), size);
  size_t nextName = 0;
  for (const auto& entry : platform::sessions::sessionVariables(block)) {
    while (nextName < std::size(kNames) && !entry.starts_with(kNames[nextName])) ++nextName;
    if (nextName == std::size(kNames)) __builtin_trap();  // an unknown name, or out of order
    const size_t valueLength = entry.size() - kNames[nextName].size();
    if (valueLength == 0 || valueLength > PATH_MAX) __builtin_trap();
    if (entry.find('\0') != std::string::npos || !isWholeEntryOf(block, entry)) __builtin_trap();
    ++nextName;
  }
  return 0;
}
