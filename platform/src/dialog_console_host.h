// The console host: asks on the controlling terminal where there is no display.
#pragma once

#include <memory>

#include "base/posix.h"
#include "platform/dialog_host.h"

namespace platform {

// A host over /dev/tty when standard input is the controlling terminal; nothing otherwise.
std::unique_ptr<DialogHost> makeConsoleHost();

// A console host reading answers from in and writing the dialogs to out (tests: pipes).
std::unique_ptr<DialogHost> makeConsoleHostOn(base::UniqueFd in, base::UniqueFd out);

}  // namespace platform
