// The control's COM identities and names, as registration and the class factory use them.
#pragma once

#include "platform/com.h"

namespace plugin {

extern const CLSID CLSID_PtqAcxCtrl;
extern const IID IID_IPtqAcxCtrl;
extern const GUID LIBID_ptq_acx_v3Lib;
extern const GUID APPID_ptq_acx_v3;

inline constexpr char16_t kProgId[] = u"ptq_acx_v3.PtqAcxCtrl.1";
inline constexpr char16_t kVersionIndependentProgId[] = u"ptq_acx_v3.PtqAcxCtrl";
inline constexpr char16_t kClassDescription[] = u"PtqAcxCtrl Class";
inline constexpr char16_t kVersion[] = u"3.0.25";
inline constexpr char16_t kMimeType[] = u"application/hxpr-signer-plugin";

}  // namespace plugin
