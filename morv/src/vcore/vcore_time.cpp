/*
 * Converts between time representations: the clock behind vcore_time_now can be swapped through an
 * atomic pointer, calendar fields are formatted as a fixed 20-byte text, ASN.1 UTCTime and
 * GeneralizedTime strings are parsed into UTC fields, and struct tm is mapped to and from the
 * Windows SYSTEMTIME. The ASN.1 parser reads through a ByteReader in a fixed order: date and
 * minutes, optional seconds, then the zone. Any numeric offset is shifted to UTC. Local conversion
 * goes through SYSTEMTIME and the current Windows time zone.
 */
#include "morv/vcore_time.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/byte_reader.h"
#include "morv/vcore_diag.h"
#include "morv/vcore_errors.h"
#include "vcore/arg_check.h"

namespace {

constexpr int kUtcTime = V_ASN1_UTCTIME;                // 23
constexpr int kGeneralizedTime = V_ASN1_GENERALIZEDTIME;  // 24
constexpr size_t kTimeTextSize = 20;

int64_t systemClock() { return static_cast<int64_t>(std::time(nullptr)); }

// Null means the system clock; a non-null function replaces it for every caller of vcore_time_now,
// across threads.
std::atomic<vcore_clock_fn> gClock{nullptr};

bool twoDigits(base::ByteReader& r, int& out) {
  unsigned v;
  if (!r.fixedDigits(2, v)) return false;
  out = static_cast<int>(v);
  return true;
}

// The fields up to the minutes; the year as the type gives it.
bool readDateAndMinutes(base::ByteReader& r, int type, struct tm& out) {
  unsigned year;
  if (type == kGeneralizedTime) {
    if (!r.fixedDigits(4, year)) return false;
  } else {
    if (!r.fixedDigits(2, year)) return false;
    // A two-digit year below 50 is 20xx, otherwise 19xx: 49 gives 2049 and 50 gives 1950.
    year += year < 50 ? 2000 : 1900;  // RFC 5280 4.1.2.5.1
  }
  out.tm_year = static_cast<int>(year) - 1900;
  if (!twoDigits(r, out.tm_mon) || !twoDigits(r, out.tm_mday) || !twoDigits(r, out.tm_hour) ||
      !twoDigits(r, out.tm_min))
    return false;
  // struct tm months run 0 to 11, so the text's 01 becomes 0.
  out.tm_mon -= 1;
  return true;
}

bool isZoneMark(uint8_t c) { return c == 'Z' || c == '+' || c == '-'; }

// The same moment in UTC for fields that are local time at offsetMinutes east of UTC.
bool shiftToUtc(struct tm& fields, int offsetMinutes) {
  // timegm may normalise its argument, so it works on a copy and fields stays as read if gmtime_r
  // fails.
  struct tm copy = fields;
  const time_t local = timegm(&copy);
  // An east offset puts local time ahead of UTC, so it is subtracted: 10:00 at +0130 is 90 minutes
  // east, giving 08:30 UTC.
  const time_t utc = local - static_cast<time_t>(offsetMinutes) * 60;
  struct tm out{};
  if (gmtime_r(&utc, &out) == nullptr) return false;
  fields = out;
  return true;
}

}  // namespace

void vcore_time_setClock(vcore_clock_fn clock) { gClock.store(clock); }

int64_t vcore_time_now() {
  const vcore_clock_fn clock = gClock.load();
  return clock ? clock() : systemClock();
}

