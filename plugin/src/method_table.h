// The one table of IPtqAcxCtrl's methods that late-bound calls, C-style slot calls and
// the NPAPI side all go through.
#pragma once

#include "platform/com_dispatch.h"

namespace plugin {

constexpr size_t kMethodCount = 49;
extern const platform::com::MethodRow kMethodRows[kMethodCount];
inline platform::com::MethodTable methodTable() { return kMethodRows; }

}  // namespace plugin
