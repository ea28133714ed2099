// Tests of time values and German date texts. The test main runs every test
// with TZ=Europe/Berlin, so the fixed time values below are instants whose
// local (CET/CEST) reading is written next to them.
#include "datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "testsupport.h"

namespace {

// 2024-03-05 14:07:09 CET, a Tuesday (13:07:09 UTC).
constexpr int32_t kTuesdayInMarch = 1709644029;
// 2024-07-14 00:00:00 CEST, a Sunday (Saturday 22:00 UTC).
constexpr int32_t kSundayInJuly = 1720908000;
// 2023-12-31 23:59:59 CET, a Sunday; one second later the year turns.
constexpr int32_t kNewYearsEve = 1704063599;

constexpr int32_t kMinute = 60;
constexpr int32_t kHour = 3600;
constexpr int32_t kDay = 86400;

// A buffer with guard bytes behind it, to see that a text is cut in place.
struct GuardedText {
  explicit GuardedText(size_t size) : store(size + 16, '\x5A'), size(size) {}
  char* data() { return store.data(); }
  bool GuardsIntact() const {
    for (size_t i = size; i < store.size(); ++i) {
      if (store[i] != '\x5A') return false;
    }
    return true;
  }
  std::vector<char> store;
  size_t size;
};

// ---------------------------------------------------------------------------
// Current time and conversions
// ---------------------------------------------------------------------------

TEST(TimeNow, ReadsTheSystemClock) {
  std::time_t before = std::time(nullptr);
  int32_t now = TimeNow();
  std::time_t after = std::time(nullptr);
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(TimeGetUtcOffset, IsLocalMinusUtc) {
  // Berlin: one hour in winter, two in summer; the C library's own view of
  // the present offset must agree.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  int32_t offset = TimeGetUtcOffset();
  EXPECT_TRUE(offset == kHour || offset == 2 * kHour) << offset;
  EXPECT_EQ(offset, local.tm_gmtoff);

  EXPECT_EQ(TimeUtcToLocal(kTuesdayInMarch), kTuesdayInMarch + offset);
  EXPECT_EQ(TimeLocalToUtc(kTuesdayInMarch), kTuesdayInMarch - offset);
  EXPECT_EQ(TimeLocalToUtc(TimeUtcToLocal(kSundayInJuly)), kSundayInJuly);
}

TEST(TimeGetUtcOffset, FollowsTheZone) {
  // Zones east and west of Greenwich, with a half-hour offset among them;
  // each runs in a child so this process keeps its Berlin clock.
  struct {
    const char* zone;
    int32_t offset;
  } const zones[] = {
      {"UTC0", 0}, {"<+0530>-5:30", 19800}, {"<-03>3", -10800}, {"<+14>-14", 50400},
  };
  for (const auto& z : zones) {
    SCOPED_TRACE(z.zone);
    int status = kivotest::RunInChild([&] {
      setenv("TZ", z.zone, 1);
      tzset();
      return TimeGetUtcOffset() == z.offset ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST(TimeMake, LocalStandardMidnightWithinTheRange) {
  struct {
    int day, month, year;
    int32_t expected;
  } const cases[] = {
      {31, 2, 2024, 1709334000},   // rolls over to 2024-03-02 00:00 CET
      {29, 2, 2023, 1677625200},   // 2023-03-01 00:00 CET
      {1, 7, 2024, 1719788400},    // summer: standard midnight, 01:00 on the clock
      {40, 1, 2024, 1706655600},   // day cut to 31
      {0, 0, 2024, 1704063600},    // day and month cut to 1: 2024-01-01
      {1, 13, 2024, 1733007600},   // month cut to 12: 2024-12-01
      {2, 1, 1970, 82800},         // 1970-01-02 00:00 CET
      {1, 1, 1970, -1},            // 1969-12-31 23:00 UTC: before the range
      {0, 13, 1800, -1},           // 1900-12-01: far before it
      {19, 1, 2038, 2147468400},   // the last midnight that fits
      {20, 1, 2038, -1},           // past 2038-01-19 03:14:07 UTC
      {1, 1, 3000, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.day) + "." + std::to_string(c.month) + "." +
                 std::to_string(c.year));
    EXPECT_EQ(TimeMake(c.day, c.month, c.year), c.expected);
  }
}

TEST(TimeFromSystemTime, TakesTheRecordAsLocalStandardTime) {
  struct {
    SYSTEMTIME record;
    int32_t expected;
  } const cases[] = {
      // Weekday and milliseconds do not count.
      {{2024, 3, 6, 5, 14, 7, 9, 999}, kTuesdayInMarch},
      {{2024, 3, 0, 5, 14, 7, 9, 0}, kTuesdayInMarch},
      // Summer: 12:00 standard time is 13:00 on the clock, 11:00 UTC.
      {{2024, 7, 1, 1, 12, 0, 0, 0}, 1719831600},
      // Fields are not cut: month 13 is January of the next year.
      {{2024, 13, 0, 1, 0, 0, 0, 0}, 1735686000},
      {{2024, 1, 0, 1, 0, 0, 0, 0}, 1704063600},
      {{1969, 12, 0, 31, 23, 0, 0, 0}, -1},
      {{2038, 1, 0, 19, 4, 14, 8, 0}, -1},  // 03:14:08 UTC, one second too late
      {{2038, 1, 0, 19, 4, 14, 7, 0}, INT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.record.wYear) + "-" + std::to_string(c.record.wMonth) + "-" +
                 std::to_string(c.record.wDay));
    EXPECT_EQ(TimeFromSystemTime(&c.record), c.expected);
  }
  EXPECT_EQ(TimeFromSystemTime(nullptr), -1);
}

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

TEST(TimeFields, LocalBreakdownWithGermanNames) {
  struct {
    int32_t time;
    int secondsOfDay, weekday;
    const char* weekdayName;
    int hour, minute, second, day, month;
    const char* monthName;
    int year;
  } const cases[] = {
      {kTuesdayInMarch, 14 * kHour + 7 * kMinute + 9, 2, "Dienstag", 14, 7, 9, 5, 3, "M\xE4rz",
       2024},
      {kSundayInJuly, 0, 0, "Sonntag", 0, 0, 0, 14, 7, "Juli", 2024},
      {kNewYearsEve, kDay - 1, 0, "Sonntag", 23, 59, 59, 31, 12, "Dezember", 2023},
      {kNewYearsEve + 1, 0, 1, "Montag", 0, 0, 0, 1, 1, "Januar", 2024},
      {kSundayInJuly - kDay, 0, 6, "Samstag", 0, 0, 0, 13, 7, "Juli", 2024},
      // Outside the domain: nothing sensible, and no table index out of range.
      {-1, -1, -1, "", -1, -1, -1, -1, -1, "", -1},
      {-86400 * 400, -1, -1, "", -1, -1, -1, -1, -1, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(TimeGetSecondsOfDay(c.time), c.secondsOfDay);
    EXPECT_EQ(TimeGetWeekday(c.time), c.weekday);
    EXPECT_STREQ(TimeGetWeekdayName(c.time), c.weekdayName);
    EXPECT_EQ(TimeGetHour(c.time), c.hour);
    EXPECT_EQ(TimeGetMinute(c.time), c.minute);
    EXPECT_EQ(TimeGetSecond(c.time), c.second);
    EXPECT_EQ(TimeGetDay(c.time), c.day);
    EXPECT_EQ(TimeGetMonth(c.time), c.month);
    EXPECT_STREQ(TimeGetMonthName(c.time), c.monthName);
    EXPECT_EQ(TimeGetYear(c.time), c.year);
  }
}

TEST(TimeFields, EveryMonthAndWeekdayName) {
  const char* months[] = {"Januar", "Februar", "M\xE4rz",    "April",   "Mai",      "Juni",
                          "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
  for (int month = 1; month <= 12; ++month) {
    EXPECT_STREQ(TimeGetMonthName(TimeMake(15, month, 2024)), months[month - 1]);
  }
  // 2024-01-07 was a Sunday.
  const char* weekdays[] = {"Sonntag",    "Montag",  "Dienstag", "Mittwoch",
                            "Donnerstag", "Freitag", "Samstag"};
  for (int day = 0; day < 7; ++day) {
    EXPECT_STREQ(TimeGetWeekdayName(TimeMake(7 + day, 1, 2024)), weekdays[day]);
  }
}

TEST(TimeFields, ZeroMeansNow) {
  // Retried when the clock passes a second boundary between the two reads.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int32_t now = TimeNow();
    int secondsOfDay = TimeGetSecondsOfDay(0);
    int year = TimeGetYear(0);
    if (TimeNow() != now) continue;
    std::string shortText = TimeFormatShort(0);
    std::string numeric = TimeFormatNumeric(0, nullptr, 0);
    if (TimeNow() != now) continue;
    EXPECT_EQ(secondsOfDay, TimeGetSecondsOfDay(now));
    EXPECT_EQ(year, TimeGetYear(now));
    EXPECT_EQ(shortText, TimeFormatShort(now));
    EXPECT_EQ(numeric, TimeFormatNumeric(now, nullptr, 0));
    return;
  }
  FAIL() << "the clock never held still for one second";
}

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

TEST(TimeFormat, TextsOfAFixedTime) {
  char buffer[128];
  EXPECT_STREQ(TimeFormatDate(kTuesdayInMarch), "5. M\xE4rz 2024");
  EXPECT_STREQ(TimeFormatDateTime(kTuesdayInMarch, buffer, sizeof buffer),
               "5. M\xE4rz 2024, 14:07:09 Uhr");
  EXPECT_STREQ(TimeFormatNumeric(kTuesdayInMarch, buffer, sizeof buffer), "05.03.2024 14:07:09");
  EXPECT_STREQ(TimeFormatGmt(kTuesdayInMarch, buffer, sizeof buffer),
               "Tue, 05. Mar 2024 13:07:09 GMT");
  EXPECT_STREQ(TimeFormatCustom(kTuesdayInMarch, buffer, sizeof buffer, "%d.%m.%Y %H:%M"),
               "05.03.2024 14:07");

  // Summer: two hours ahead, and the UTC day is the day before.
  EXPECT_STREQ(TimeFormatGmt(kSundayInJuly, buffer, sizeof buffer),
               "Sat, 13. Jul 2024 22:00:00 GMT");
  EXPECT_STREQ(TimeFormatDate(kSundayInJuly), "14. Juli 2024");
  EXPECT_STREQ(TimeFormatNumeric(kNewYearsEve, buffer, sizeof buffer), "31.12.2023 23:59:59");
  EXPECT_STREQ(TimeFormatDateTime(kNewYearsEve + 1, buffer, sizeof buffer),
               "1. Januar 2024, 00:00:00 Uhr");
}

// 12:34:56 UTC on the 15th of every month of 2024: every English month,
// and on the way every English weekday.
TEST(TimeFormat, GmtTextsOfEveryMonth) {
  struct {
    int32_t time;
    const char* text;
  } const cases[] = {
      {1705322096, "Mon, 15. Jan 2024 12:34:56 GMT"}, {1708000496, "Thu, 15. Feb 2024 12:34:56 GMT"},
      {1710506096, "Fri, 15. Mar 2024 12:34:56 GMT"}, {1713184496, "Mon, 15. Apr 2024 12:34:56 GMT"},
      {1715776496, "Wed, 15. May 2024 12:34:56 GMT"}, {1718454896, "Sat, 15. Jun 2024 12:34:56 GMT"},
      {1721046896, "Mon, 15. Jul 2024 12:34:56 GMT"}, {1723725296, "Thu, 15. Aug 2024 12:34:56 GMT"},
      {1726403696, "Sun, 15. Sep 2024 12:34:56 GMT"}, {1728995696, "Tue, 15. Oct 2024 12:34:56 GMT"},
      {1731674096, "Fri, 15. Nov 2024 12:34:56 GMT"}, {1734266096, "Sun, 15. Dec 2024 12:34:56 GMT"},
  };
  for (const auto& c : cases) {
    char buffer[128];
    EXPECT_STREQ(TimeFormatGmt(c.time, buffer, sizeof buffer), c.text);
  }
}

TEST(TimeFormat, TextsAreCutToTheBuffer) {
  struct {
    size_t size;
    const char* expected;
  } const cases[] = {{1, ""}, {2, "5"}, {10, "5. M\xE4rz 2"}, {26, "5. M\xE4rz 2024, 14:07:09 Uh"},
      {27, "5. M\xE4rz 2024, 14:07:09 Uhr"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    GuardedText buffer(c.size);
    EXPECT_EQ(TimeFormatDateTime(kTuesdayInMarch, buffer.data(), static_cast<uint32_t>(c.size)),
              buffer.data());
    EXPECT_STREQ(buffer.data(), c.expected);
    EXPECT_TRUE(buffer.GuardsIntact());
  }
  // strftime gives nothing at all when its text does not fit; ours is cut.
  GuardedText small(6);
  TimeFormatCustom(kTuesdayInMarch, small.data(), 6, "%d.%m.%Y %H:%M");
  EXPECT_STREQ(small.data(), "05.03");
  EXPECT_TRUE(small.GuardsIntact());

  GuardedText gmt(8);
  TimeFormatGmt(kTuesdayInMarch, gmt.data(), 8);
  EXPECT_STREQ(gmt.data(), "Tue, 05");
  EXPECT_TRUE(gmt.GuardsIntact());
}

TEST(TimeFormat, LongCustomFormat) {
  std::string format(400, 'x');
  format += "%Y";
  std::vector<char> buffer(500);
  TimeFormatCustom(kTuesdayInMarch, buffer.data(), 500, format.c_str());
  EXPECT_EQ(std::string(buffer.data()), std::string(400, 'x') + "2024");
  // Into the static buffer: cut at 127 characters.
  char* own = TimeFormatCustom(kTuesdayInMarch, nullptr, 0, format.c_str());
  EXPECT_EQ(std::string(own), std::string(127, 'x'));
  EXPECT_STREQ(TimeFormatCustom(kTuesdayInMarch, buffer.data(), 500, ""), "");
  EXPECT_STREQ(TimeFormatCustom(kTuesdayInMarch, buffer.data(), 500, nullptr), "");
}

TEST(TimeFormat, StaticBuffers) {
  // Without a buffer of their own, callers get one static buffer per
  // function, overwritten by that function's next call only.
  char* first = TimeFormatDateTime(kTuesdayInMarch, nullptr, 0);
  char* second = TimeFormatDateTime(kSundayInJuly, nullptr, 0);
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "14. Juli 2024, 00:00:00 Uhr");
  char mine[64];
  EXPECT_EQ(TimeFormatDateTime(kTuesdayInMarch, mine, 0), first);  // size 0: static too
  EXPECT_STREQ(first, "5. M\xE4rz 2024, 14:07:09 Uhr");

  char* numeric = TimeFormatNumeric(kSundayInJuly, nullptr, 64);
  char* gmt = TimeFormatGmt(kSundayInJuly, nullptr, 0);
  char* custom = TimeFormatCustom(kSundayInJuly, nullptr, 0, "%Y");
  const char* date = TimeFormatDate(kSundayInJuly);
  const char* shortText = TimeFormatShort(kSundayInJuly);
  std::vector<const void*> all = {first, numeric, gmt, custom, date, shortText};
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " " << j;
  }
  EXPECT_STREQ(first, "5. M\xE4rz 2024, 14:07:09 Uhr");
  EXPECT_STREQ(numeric, "14.07.2024 00:00:00");
  EXPECT_STREQ(custom, "2024");

  EXPECT_EQ(TimeFormatDate(kTuesdayInMarch), date);
  EXPECT_STREQ(date, "5. M\xE4rz 2024");
}

TEST(TimeFormat, TimesOutsideTheDomainGiveEmptyTexts) {
  char buffer[64] = "old";
  EXPECT_STREQ(TimeFormatDateTime(-1, buffer, sizeof buffer), "");
  std::strcpy(buffer, "old");
  EXPECT_STREQ(TimeFormatNumeric(-5, buffer, sizeof buffer), "");
  std::strcpy(buffer, "old");
  EXPECT_STREQ(TimeFormatGmt(-5, buffer, sizeof buffer), "");
  std::strcpy(buffer, "old");
  EXPECT_STREQ(TimeFormatCustom(-5, buffer, sizeof buffer, "%Y"), "");
  EXPECT_STREQ(TimeFormatDate(-1), "");
  EXPECT_STREQ(TimeFormatShort(-1), "");
}

// Runs check(now) and retries when the local day changed meanwhile, so a
// test that compares with today does not fail at midnight.
template <typename Check>
void WithStableDay(Check check) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int32_t now = TimeNow();
    int dayBefore = TimeGetDay(now);
    check(now);
    if (TimeGetDay(TimeNow()) == dayBefore) return;
  }
}

int DayOfYear(int32_t time) {
  std::time_t t = time;
  std::tm f{};
  localtime_r(&t, &f);
  return f.tm_yday;
}

// The given clock reading on the same day of the year as `day` (a time
// value), in the latest earlier year that has that day (`years` 0: this
// year).
int32_t SameDayOfYear(int32_t day, int years, int hour, int minute) {
  int wanted = DayOfYear(day);
  std::time_t t = day;
  std::tm f{};
  localtime_r(&t, &f);
  for (;; --years) {
    std::tm g{};
    g.tm_year = f.tm_year + years;
    g.tm_mon = 0;
    g.tm_mday = wanted + 1;  // mktime rolls day N of January to day N of the year
    g.tm_hour = hour;
    g.tm_min = minute;
    g.tm_isdst = -1;
    int32_t result = static_cast<int32_t>(std::mktime(&g));
    if (DayOfYear(result) == wanted) return result;
  }
}

TEST(TimeFormatShort, ClockOnlyOnTheSameDayOfTheYear) {
  WithStableDay([](int32_t now) {
    EXPECT_STREQ(TimeFormatShort(SameDayOfYear(now, 0, 9, 5)), "09:05 Uhr");
    // Exactly one year ago (same day of the year): still only the clock.
    EXPECT_STREQ(TimeFormatShort(SameDayOfYear(now, -1, 23, 59)), "23:59 Uhr");
    // Another day: day and month without leading zeros.
    int32_t other = TimeGetMonth(now) == 3 && TimeGetDay(now) >= 4 && TimeGetDay(now) <= 6
                        ? kSundayInJuly
                        : kTuesdayInMarch;
    EXPECT_STREQ(TimeFormatShort(other),
                 other == kTuesdayInMarch ? "5.3., 14:07 Uhr" : "14.7., 00:00 Uhr");
  });
}

TEST(TimeFormatRelative, GermanTextsAtTheirBoundaries) {
  const int32_t now = kTuesdayInMarch;  // 2024-03-05 14:07:09 CET
  struct {
    int32_t time;
    int32_t now;
    const char* expected;
  } const cases[] = {
      {0, now, "nie"},
      {0, 0, "nie"},
      {now, now, "vor 0 Sekunden"},
      {now - 1, now, "vor 1 Sekunde"},
      {now + 1, now, "in 1 Sekunde"},
      {now - 2, now, "vor 2 Sekunden"},
      {now - 59, now, "vor 59 Sekunden"},
      {now - 60, now, "vor 1 Minute"},
      {now + 90, now, "in 1 Minute"},
      {now - 119, now, "vor 1 Minute"},
      {now - 120, now, "vor 2 Minuten"},
      {now - 3599, now, "vor 59 Minuten"},
      {now - 3600, now, "vor 1 Stunde"},
      {now + 7199, now, "in 1 Stunde"},
      {now - 7200, now, "vor 2 Stunden"},
      {now - 86399, now, "vor 23 Stunden"},
      {now + 86399, now, "in 23 Stunden"},
      {now - kDay, now, "gestern, 14:07 Uhr"},
      {now - 30 * kHour, now, "gestern, 08:07 Uhr"},
      {now + kDay, now, "morgen, 14:07 Uhr"},
      {now - 2 * kDay, now, "03.03., 14:07 Uhr"},
      {now + 2 * kDay, now, "07.03., 14:07 Uhr"},
      {now - 400 * kDay, now, "30.01.2023, 14:07 Uhr"},
      // 2023-03-05 (day 63 of a common year) lies one day of the year before
      // 2024-03-05 (day 64 of a leap year): only the day of the year counts.
      {1678021629, now, "gestern, 14:07 Uhr"},
      // 1 January 10:00 and 31 December 09:00 are 25 hours apart, but day 364
      // plus one is not day 0: the full date with the year.
      {1704009600, 1704099600, "31.12.2023, 09:00 Uhr"},
      // Over the change to summer time: 23 hours between two noons.
      {1711796400, 1711879200, "vor 23 Stunden"},
      // In summer the clock times are summer time.
      {kSundayInJuly + 10 * kHour - kDay, kSundayInJuly + 10 * kHour, "gestern, 10:00 Uhr"},
      {1, now, "01.01.1970, 01:00 Uhr"},
      // A time that cannot be broken down, more than a day away: no text.
      {-5, now, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.time) + " from " + std::to_string(c.now));
    char buffer[64];
    std::memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(TimeFormatRelative(buffer, sizeof buffer, c.time, c.now), buffer);
    EXPECT_STREQ(buffer, c.expected);
  }
}

TEST(TimeFormatRelative, BoundedAndNowFromTheClock) {
  GuardedText buffer(8);
  TimeFormatRelative(buffer.data(), 8, kTuesdayInMarch - 59, kTuesdayInMarch);
  EXPECT_STREQ(buffer.data(), "vor 59 ");
  EXPECT_TRUE(buffer.GuardsIntact());

  GuardedText tiny(3);
  TimeFormatRelative(tiny.data(), 3, 0, kTuesdayInMarch);
  EXPECT_STREQ(tiny.data(), "ni");
  EXPECT_TRUE(tiny.GuardsIntact());

  EXPECT_EQ(TimeFormatRelative(nullptr, 64, kTuesdayInMarch, 0), nullptr);

  // now 0 takes the clock: two hours back stays "2 Stunden" for an hour.
  char text[64];
  TimeFormatRelative(text, sizeof text, TimeNow() - 2 * kHour, 0);
  EXPECT_STREQ(text, "vor 2 Stunden");
  TimeFormatRelative(text, sizeof text, TimeNow() + 3 * kHour + 30 * kMinute, 0);
  EXPECT_STREQ(text, "in 3 Stunden");
}

}  // namespace
