// The COM module's object and lock counts, which every control object of the process
// shares, and the answer of a refused call. The signing state is plugin_state.h's.
#pragma once

#include "platform/com_module.h"
#include "platform/oleauto.h"
#include "plugin_errors.h"

namespace plugin {

platform::com::ModuleCounts& moduleCounts();

// A refused call's answer: VT_I4 holding the code; no state changes.
void answerRefused(VARIANT* ret, int code);

}  // namespace plugin
