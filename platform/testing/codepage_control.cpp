#include "platform_testing/codepage.h"

#include "codepage_control.h"

namespace platform_testing {

AnsiCodePageLocale::AnsiCodePageLocale(const char* localeName)
    : available_(platform::codepage_control::useLocale(localeName)) {}

AnsiCodePageLocale::~AnsiCodePageLocale() {
  if (available_) (void)platform::codepage_control::useLocale(nullptr);
}

CodePageFault::CodePageFault(int callsBefore, DWORD error) {
  platform::codepage_control::failCall(callsBefore, error);
}

CodePageFault::~CodePageFault() { platform::codepage_control::failCall(0, ERROR_SUCCESS); }

}  // namespace platform_testing
