// Test control of the code-page stand-in: choose the ANSI code page's locale and make a
// later conversion call fail.
#pragma once

#include "platform/win32.h"

namespace platform_testing {

// Takes the ANSI code page from the named locale (e.g. "zh_CN.GBK") for the object's life;
// afterwards it is read from the environment again. available() is false when the locale
// is not installed, and then nothing changed.
class AnsiCodePageLocale {
 public:
  explicit AnsiCodePageLocale(const char* localeName);
  ~AnsiCodePageLocale();
  AnsiCodePageLocale(const AnsiCodePageLocale&) = delete;
  AnsiCodePageLocale& operator=(const AnsiCodePageLocale&) = delete;
  bool available() const { return available_; }

 private:
  bool available_;
};

// The next callsBefore calls of MultiByteToWideChar/WideCharToMultiByte run as usual and
// the one after fails with error, for the object's life.
class CodePageFault {
 public:
  CodePageFault(int callsBefore, DWORD error);
  ~CodePageFault();
  CodePageFault(const CodePageFault&) = delete;
  CodePageFault& operator=(const CodePageFault&) = delete;
};

}  // namespace platform_testing
