// Time texts and conversions, and the clock that the log's header, rotation and dated
// names read (replaceable so that tests can fix "now").
#pragma once

#include <cstdint>
#include <ctime>

#include <openssl/asn1.h>

#include "platform/systime.h"

// Seconds since 1970-01-01 UTC.
using vcore_clock_fn = int64_t (*)();
// Installs the clock; null restores the system clock.
void vcore_time_setClock(vcore_clock_fn clock);
int64_t vcore_time_now();

// "YYYY/MM/DD_hh:mm:ss" (19 characters for four-digit years) into the 20-byte out; returns
// the length. -10002 tm or out missing.
int vcore_time_toText(const struct tm* tm, char* out);
// The clock's now in the local time zone, as vcore_time_toText writes it.
int vcore_time_nowText(char* out);

// An ASN.1 UTCTime (YYMMDDhhmm[ss], 20YY below 50) or GeneralizedTime (YYYYMMDDhhmm[ss])
// ending in "Z" or an offset +hhmm/-hhmm, as a struct tm in UTC. 0, or -1 for a missing
// argument, another type, a text too short, a non-digit where a digit belongs, or a
// missing zone (fractional seconds included). *tm is zeroed first.
int vcore_time_fromAsn1(const ASN1_TIME* asn1Time, struct tm* tm);

// Field-by-field copies (year +-1900, month +-1; milliseconds, day of year and daylight
// flag 0). A missing argument changes nothing.
void vcore_time_tmToSystemTime(const struct tm* tm, SYSTEMTIME* st);
void vcore_time_systemTimeToTm(const SYSTEMTIME* st, struct tm* tm);

// A UTC struct tm in the local time zone; 0, or -1 on failure or missing arguments.
int vcore_time_utcToLocal(const struct tm* utc, struct tm* local);

// The UTC broken-down form of a time value; 0, or -110016 ("gmtime_s error %d" logged).
int vcore_time_gmtime(int64_t time, struct tm* tm);
