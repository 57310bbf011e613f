// The control's dual interface: IDispatch, then its methods in vtable slots 7 onwards, in
// the order of the method list. Every method answers S_OK; its result is in *ret.
#pragma once

#include "control_method_list.h"
#include "platform/com.h"

class IPtqAcxCtrl : public IDispatch {
 public:
#define ACX_DECLARE_PURE(name, dispid, script, params) virtual HRESULT name(ACX_DECLARE(params) VARIANT* ret) = 0;
  PTQ_ACX_CTRL_METHODS(ACX_DECLARE_PURE)
#undef ACX_DECLARE_PURE
};
