// Which pages may call the control: the origin of the page's URL must be on the
// installation's allow-list of page origins, the list the local signing server serves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oleauto.h"

namespace plugin {

// "scheme://host[:port]" of an http or https URL, scheme and host in lower case and the
// scheme's default port left out; nothing for any other URL (no scheme, another scheme,
// user information, an empty or malformed host or port).
std::optional<std::string> originOf(std::u16string_view url);

// The allow-list of the installation (the value "AllowedOrigins" of the local signing
// server's installation key, entries separated by blanks or commas).
std::vector<std::string> allowedOrigins();

// url's origin is on the allow-list. A null or empty url is never allowed.
bool pageOriginAllowed(BSTR url);

}  // namespace plugin
