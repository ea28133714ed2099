// Clocks and calendar conversions. The tick count runs on CLOCK_MONOTONIC so
// that a change of the wall clock never disturbs a time-out; calendar times
// come from CLOCK_REALTIME broken down by the C library under TZ.
#include "wintime.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <sched.h>
#include <unistd.h>

#include "winerror.h"

namespace {

constexpr int64_t kTicksPerSecond = 10000000;  // file-time units per second
// The 1601 offset is 369 years with 89 leap days: 134774 days times 86400 gives 11644473600
// seconds.
constexpr int64_t kEpochSeconds1601 = 11644473600;  // 1601-01-01 to 1970-01-01

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of the counted year and never
  // shifts the later months.
  y -= m <= 2;
  // Floors toward minus infinity, so that years before 0 land in the era below.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: March 1 gives 0, and February 29 gives (153*11+2)/5 + 28
  // = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The constant moves day 0 to 1970-01-01: for 1970-01-01 the sum before it is exactly 719468.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: day 0 gives 1970, month 1, day 1.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The three divisions take out the leap days of 4-, 100- and 400-year spans, so that the last
  // day of a leap year still counts as its own year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

void FillFromTm(const struct tm& tm, long nanos, LPSYSTEMTIME st) {
  st->wYear = static_cast<WORD>(tm.tm_year + 1900);
  st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st->wDay = static_cast<WORD>(tm.tm_mday);
  st->wHour = static_cast<WORD>(tm.tm_hour);
  st->wMinute = static_cast<WORD>(tm.tm_min);
  // A leap second (tm_sec 60) becomes 59, because SystemTimeToFileTime rejects seconds above 59.
  st->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  st->wMilliseconds = static_cast<WORD>(nanos / 1000000);
}

struct timespec Now(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return ts;
}

uint64_t ToFileTime(const FILETIME* ft) {
  return (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
}

void FromFileTime(uint64_t v, LPFILETIME ft) {
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
}

}  // namespace

// Truncating to 32 bits wraps every 2^32 ms.
DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64(void) {
  struct timespec ts = Now(CLOCK_MONOTONIC);
  // Sub-millisecond nanoseconds are dropped: 2 s and 999999 ns give 2000.
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

void Sleep(DWORD ms) {
  if (ms == 0) {
    // A zero wait only gives the processor up to another thread.
    sched_yield();
    return;
  }
  if (ms == INFINITE) {
    for (;;) pause();
  }
  // For example, 1500 ms becomes 1 s and 500000000 ns.
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep leaves the time still to sleep in ts, so after a signal the loop sleeps only the
  // rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void GetSystemTime(LPSYSTEMTIME st) { PlatformGetSystemAndLocalTime(st, nullptr); }

void GetLocalTime(LPSYSTEMTIME st) { PlatformGetSystemAndLocalTime(nullptr, st); }

void GetSystemTimeAsFileTime(LPFILETIME ft) {
  struct timespec ts = Now(CLOCK_REALTIME);
  // Converts to 100-ns ticks counted from 1601 rather than 1970.
  FromFileTime(static_cast<uint64_t>(ts.tv_sec + kEpochSeconds1601) * kTicksPerSecond +
                   static_cast<uint64_t>(ts.tv_nsec) / 100,
               ft);
}

void PlatformGetSystemAndLocalTime(LPSYSTEMTIME utc, LPSYSTEMTIME local) {
  // A single clock read, so that both records describe one instant.
  struct timespec ts = Now(CLOCK_REALTIME);
  struct tm tm;
  if (utc && gmtime_r(&ts.tv_sec, &tm)) FillFromTm(tm, ts.tv_nsec, utc);
  if (local && localtime_r(&ts.tv_sec, &tm)) FillFromTm(tm, ts.tv_nsec, local);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // wDayOfWeek is not read; the weekday follows from the date.
  if (!st || !ft || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
      st->wDay < 1 || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
      st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // February of a leap year has 29 days, so 1900-02-29 fails and 2000-02-29 passes.
  unsigned monthDays = kDays[st->wMonth - 1] + (st->wMonth == 2 && IsLeap(st->wYear) ? 1 : 0);
  if (st->wDay > monthDays) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay);
  int64_t seconds = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond +
                    kEpochSeconds1601;
  // Milliseconds times 10000 gives 100-ns ticks.
  FromFileTime(static_cast<uint64_t>(seconds) * kTicksPerSecond +
                   static_cast<uint64_t>(st->wMilliseconds) * 10000u,
               ft);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t v = ToFileTime(ft);
  // Values of 2^63 and above are refused, so the signed arithmetic below cannot overflow.
  if (v >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t seconds = static_cast<int64_t>(v / kTicksPerSecond) - kEpochSeconds1601;
  // Floors for times before 1970: -1 second gives day -1, and rest becomes 86399 (23:59:59).
  const int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const int64_t rest = seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // A negative day count leaves a remainder between -6 and 0, and adding 7 keeps the result in
  // range: day -1 gives 3, a Wednesday.
  st->wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  st->wHour = static_cast<WORD>(rest / 3600);
  st->wMinute = static_cast<WORD>(rest / 60 % 60);
  st->wSecond = static_cast<WORD>(rest % 60);
  // Ticks under one second, divided by 10000, give the milliseconds.
  st->wMilliseconds = static_cast<WORD>(v % kTicksPerSecond / 10000);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
  if (!utc || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t v = ToFileTime(utc);
  if (v >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int64_t seconds = static_cast<int64_t>(v / kTicksPerSecond) - kEpochSeconds1601;
  // The offset is taken at the UTC instant itself, so a summer date gets the summer offset.
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (!localtime_r(&t, &tm)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // tm_gmtoff counts seconds east of UTC: +3600 adds 36000000000 ticks.
  const int64_t shifted = static_cast<int64_t>(v) + static_cast<int64_t>(tm.tm_gmtoff) * kTicksPerSecond;
  if (shifted < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  FromFileTime(static_cast<uint64_t>(shifted), local);
  return TRUE;
}

int32_t PlatformTimeNow32(void) { return PlatformTime32FromSeconds(Now(CLOCK_REALTIME).tv_sec); }

int32_t PlatformTime32FromSeconds(int64_t seconds) {
  // The value -1 also stands for the real second 1969-12-31 23:59:59.
  if (seconds > INT32_MAX || seconds < INT32_MIN) return -1;
  return static_cast<int32_t>(seconds);
}
