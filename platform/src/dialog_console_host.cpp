#include "dialog_console_host.h"

namespace platform {

std::unique_ptr<DialogHost> makeConsoleHost() { return nullptr; }

}  // namespace platform
