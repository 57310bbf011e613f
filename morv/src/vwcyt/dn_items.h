// The DN splitter shared by the name readers of the module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vwcyt {

// attr=value items of an X.500 text, as vwcyt_dn_split cuts them.
std::vector<std::string> splitDn(std::string_view dn);
// The values of attr (exact comparison) in DN order.
std::vector<std::string> valuesOf(std::string_view dn, std::string_view attr);

}  // namespace vwcyt
