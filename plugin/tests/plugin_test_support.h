// What the plug-in's tests share: the allowed page, the allow-list set-up and the control's
// identities written down independently of the library's own tables.
#pragma once

#include <string>

#include "support/test_support.h"

namespace plugin_test {

inline constexpr char kAllowedOrigin[] = "https://bank.example";
inline constexpr char16_t kAllowedPage[] = u"https://bank.example/sign/page.html?x=1";

// The installation's allow-list, as the server's installation writes it.
inline void allowOrigins(const std::string& list) {
  testing_support::setMachineValue("SOFTWARE\\VELMO_II\\LocalSignServer", "AllowedOrigins", list);
}

}  // namespace plugin_test
