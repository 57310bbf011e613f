// SYSTEMTIME, the conversion of a UTC SYSTEMTIME to local time, in the process's time zone
// (the TZ environment and /etc/localtime, as localtime_r sees them), and of a FILETIME to a
// SYSTEMTIME.
#pragma once

#include "platform/win32.h"

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;  // 1-12
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// timeZone must be null (the current zone); others fail with ERROR_CALL_NOT_IMPLEMENTED.
// Fields out of range: FALSE with ERROR_INVALID_PARAMETER, *local untouched.
BOOL SystemTimeToTzSpecificLocalTime(const void* timeZone, const SYSTEMTIME* utc, SYSTEMTIME* local);

// The calendar fields of a FILETIME, without a change of zone. A time at or past 2^63
// intervals: FALSE with ERROR_INVALID_PARAMETER, *systemTime untouched.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
