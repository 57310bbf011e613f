/*
 * Tests the vcore time helpers using a fixed clock and forced time zones. They cover formatting a
 * broken-down time as text, reading the current time through a replaceable clock, parsing ASN.1
 * UTCTime and GeneralizedTime into UTC fields, converting between struct tm and SYSTEMTIME, and
 * reporting gmtime overflow. useTimeZone sets the TZ variable for the whole process, and no test
 * restores it, so later tests run under whatever zone was set last. Asn1Time owns one OpenSSL
 * string per parse, while fields and allZero turn a struct tm into comparable text or check that
 * it was cleared.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "support/test_support.h"
#include "morv/vcore_errors.h"
#include "morv/vcore_time.h"

using testing_support::DiagnosticsRecorder;

namespace {

// 2026-03-05 09:07:03 UTC
constexpr int64_t kFixedNow = 1772701623;
// Installed through vcore_time_setClock so that nowText formats the same second on every run.
int64_t fixedClock() { return kFixedNow; }

// setenv alone does not refresh the C library's cached zone, and tzset re-reads TZ. POSIX strings
// such as "UTC0" or "CST-8" need no zone database, and in "CST-8" the minus means eight hours east
// of UTC.
void useTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Creates an ASN1_STRING of the given type holding the raw text and frees it on scope exit. It is
// only used as a local, since a copy would free the same string twice.
struct Asn1Time {
  explicit Asn1Time(int type, const std::string& text) : s(ASN1_STRING_type_new(type)) {
    ASN1_STRING_set(s, text.data(), static_cast<int>(text.size()));
  }
  ~Asn1Time() { ASN1_STRING_free(s); }
  ASN1_STRING* s;
};

// Undoes the tm offsets, since tm_year counts from 1900 and tm_mon from 0, so year 126 and month 2
// print as 2026-03.
std::string fields(const struct tm& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

// Compares every byte, padding included, against a value-initialised tm. Because callers first
// fill the struct with 0x5A, a true result means the function zeroed the whole struct.
bool allZero(const struct tm& t) {
  static const struct tm zero{};
  return std::memcmp(&t, &zero, sizeof t) == 0;
}

}  // namespace

// The 'x' fill checks that the call writes a terminator right after the 19 characters in the
// 20-byte buffer. Either null argument returns VCORE_ERR_ARG.
TEST(TimeText, WritesTwoDigitFields) {
  struct tm t{};
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  char out[20];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(19, vcore_time_toText(&t, out));
  EXPECT_STREQ("2026/03/05_09:07:03", out);
  EXPECT_EQ(VCORE_ERR_ARG, vcore_time_toText(nullptr, out));
  EXPECT_EQ(VCORE_ERR_ARG, vcore_time_toText(&t, nullptr));
}

// The same clock second prints unchanged under UTC0 and eight hours later under CST-8, so nowText
// formats local time. Setting the clock to nullptr restores the real clock, which is checked to be
// within five seconds of time().
TEST(TimeText, NowComesFromTheClockInLocalTime) {
  vcore_time_setClock(fixedClock);
  char out[20] = {};
  useTimeZone("UTC0");
  EXPECT_EQ(19, vcore_time_nowText(out));
  EXPECT_STREQ("2026/03/05_09:07:03", out);
  useTimeZone("CST-8");  // China Standard Time, no tzdata needed
  EXPECT_EQ(19, vcore_time_nowText(out));
  EXPECT_STREQ("2026/03/05_17:07:03", out);
  vcore_time_setClock(nullptr);
  EXPECT_NEAR(static_cast<double>(std::time(nullptr)), static_cast<double>(vcore_time_now()), 5.0);
}

// Two-digit UTCTime years 50-99 map to 19xx and 00-49 to 20xx. The offset is subtracted to reach
// UTC: 0907+0800 gives 01:07, 0907-0130 gives 10:37, and 0030+0100 on the first day of a year
// rolls back into the previous year. Missing seconds read as zero.
TEST(TimeFromAsn1, ReadsUtcAndGeneralizedTimes) {
  struct Case {
    const char* why;
    int type;
    const char* text;
    const char* expected;  // UTC fields, or nullptr for -1
  } cases[] = {
      {"UTCTime 49 is 2049", V_ASN1_UTCTIME, "491231235959Z", "2049-12-31 23:59:59"},
      {"UTCTime 50 is 1950", V_ASN1_UTCTIME, "500101000000Z", "1950-01-01 00:00:00"},
      {"GeneralizedTime as is", V_ASN1_GENERALIZEDTIME, "20260305090703Z", "2026-03-05 09:07:03"},
      {"east offset, no seconds", V_ASN1_UTCTIME, "2603050907+0800", "2026-03-05 01:07:00"},
      {"west offset with minutes", V_ASN1_UTCTIME, "2603050907-0130", "2026-03-05 10:37:00"},
      {"zero offset", V_ASN1_UTCTIME, "2603050907+0000", "2026-03-05 09:07:00"},
      {"offset carries into the year before", V_ASN1_UTCTIME, "2601010030+0100", "2025-12-31 23:30:00"},
      {"offset carries over a leap day", V_ASN1_GENERALIZEDTIME, "202402282330-0100", "2024-02-29 00:30:00"},
      {"seconds and offset", V_ASN1_UTCTIME, "260305090703+0800", "2026-03-05 01:07:03"},
      {"another type", V_ASN1_OCTET_STRING, "260305090703Z", nullptr},
      {"no zone", V_ASN1_UTCTIME, "260305090703", nullptr},
      {"fractional seconds", V_ASN1_GENERALIZEDTIME, "20260305090703.5Z", nullptr},
      {"letter in the month", V_ASN1_UTCTIME, "26O305090703Z", nullptr},
      {"letter in the seconds", V_ASN1_UTCTIME, "2603050907x3Z", nullptr},
      {"sign inside the year", V_ASN1_GENERALIZEDTIME, "2-260305090703Z", nullptr},
      {"letter in the offset", V_ASN1_UTCTIME, "2603050907+08a0", nullptr},
      {"short offset", V_ASN1_UTCTIME, "2603050907+080", nullptr},
      {"GeneralizedTime of 12 characters", V_ASN1_GENERALIZEDTIME, "202603050907", nullptr},
  };
  // A local-time conversion would shift every result by eight hours here, so matching the expected
  // fields shows the parser stays in UTC.
  useTimeZone("CST-8");  // the machine's zone must not enter the result
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Asn1Time t(c.type, c.text);
    struct tm out;
    // With this fill, a success must overwrite every compared field and a failure must zero the
    // whole struct.
    std::memset(&out, 0x5A, sizeof out);
    const int rc = vcore_time_fromAsn1(t.s, &out);
    if (c.expected == nullptr) {
      EXPECT_EQ(-1, rc);
      EXPECT_TRUE(allZero(out));
    } else {
      ASSERT_EQ(0, rc);
      EXPECT_EQ(c.expected, fields(out));
    }
  }
  // Too short to be a time: *tm is not touched.
  Asn1Time shortTime(V_ASN1_UTCTIME, "2603050907");
  // A ten-character text is rejected before *tm is written, unlike the malformed cases above,
  // which clear it. tm_year still holding the fill pattern shows this.
  struct tm out;
  std::memset(&out, 0x5A, sizeof out);
  EXPECT_EQ(-1, vcore_time_fromAsn1(shortTime.s, &out));
  EXPECT_EQ(0x5A5A5A5A, out.tm_year);
  EXPECT_EQ(-1, vcore_time_fromAsn1(nullptr, &out));
  EXPECT_EQ(-1, vcore_time_fromAsn1(shortTime.s, nullptr));
}

// SYSTEMTIME stores the real year and a one-based month, copies the weekday and sets milliseconds
// to zero. Converting back reproduces the date and time fields but leaves tm_yday at 0.
TEST(TimeConversions, SystemTimeAndLocalTime) {
  struct tm t{};
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_wday = 4;
  t.tm_hour = 1;
  t.tm_min = 7;
  t.tm_sec = 3;
  t.tm_yday = 63;
  SYSTEMTIME st{};
  vcore_time_tmToSystemTime(&t, &st);
  EXPECT_EQ(2026, st.wYear);
  EXPECT_EQ(3, st.wMonth);
  EXPECT_EQ(4, st.wDayOfWeek);
  EXPECT_EQ(0, st.wMilliseconds);
  struct tm back;
  vcore_time_systemTimeToTm(&st, &back);
  EXPECT_EQ(fields(t), fields(back));
  EXPECT_EQ(0, back.tm_yday);
  vcore_time_tmToSystemTime(nullptr, &st);  // changes nothing
  EXPECT_EQ(2026, st.wYear);

  // t is read as 01:07:03 UTC, and under CST-8 it becomes 09:07:03 local. Month 12 lies outside
  // 0-11 and is rejected with -1 rather than normalised.
  useTimeZone("CST-8");
  struct tm local{};
  ASSERT_EQ(0, vcore_time_utcToLocal(&t, &local));
  EXPECT_EQ("2026-03-05 09:07:03", fields(local));
  t.tm_mon = 12;  // no such month
  EXPECT_EQ(-1, vcore_time_utcToLocal(&t, &local));
  EXPECT_EQ(-1, vcore_time_utcToLocal(nullptr, &local));
}

// kFixedNow converts back to exactly the fields fixedClock stands for. INT64_MAX seconds cannot be
// represented, so the call returns VCORE_ERR_TIME and records exactly one diagnostic line naming
// gmtime_s and its error code.
TEST(TimeConversions, GmtimeReportsOverflow) {
  struct tm t{};
  ASSERT_EQ(0, vcore_time_gmtime(kFixedNow, &t));
  EXPECT_EQ("2026-03-05 09:07:03", fields(t));
  DiagnosticsRecorder recorder;
  EXPECT_EQ(VCORE_ERR_TIME, vcore_time_gmtime(INT64_MAX, &t));
  ASSERT_EQ(1u, recorder.lines().size());
  EXPECT_NE(std::string::npos, recorder.lines()[0].find(")gmtime_s error 75"));
}
