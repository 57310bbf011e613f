// Test control of the dialog stand-ins, reached only through platform_testing: the injected
// system LCID and scripted hosts built from a text.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "dialog_trace.h"
#include "platform/dialog_host.h"

namespace platform::dialog_control {

// GetSystemDefaultLCID answers lcid until reset with nothing.
void injectSystemLcid(std::optional<LCID> lcid);

// A scripted host over the script text (one action per line) tracing into trace.
std::unique_ptr<DialogHost> makeScriptedHost(std::string_view script, std::shared_ptr<TraceLog> trace);

}  // namespace platform::dialog_control
