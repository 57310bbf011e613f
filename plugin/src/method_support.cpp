/*
 * Writes a method's failure line from the table into the log, and skips failures the table has no
 * line for.
 */
#include "method_support.h"

#include "ptq_acx/ptq_acx_log.h"

namespace plugin {

void logSetUp() { ptq_acx_setLog(nullptr, -1, 0); }

void logFailure(std::string_view method, Failure failure, int first, int second) {
  if (const char* line = failureLine(method, failure)) ptq_acx_logError(line, first, second);
}

}  // namespace plugin
