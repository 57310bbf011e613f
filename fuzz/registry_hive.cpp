// The registry stand-in's hive reader on arbitrary text. Whatever it accepts must write out
// as a text that reads back to the same hive: write(read(write(read(x)))) == write(read(x)).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "reg_hive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto hive = platform::registry::readHiveText(text, "HKEY_CURRENT_USER");
  if (!hive) return 0;
  const std::string once = platform::registry::writeHiveText(*hive, "HKEY_CURRENT_USER");
  const auto again = platform::registry::readHiveText(once, "HKEY_CURRENT_USER");
  if (!again) __builtin_trap();  // our own output must read back
  if (platform::registry::writeHiveText(*again, "HKEY_CURRENT_USER") != once) __builtin_trap();
  return 0;
}
