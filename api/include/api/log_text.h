// Request text for the signing log: a page must not be able to forge log lines, so control
// characters are written as \r, \n, \t or \xHH.
#pragma once

#include <string>
#include <string_view>

namespace api {
std::string escapeForLog(std::string_view text);
}  // namespace api
