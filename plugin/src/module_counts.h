// What every control object of the process shares: the module's object and lock counts
// and the result VARIANT helpers of the method bodies.
#pragma once

#include "platform/com_module.h"
#include "platform/oleauto.h"
#include "plugin_errors.h"

namespace plugin {

platform::com::ModuleCounts& moduleCounts();

// A refused call's answer: VT_I4 holding the code; no state changes.
void answerRefused(VARIANT* ret, int code);

}  // namespace plugin
