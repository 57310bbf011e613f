// The system's default LCID, taken from the process locale as its environment names it.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "dialog_control.h"
#include "platform/dialog_host.h"
#include "platform/winuser.h"

namespace {

constexpr LCID kEnglishUs = 0x0409;

struct ChineseRegion {
  std::string_view territory;
  LCID lcid;
};

constexpr ChineseRegion kChineseRegions[] = {
    {"TW", 0x0404}, {"CN", 0x0804}, {"HK", 0x0C04}, {"SG", 0x1004}, {"MO", 0x1404},
};

std::mutex g_lcidMutex;
std::optional<LCID> g_injectedLcid;

// The locale name that decides the messages' language, resolved as setlocale(LC_MESSAGES, "")
// resolves it, but without needing the locale to be installed.
std::string_view messagesLocaleName() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

// "language[_territory][.codeset][@modifier]"
LCID lcidOfLocaleName(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  const size_t underscore = name.find('_');
  if (underscore == std::string_view::npos || name.substr(0, underscore) != "zh") return kEnglishUs;
  const std::string_view territory = name.substr(underscore + 1);
  for (const ChineseRegion& region : kChineseRegions)
    if (territory == region.territory) return region.lcid;
  return kEnglishUs;
}

}  // namespace

namespace platform::dialog_control {

void injectSystemLcid(std::optional<LCID> lcid) {
  std::lock_guard lock(g_lcidMutex);
  g_injectedLcid = lcid;
}

}  // namespace platform::dialog_control

namespace platform {

TextLanguage textLanguageOf(LCID lcid, TextLanguage previous) {
  constexpr LCID kChinese = 4;
  const LCID primary = lcid & 0x3FF;
  const LCID sublanguage = (lcid >> 10) & 0x3F;
  if (primary != kChinese) return TextLanguage::English;
  if (sublanguage == 1 || sublanguage == 3) return TextLanguage::TraditionalChinese;
  if (sublanguage == 2) return TextLanguage::SimplifiedChinese;
  return previous;
}

}  // namespace platform

LCID GetSystemDefaultLCID() {
  {
    std::lock_guard lock(g_lcidMutex);
    if (g_injectedLcid) return *g_injectedLcid;
  }
  return lcidOfLocaleName(messagesLocaleName());
}
