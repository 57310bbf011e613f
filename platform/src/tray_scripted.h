// The scripted tray host (format in platform/tray_host.h).
#pragma once

#include <memory>

#include "platform/tray_host.h"

namespace platform {

std::unique_ptr<TrayHost> makeScriptedTrayHost(const char* scriptPath);

}  // namespace platform
