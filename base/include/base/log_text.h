// Outside text for a log line: a page or a certificate must not be able to forge log lines
// or reach a terminal, so control characters are written as \r, \n, \t or \xHH and a
// backslash is doubled.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string escapeForLog(std::string_view text);

}  // namespace base
