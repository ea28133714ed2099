// Clocks: the millisecond tick count from the monotonic clock, the calendar
// time in the system's SYSTEMTIME and FILETIME records (UTC and local, by the
// TZ rules of the C library), and the 32-bit seconds value the system counts
// in, which cannot go past 2038.
#pragma once

#include "wintypes.h"

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC). The 32-bit form
// wraps after 49.7 days; compare differences as unsigned values.
DWORD GetTickCount(void);
ULONGLONG GetTickCount64(void);

// Suspends the calling thread for at least `ms` milliseconds (INFINITE: for
// good). Sleep(0) only yields.
void Sleep(DWORD ms);

// The current time, broken down, in UTC and in local time.
void GetSystemTime(LPSYSTEMTIME st);
void GetLocalTime(LPSYSTEMTIME st);
void GetSystemTimeAsFileTime(LPFILETIME ft);

// Conversions between the broken-down and the 100-nanosecond form. They fail
// (FALSE, last error 87) for fields out of range (month 13, day 32, a year
// before 1601 or after 30827). FileTimeToSystemTime fills the weekday.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);

// UTC file time to local file time, shifted by the offset that the time zone
// had at that instant (summer time for a summer date).
BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local);

// ---- Linux side ------------------------------------------------------------

// UTC and local time of one and the same instant (either may be NULL), for
// code that needs the offset between the two without a second passing
// between two reads of the clock.
void PlatformGetSystemAndLocalTime(LPSYSTEMTIME utc, LPSYSTEMTIME local);

// The 32-bit time value: seconds since 1970-01-01 00:00:00 UTC, -1 when the
// value does not fit a signed 32-bit number (after 2038-01-19 03:14:07 UTC).
int32_t PlatformTimeNow32(void);
int32_t PlatformTime32FromSeconds(int64_t seconds);
