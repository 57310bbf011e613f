// The bodies of IPtqAcxCtrl's methods, one per row of the method list, over the plug-in's
// module state. Each leaves its result in *ret (VariantInit first) and never fails the call
// itself. The control's methods and the NPAPI road's handlers both call them.
#pragma once

#include "arg_readers.h"
#include "control_method_list.h"
#include "platform/oleauto.h"

namespace plugin::methods {

#define ACX_DECLARE_BODY(name, dispid, script, params) void name(ACX_DECLARE_BODY_PARAMS(params) VARIANT* ret);
PTQ_ACX_CTRL_METHODS(ACX_DECLARE_BODY)
#undef ACX_DECLARE_BODY

}  // namespace plugin::methods
