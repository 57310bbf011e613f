// What the method bodies share: the log set-up, failure lines from the table, and a
// signing session over the module state.
#pragma once

#include <string_view>

#include "api/method_lines.h"
#include "plugin_state.h"

namespace plugin {

using api::Failure;
using api::failureLine;

// The plug-in's log set-up: (re)opens the registry-named log, else leaves the log as it is.
void logSetUp();

// The method's line for a failure (nothing when the table has none), its two numbers given.
void logFailure(std::string_view method, Failure failure, int first, int second);

}  // namespace plugin