// out must hold 20 bytes, since the text is YYYY/MM/DD_hh:mm:ss, 19 characters plus the
// terminator; the count returned excludes the terminator.
int vcore_time_toText(const struct tm* tm, char* out) {
  if (!vcore::checkArgsSilently().notNull(tm).notNull(out)) return VCORE_ERR_ARG;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%d/%02d/%02d_%02d:%02d:%02d", tm->tm_year + 1900,
                              tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
  // Years beyond four digits do not fit the 20-byte text; such a text is cut.
  const size_t length = std::min<size_t>(n > 0 ? static_cast<size_t>(n) : 0, kTimeTextSize - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
  return static_cast<int>(length);
}

// Formats the current clock value in local time, not UTC; a failing localtime_r gives
// VCORE_ERR_TIME.
int vcore_time_nowText(char* out) {
  if (!vcore::checkArgsSilently().notNull(out)) return VCORE_ERR_ARG;
  const time_t now = static_cast<time_t>(vcore_time_now());
  struct tm local{};
  if (localtime_r(&now, &local) == nullptr) return VCORE_ERR_TIME;
  return vcore_time_toText(&local, out);
}

int vcore_time_fromAsn1(const ASN1_TIME* asn1Time, struct tm* tm) {
  if (asn1Time == nullptr || tm == nullptr) return -1;
  const int length = ASN1_STRING_length(asn1Time);
  // Shortest accepted forms: YYMMDDhhmmZ is 11 bytes for UTCTime, and YYYYMMDDhhmmZ is 13 for
  // GeneralizedTime, checked below.
  if (length < 11) return -1;
  // Zeroed before any parse step, so a -1 returned past this point leaves *tm all zero.
  std::memset(tm, 0, sizeof *tm);
  const int type = ASN1_STRING_type(asn1Time);
  if (type != kUtcTime && type != kGeneralizedTime) return -1;
  if (type == kGeneralizedTime && length < 13) return -1;
  base::ByteReader r(ASN1_STRING_get0_data(asn1Time), static_cast<size_t>(length));
  struct tm fields{};
  if (!readDateAndMinutes(r, type, fields)) return -1;
  uint8_t c;
  // Seconds are optional: two digits are read only when the next byte is not a zone mark, so
  // 4912312359Z and 491231235900Z both parse. Any other byte after the seconds, such as a
  // fractional part, fails the zone check below.
  if (r.peekU8(c) && !isZoneMark(c) && r.remaining() >= 2 && !twoDigits(r, fields.tm_sec)) return -1;
  if (!r.u8(c)) return -1;
  // A Z result keeps tm_wday and tm_yday at zero, while a shifted result comes from gmtime_r and
  // has them set.
  if (c == 'Z') {
    *tm = fields;
    return 0;
  }
  int hours, minutes;
  if ((c != '+' && c != '-') || !twoDigits(r, hours) || !twoDigits(r, minutes)) return -1;
  const int offset = hours * 60 + minutes;
  // A zero offset such as +0000 skips the shift and is treated like Z.
  if (offset != 0 && !shiftToUtc(fields, c == '+' ? offset : -offset)) return -1;
  *tm = fields;
  return 0;
}

// Milliseconds are set to 0, and tm_wday is carried into wDayOfWeek as given.
void vcore_time_tmToSystemTime(const struct tm* tm, SYSTEMTIME* st) {
  if (tm == nullptr || st == nullptr) return;
  *st = SYSTEMTIME{static_cast<WORD>(tm->tm_year + 1900), static_cast<WORD>(tm->tm_mon + 1),
                   static_cast<WORD>(tm->tm_wday),        static_cast<WORD>(tm->tm_mday),
                   static_cast<WORD>(tm->tm_hour),        static_cast<WORD>(tm->tm_min),
                   static_cast<WORD>(tm->tm_sec),         0};
}

void vcore_time_systemTimeToTm(const SYSTEMTIME* st, struct tm* tm) {
  if (st == nullptr || tm == nullptr) return;
  // Fields that SYSTEMTIME lacks, such as tm_yday and tm_isdst, end up zero.
  std::memset(tm, 0, sizeof *tm);
  tm->tm_year = st->wYear - 1900;
  tm->tm_mon = st->wMonth - 1;
  tm->tm_wday = st->wDayOfWeek;
  tm->tm_mday = st->wDay;
  tm->tm_hour = st->wHour;
  tm->tm_min = st->wMinute;
  tm->tm_sec = st->wSecond;
}

int vcore_time_utcToLocal(const struct tm* utc, struct tm* local) {
  if (utc == nullptr || local == nullptr) return -1;
  SYSTEMTIME utcTime{}, localTime{};
  vcore_time_tmToSystemTime(utc, &utcTime);
  // A null time zone argument makes Windows use the currently active time zone.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utcTime, &localTime)) return -1;
  vcore_time_systemTimeToTm(&localTime, local);
  return 0;
}

int vcore_time_gmtime(int64_t time, struct tm* tm) {
  // A null tm is logged as EINVAL.
  int error = EINVAL;
  if (tm != nullptr) {
    const time_t t = static_cast<time_t>(time);
    errno = 0;
    if (gmtime_r(&t, tm) != nullptr) return 0;
    // gmtime_r can fail without setting errno; EOVERFLOW is logged in that case.
    error = errno != 0 ? errno : EOVERFLOW;
  }
  VCORE_LOG("gmtime_s error %d", error);
  return VCORE_ERR_TIME;
}
