// The argument checks of the library's entry points (base/arg_check.h) bound to its
// diagnostics channel.
#pragma once

#include "base/arg_check.h"
#include "morv/vcore_diag.h"

namespace vcore {

using base::ArgFault;

// Checks of operation's arguments; the first failure is logged from the caller's file and line.
inline base::ArgCheck checkArgs(const char* operation, const char* sourcePath = __builtin_FILE(),
                                int line = __builtin_LINE()) {
  return base::ArgCheck(&vcore_log_printf, operation, sourcePath, line);
}

// Checks whose failure is answered with the code alone: the entry point logs nothing for a
// bad argument.
inline base::ArgCheck checkArgsSilently() { return base::ArgCheck::silent(); }

}  // namespace vcore
