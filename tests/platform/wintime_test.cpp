// Tick count, calendar conversions, local time under TZ=Europe/Berlin and
// the 32-bit time value.
#include "wintime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "winerror.h"

namespace {

// Joins the two halves of a FILETIME into one count of 100 ns units since 1601.
uint64_t Ticks(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The inverse of Ticks: the low half goes first, then the high half.
FILETIME Ft(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

// Builds a zeroed SYSTEMTIME, so wDayOfWeek is 0 on input and only the conversion back fills it.
SYSTEMTIME St(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  SYSTEMTIME st = {};
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  st.wSecond = static_cast<WORD>(s);
  st.wMilliseconds = static_cast<WORD>(ms);
  return st;
}

TEST(FileTime, KnownInstantsBothWays) {
  const struct {
    SYSTEMTIME st;
    int weekday;
    uint64_t ticks;
  } cases[] = {
      {St(1601, 1, 1, 0, 0, 0), 1, 0},
      {St(1970, 1, 1, 0, 0, 0), 4, 116444736000000000ull},
      {St(2000, 2, 29, 23, 59, 59, 999), 2, 125963423999990000ull},
      {St(2024, 3, 5, 14, 7, 9, 250), 2, 133541212292500000ull},
      {St(2038, 1, 19, 3, 14, 7), 2, 137919572470000000ull},
      {St(2100, 3, 1, 0, 0, 0), 1, 157520160000000000ull},
  };
  // Each case is converted both ways, and the weekday comes only from the way back.
  for (const auto& c : cases) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
    EXPECT_EQ(Ticks(ft), c.ticks) << c.st.wYear;
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMinute, c.st.wMinute);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.weekday) << c.st.wYear;
  }
}

TEST(FileTime, RefusesImpossibleDates) {
  const SYSTEMTIME bad[] = {
      St(1600, 12, 31, 0, 0, 0), St(30828, 1, 1, 0, 0, 0), St(2024, 13, 1, 0, 0, 0),
      St(2024, 0, 1, 0, 0, 0),   St(2023, 2, 29, 0, 0, 0), St(1900, 2, 29, 0, 0, 0),
      St(2024, 4, 31, 0, 0, 0),  St(2024, 1, 0, 0, 0, 0),  St(2024, 1, 1, 24, 0, 0),
      St(2024, 1, 1, 0, 60, 0),  St(2024, 1, 1, 0, 0, 60), St(2024, 1, 1, 0, 0, 0, 1000),
  };
  for (const auto& st : bad) {
    FILETIME ft = Ft(77);
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A refused date leaves the output exactly as it was.
    EXPECT_EQ(Ticks(ft), 77u);
  }
  SYSTEMTIME last = St(30827, 12, 31, 23, 59, 59, 999);
  FILETIME ft;
  EXPECT_TRUE(SystemTimeToFileTime(&last, &ft));
  // A count with the top bit set lies beyond the last date that converts, so the conversion fails.
  FILETIME huge = Ft(0x8000000000000000ull);
  SYSTEMTIME st;
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &st));
}

TEST(LocalFileTime, UsesTheOffsetOfThatInstant) {
  // Europe/Berlin: +1 h in winter, +2 h in summer; summer time began on
  // 2024-03-31 at 01:00 UTC.
  const struct {
    uint64_t utc;
    int64_t offsetSeconds;
  } cases[] = {
      {133497936000000000ull, 3600},                 // 2024-01-15 12:00 UTC
      {133655184000000000ull, 7200},                 // 2024-07-15 12:00 UTC
      {133563204000000000ull - 10000000ull, 3600},   // 00:59:59 UTC, last second of winter
      {133563204000000000ull, 7200},                 // 01:00:00 UTC
  };
  for (const auto& c : cases) {
    FILETIME utc = Ft(c.utc), local;
    ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    // The local count minus the UTC count is the offset in 100 ns units; 3600 s gives
    // 36,000,000,000.
    EXPECT_EQ(static_cast<int64_t>(Ticks(local) - c.utc), c.offsetSeconds * 10000000) << c.utc;
  }
}

TEST(CurrentTime, UtcAndLocalOfOneInstant) {
  // Both times come from a single reading, so under the Berlin zone their difference is always
  // exactly one or two hours, never off by a tick, however often it is sampled.
  for (int i = 0; i < 50; ++i) {
    SYSTEMTIME utc, local;
    PlatformGetSystemAndLocalTime(&utc, &local);
    FILETIME fu, fl;
    ASSERT_TRUE(SystemTimeToFileTime(&utc, &fu));
    ASSERT_TRUE(SystemTimeToFileTime(&local, &fl));
    const int64_t diff = static_cast<int64_t>(Ticks(fl) - Ticks(fu));
    EXPECT_TRUE(diff == 3600ll * 10000000 || diff == 7200ll * 10000000) << diff;
  }
  // The separate calls agree with the clock of the C library.
  SYSTEMTIME st;
  GetSystemTime(&st);
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  // Turns 100 ns units since 1601 into seconds since 1970; the two epochs lie 11644473600 seconds
  // apart.
  const int64_t seconds = static_cast<int64_t>(Ticks(ft) / 10000000) - 11644473600ll;
  EXPECT_LE(std::llabs(seconds - static_cast<int64_t>(time(nullptr))), 2);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The second reading comes later, so it may lie at most one second below the first.
  EXPECT_GE(Ticks(now), Ticks(ft) - 10000000ull);
}

TEST(TimeValue, IsMinusOnePast2038) {
  EXPECT_EQ(PlatformTime32FromSeconds(0), 0);
  EXPECT_EQ(PlatformTime32FromSeconds(2147483647), 2147483647);
  // 2^31 no longer fits a signed 32-bit value, so it becomes -1, as does every later second.
  EXPECT_EQ(PlatformTime32FromSeconds(2147483648ll), -1);
  EXPECT_EQ(PlatformTime32FromSeconds(4102444800ll), -1);  // 2100
  EXPECT_LE(std::llabs(PlatformTimeNow32() - static_cast<int64_t>(time(nullptr))), 2);
}

TEST(TickCount, IsTheLowHalfOfTheMonotonicMilliseconds) {
  ULONGLONG before = GetTickCount64();
  DWORD t32 = GetTickCount();
  ULONGLONG after = GetTickCount64();
  // The unsigned subtraction wraps, so the check still holds if the low 32 bits roll over between
  // the calls.
  EXPECT_LE(static_cast<DWORD>(t32 - static_cast<DWORD>(before)),
            static_cast<DWORD>(after - before));
  Sleep(20);
  EXPECT_GE(GetTickCount64() - after, 20u);  // Sleep lasts at least as long as asked
}

}  // namespace
