/*
 * Converts Windows-style time structures on POSIX: a UTC SYSTEMTIME becomes local time through
 * timegm and localtime_r, and a FILETIME tick count becomes a UTC SYSTEMTIME through plain day
 * arithmetic. The anonymous-namespace helpers check calendar fields and turn a day count into a
 * Gregorian date. Both entry points report failure with SetLastError and FALSE, and on failure
 * they leave the output structure untouched.
 */
#include "platform/systime.h"

#include <cstdint>
#include <ctime>

namespace {

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must already be 1 to 12; valid checks the month before it calls this, so kDays is never
// indexed out of range.
int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

bool valid(const SYSTEMTIME& t) {
  // Rejects any field outside its calendar range, including 29 February in a non-leap year;
  // wDayOfWeek is not checked, and the conversion ignores it.
  return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= daysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
         t.wMilliseconds < 1000;
}

}  // namespace

BOOL SystemTimeToTzSpecificLocalTime(const void* timeZone, const SYSTEMTIME* utc, SYSTEMTIME* local) {
  // Only a null zone is supported, meaning the process's current local zone as localtime_r sees
  // it.
  if (timeZone != nullptr) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  if (utc == nullptr || local == nullptr || !valid(*utc)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::tm fields{};
  fields.tm_year = utc->wYear - 1900;
  fields.tm_mon = utc->wMonth - 1;
  fields.tm_mday = utc->wDay;
  fields.tm_hour = utc->wHour;
  fields.tm_min = utc->wMinute;
  fields.tm_sec = utc->wSecond;
  // timegm reads the fields as UTC, so tm_isdst and the host zone play no part here; milliseconds
  // are copied over separately below.
  const time_t moment = timegm(&fields);
  std::tm out{};
  if (localtime_r(&moment, &out) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *local = SYSTEMTIME{static_cast<WORD>(out.tm_year + 1900), static_cast<WORD>(out.tm_mon + 1),
                      static_cast<WORD>(out.tm_wday),        static_cast<WORD>(out.tm_mday),
                      static_cast<WORD>(out.tm_hour),        static_cast<WORD>(out.tm_min),
                      static_cast<WORD>(out.tm_sec),         utc->wMilliseconds};
  return TRUE;
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Shifts the epoch to 0000-03-01 so that years start in March and the leap day comes last. For
  // days 0 the trace gives era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306 and mp 10, so the
  // result is 1 January 1970.
  days += 719468;
  // Rounds toward negative infinity, so days before the shifted epoch fall into a negative era of
  // 400-year, 146097-day cycles.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  // A set top bit would push the tick count past int64_t range in the cast below, so such values
  // are rejected.
  if (fileTime == nullptr || systemTime == nullptr || (fileTime->dwHighDateTime & 0x80000000u) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  constexpr uint64_t kPerSecond = 10'000'000;
  constexpr uint64_t kPerDay = kPerSecond * 86400;
  constexpr int64_t kDaysFrom1601To1970 = 134774;
  const uint64_t ticks = uint64_t{fileTime->dwHighDateTime} << 32 | fileTime->dwLowDateTime;
  // FILETIME counts 100-nanosecond ticks from 1601-01-01 UTC. For example, ticks 0 gives days 0,
  // which civilFromDays receives as -134774 and turns into 1601-01-01, with weekday (0+1)%7 = 1.
  const auto days = static_cast<int64_t>(ticks / kPerDay);
  const uint64_t inDay = ticks % kPerDay;
  int64_t year;
  unsigned month, day;
  civilFromDays(days - kDaysFrom1601To1970, year, month, day);
  const uint64_t seconds = inDay / kPerSecond;
  *systemTime = SYSTEMTIME{static_cast<WORD>(year),
                           static_cast<WORD>(month),
                           static_cast<WORD>((days + 1) % 7),  // 1 January 1601 was a Monday
                           static_cast<WORD>(day),
                           static_cast<WORD>(seconds / 3600),
                           static_cast<WORD>(seconds / 60 % 60),
                           static_cast<WORD>(seconds % 60),
                           static_cast<WORD>(inDay % kPerSecond / 10'000)};
  return TRUE;
}
