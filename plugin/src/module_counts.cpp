/*
 * Holds the process-wide module counts and fills the VT_I4 answer of refused calls.
 */
#include "module_counts.h"

namespace plugin {

platform::com::ModuleCounts& moduleCounts() {
  static platform::com::ModuleCounts counts;
  return counts;
}

void answerRefused(VARIANT* ret, int code) {
  VariantInit(ret);
  ret->vt = VT_I4;
  ret->lVal = code;
}

}  // namespace plugin
