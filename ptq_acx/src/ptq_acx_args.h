// The argument checks of the core's entry points, reported into the signing log.
#pragma once

#include "base/arg_check.h"

// base::ArgReporter into the signing log (level 1).
void ptq_acx_argReport(const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

namespace ptq_acx {

inline base::ArgCheck checkArgs(const char* operation, const char* sourcePath = __builtin_FILE(),
                                int line = __builtin_LINE()) {
  return base::ArgCheck(&ptq_acx_argReport, operation, sourcePath, line);
}

}  // namespace ptq_acx
