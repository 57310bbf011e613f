#include "platform/systime.h"

#include <ctime>

namespace {

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

bool valid(const SYSTEMTIME& t) {
  return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= daysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
         t.wMilliseconds < 1000;
}

}  // namespace

BOOL SystemTimeToTzSpecificLocalTime(const void* timeZone, const SYSTEMTIME* utc, SYSTEMTIME* local) {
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
