// The console host: asks on the controlling terminal where there is no display.
#pragma once

#include <memory>

#include "platform/dialog_host.h"

namespace platform {

// A host over /dev/tty when standard input is a terminal; nothing otherwise.
std::unique_ptr<DialogHost> makeConsoleHost();

}  // namespace platform
