// Request text for the signing log, escaped as every outside value in a log line is.
#pragma once

#include <string>
#include <string_view>

#include "base/log_text.h"

inline std::string server_escapeForLog(std::string_view text) { return base::escapeForLog(text); }
