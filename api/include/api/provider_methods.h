// The provider list method: a typed request and one run step over the system's CSPs.
#pragma once

#include "api/cert_methods.h"

namespace api {

// The method takes no arguments.
struct ListProvidersRequest {};
// Every provider name followed by "$", or -1057 with the text empty when the list does not
// fit the answer field (4095 characters).
[[nodiscard]] TextResult runListProviders(const ListProvidersRequest& request);

}  // namespace api
