// Registration of the control: the module and class scripts and the type library's keys.
#pragma once

#include <string>

#include "platform/com.h"

namespace plugin {

// modulePath: the library file's full path (UTF-16). Win32 results are mapped to
// SELFREG_E_CLASS (scripts) or SELFREG_E_TYPELIB (type library keys).
HRESULT registerServer(const std::u16string& modulePath);
HRESULT unregisterServer(const std::u16string& modulePath);

}  // namespace plugin
