/*
 * Finds a method's failure-line format by method name and failure kind in the kLines table, or
 * null when no row matches.
 */
#include "api/method_lines.h"

namespace api {

const char* failureLine(std::string_view method, Failure failure) {
  for (const MethodLine& row : detail::kLines) {
    if (row.method == method && row.failure == failure) return row.line;
  }
  return nullptr;
}

std::span<const MethodLine> methodLines() { return detail::kLines; }

}  // namespace api
