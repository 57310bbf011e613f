// A text as a JSON string literal for the lines our own tools and hosts write: quote and
// backslash escaped, control characters as \u00XX, every other byte as it stands.
#pragma once

#include <string>
#include <string_view>

namespace base {

void appendJsonString(std::string& out, std::string_view text);
std::string jsonString(std::string_view text);

}  // namespace base
