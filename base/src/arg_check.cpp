/*
 * Records the first failed argument check of a chain and reports it once through a printf-style
 * reporter, naming the operation, the argument and the rule it broke, with the caller's file and
 * line. Once the chain has failed, each later check does nothing.
 */
#include "base/arg_check.h"

#include <cstring>

namespace base {

// Marks the chain failed for good and returns true only when a reporter is set, so a check without
// one fails quietly.
bool ArgCheck::fail() {
  passed_ = false;
  return report_ != nullptr;
}

// Keeps the part after the last slash, e.g. a/b/c.cpp gives c.cpp; a null path gives an empty
// name.
const char* ArgCheck::sourceFile() const {
  if (sourcePath_ == nullptr) return "";
  const char* slash = std::strrchr(sourcePath_, '/');
  return slash != nullptr ? slash + 1 : sourcePath_;
}

ArgCheck& ArgCheck::atLeast(long long value, int minimum, const char* name) {
  if (passed_ && value < minimum && fail())
    report_(sourceFile(), line_, "%s arg %s is < %d", operation_, name, minimum);
  return *this;
}

ArgCheck& ArgCheck::require(bool ok, ArgFault fault, const char* name) {
  if (!passed_ || ok || !fail()) return *this;
  switch (fault) {
    case ArgFault::kNull: report_(sourceFile(), line_, "%s arg %s is NULL", operation_, name); break;
    case ArgFault::kNotPositive: report_(sourceFile(), line_, "%s arg %s is <= 0", operation_, name); break;
    case ArgFault::kNegative: report_(sourceFile(), line_, "%s arg %s is < 0", operation_, name); break;
    case ArgFault::kNullOrEmpty:
      report_(sourceFile(), line_, "%s arg %s is NULL or length 0", operation_, name);
      break;
  }
  return *this;
}

}  // namespace base
