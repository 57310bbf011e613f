// The one table of IPtqAcxCtrl's methods that late-bound calls, C-style slot calls and
// the NPAPI side all go through, expanded from the method list.
#pragma once

#include "control_method_list.h"
#include "platform/com_dispatch.h"

namespace plugin {

// A method's position in the list; its vtable slot is kFirstMethodSlot plus it.
enum class MethodIndex : int {
#define ACX_INDEX(name, dispid, script, params) name,
  PTQ_ACX_CTRL_METHODS(ACX_INDEX)
#undef ACX_INDEX
  Count
};

// IUnknown's three slots and IDispatch's four come first.
constexpr int kFirstMethodSlot = 7;
constexpr size_t kMethodCount = static_cast<size_t>(MethodIndex::Count);
extern const platform::com::MethodRow kMethodRows[kMethodCount];
inline platform::com::MethodTable methodTable() { return kMethodRows; }

}  // namespace plugin
