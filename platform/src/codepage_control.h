// Test control of the code-page stand-in, reached only through platform_testing.
#pragma once

#include "platform/win32.h"

namespace platform::codepage_control {

// Takes the ANSI code page from the named locale (null: from the environment again, at the
// next call). False, with nothing changed, when the named locale cannot be made.
bool useLocale(const char* localeName);

// The next `callsBefore` conversion calls run as usual and the one after fails with error;
// error 0 switches the fault off.
void failCall(int callsBefore, DWORD error);

}  // namespace platform::codepage_control
