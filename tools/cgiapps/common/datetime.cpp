// Time values and German date texts. Everything is computed from the
// standard library's breakdown of a 32-bit time value into local (or UTC)
// fields; a value it cannot break down yields empty results rather than an
// index into the name tables with a month or weekday that does not exist.
#include "datetime.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "strutil.h"

namespace {

// ---------------------------------------------------------------------------
// Name tables (German texts in Latin-1)
// ---------------------------------------------------------------------------

constexpr const char* kGermanMonths[12] = {
    "Januar", "Februar", "M\xE4rz",     "April",   "Mai",      "Juni",
    "Juli",   "August",  "September", "Oktober", "November", "Dezember",
};
constexpr const char* kEnglishMonths[12] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec",
};
constexpr const char* kGermanWeekdays[7] = {
    "Sonntag", "Montag", "Dienstag", "Mittwoch", "Donnerstag", "Freitag", "Samstag",
};
constexpr const char* kEnglishWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Size of the static buffer each text function falls back on.
constexpr uint32_t kStaticTextSize = 128;

constexpr int32_t kSecondsPerMinute = 60;
constexpr int32_t kSecondsPerHour = 3600;
constexpr int32_t kSecondsPerDay = 86400;

// ---------------------------------------------------------------------------
// Breakdown
// ---------------------------------------------------------------------------

// A 64-bit clock reading narrowed to the 32-bit time value; -1 when it does
// not fit.
int32_t Narrow(int64_t seconds) {
  if (seconds < INT32_MIN || seconds > INT32_MAX) return -1;
  return static_cast<int32_t>(seconds);
}

// Breaks time (0 = now) down into local or UTC fields. Negative values are
// not time values of ours (-1 is the clock's failure), and a breakdown is
// only trusted when its month and weekday can index the name tables.
bool Breakdown(int32_t time, bool local, std::tm* fields) {
  if (time == 0) time = TimeNow();
  if (time < 0) return false;
  std::time_t t = time;
  std::tm* done = local ? localtime_r(&t, fields) : gmtime_r(&t, fields);
  return done != nullptr && fields->tm_mon >= 0 && fields->tm_mon < 12 &&
         fields->tm_wday >= 0 && fields->tm_wday < 7;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar
// (month 1-12), valid for any year.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The clock reading the fields show, as seconds since 1970 on that clock.
int64_t FieldsToSeconds(const std::tm& fields) {
  return DaysFromCivil(fields.tm_year + int64_t{1900}, fields.tm_mon + 1, fields.tm_mday) *
             kSecondsPerDay +
         fields.tm_hour * kSecondsPerHour + fields.tm_min * kSecondsPerMinute + fields.tm_sec;
}

// Local standard time of the fields (daylight-saving flag 0, so a summer
// date means the moment the summer clock shows one hour later), or -1.
int32_t MakeLocalStandard(std::tm fields) {
  fields.tm_isdst = 0;
  std::time_t t = std::mktime(&fields);
  // mktime's -1 is also a real second (1969-12-31 23:59:59 UTC); either way
  // it is before 1970 and not a time value of ours.
  if (t < 0 || t > INT32_MAX) return -1;
  return static_cast<int32_t>(t);
}

// The buffer a text function writes into: the caller's, or its own static
// one when the caller gives none.
struct TextTarget {
  char* text;
  uint32_t size;
};

TextTarget PickBuffer(char* buffer, uint32_t bufferSize, char* ownBuffer) {
  if (buffer == nullptr || bufferSize == 0) return {ownBuffer, kStaticTextSize};
  return {buffer, bufferSize};
}

char* Empty(TextTarget target) {
  if (target.size > 0) target.text[0] = '\0';
  return target.text;
}

// snprintf cuts at size-1 characters and always ends the text with a NUL.
template <typename... Args>
char* Print(TextTarget target, const char* format, Args... args) {
  if (target.size > 0) std::snprintf(target.text, target.size, format, args...);
  return target.text;
}

const char* Plural(uint32_t count) { return count == 1 ? "" : "n"; }

}  // namespace

// ---------------------------------------------------------------------------
// Current time and conversions
// ---------------------------------------------------------------------------

int32_t TimeNow() { return Narrow(static_cast<int64_t>(std::time(nullptr))); }

int32_t TimeGetUtcOffset() {
  // Both readings come from one instant: two clock reads could straddle a
  // second and be one off.
  std::time_t now = std::time(nullptr);
  std::tm utc{}, local{};
  if (gmtime_r(&now, &utc) == nullptr || localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<int32_t>(FieldsToSeconds(local) - FieldsToSeconds(utc));
}

int32_t TimeUtcToLocal(int32_t time) {
  // 32-bit arithmetic wraps like the time value itself.
  return static_cast<int32_t>(static_cast<int64_t>(time) + TimeGetUtcOffset());
}

int32_t TimeLocalToUtc(int32_t time) {
  return static_cast<int32_t>(static_cast<int64_t>(time) - TimeGetUtcOffset());
}

int32_t TimeMake(int day, int month, int year) {
  std::tm fields{};
  fields.tm_mday = day < 1 ? 1 : (day > 31 ? 31 : day);
  fields.tm_mon = (month < 1 ? 1 : (month > 12 ? 12 : month)) - 1;
  fields.tm_year = (year < 1900 ? 1900 : year) - 1900;
  return MakeLocalStandard(fields);
}

int32_t TimeFromSystemTime(const SYSTEMTIME* systemTime) {
  if (systemTime == nullptr) return -1;
  std::tm fields{};
  fields.tm_year = systemTime->wYear - 1900;
  fields.tm_mon = systemTime->wMonth - 1;
  fields.tm_mday = systemTime->wDay;
  fields.tm_hour = systemTime->wHour;
  fields.tm_min = systemTime->wMinute;
  fields.tm_sec = systemTime->wSecond;
  return MakeLocalStandard(fields);
}

// ---------------------------------------------------------------------------
// Fields of the local breakdown
// ---------------------------------------------------------------------------

int TimeGetSecondsOfDay(int32_t time) {
  std::tm f;
  if (!Breakdown(time, true, &f)) return -1;
  return f.tm_hour * kSecondsPerHour + f.tm_min * kSecondsPerMinute + f.tm_sec;
}

int TimeGetWeekday(int32_t time) {
  std::tm f;
  return Breakdown(time, true, &f) ? f.tm_wday : -1;
}

const char* TimeGetWeekdayName(int32_t time) {
  std::tm f;
  return Breakdown(time, true, &f) ? kGermanWeekdays[f.tm_wday] : "";
}

int TimeGetHour(int32_t time) {
  std::tm f;
  return Breakdown(time, true, &f) ? f.tm_hour : -1;
}

int TimeGetMinute(int32_t time) {
  std::tm f;
  return Breakdown(time, true, &f) ? f.tm_min : -1;
}

int TimeGetSecond(int32_t time) {
  std::tm f;
  return Breakdown(time, true, &f) ? f.tm_sec : -1;
}

int TimeGetDay(int32_t time) {
  std::tm f;
  return Breakdown(time, true, &f) ? f.tm_mday : -1;
}

int TimeGetMonth(int32_t time) {
  std::tm f;
  return Breakdown(time, true, &f) ? f.tm_mon + 1 : -1;
}

const char* TimeGetMonthName(int32_t time) {
  std::tm f;
  return Breakdown(time, true, &f) ? kGermanMonths[f.tm_mon] : "";
}

int TimeGetYear(int32_t time) {
  std::tm f;
  return Breakdown(time, true, &f) ? f.tm_year + 1900 : -1;
}

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

const char* TimeFormatShort(int32_t time) {
  static char own[kStaticTextSize];
  TextTarget target{own, kStaticTextSize};
  std::tm f, now;
  if (!Breakdown(time, true, &f) || !Breakdown(0, true, &now)) return Empty(target);
  // Only the day of the year is compared: the same date a year ago is
  // shown as "today" too.
  if (f.tm_yday == now.tm_yday) return Print(target, "%02d:%02d Uhr", f.tm_hour, f.tm_min);
  return Print(target, "%d.%d., %02d:%02d Uhr", f.tm_mday, f.tm_mon + 1, f.tm_hour, f.tm_min);
}

const char* TimeFormatDate(int32_t time) {
  static char own[kStaticTextSize];
  TextTarget target{own, kStaticTextSize};
  std::tm f;
  if (!Breakdown(time, true, &f)) return Empty(target);
  return Print(target, "%d. %s %d", f.tm_mday, kGermanMonths[f.tm_mon], f.tm_year + 1900);
}

char* TimeFormatDateTime(int32_t time, char* buffer, uint32_t bufferSize) {
  static char own[kStaticTextSize];
  TextTarget target = PickBuffer(buffer, bufferSize, own);
  std::tm f;
  if (!Breakdown(time, true, &f)) return Empty(target);
  return Print(target, "%d. %s %d, %02d:%02d:%02d Uhr", f.tm_mday, kGermanMonths[f.tm_mon],
               f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
}

char* TimeFormatGmt(int32_t time, char* buffer, uint32_t bufferSize) {
  static char own[kStaticTextSize];
  TextTarget target = PickBuffer(buffer, bufferSize, own);
  std::tm f;
  if (!Breakdown(time, false, &f)) return Empty(target);
  return Print(target, "%s, %02d. %s %d %02d:%02d:%02d GMT", kEnglishWeekdays[f.tm_wday],
               f.tm_mday, kEnglishMonths[f.tm_mon], f.tm_year + 1900, f.tm_hour, f.tm_min,
               f.tm_sec);
}

char* TimeFormatNumeric(int32_t time, char* buffer, uint32_t bufferSize) {
  static char own[kStaticTextSize];
  TextTarget target = PickBuffer(buffer, bufferSize, own);
  std::tm f;
  if (!Breakdown(time, true, &f)) return Empty(target);
  return Print(target, "%02d.%02d.%04d %02d:%02d:%02d", f.tm_mday, f.tm_mon + 1,
               f.tm_year + 1900, f.tm_hour, f.tm_min, f.tm_sec);
}

char* TimeFormatCustom(int32_t time, char* buffer, uint32_t bufferSize, const char* format) {
  static char own[kStaticTextSize];
  TextTarget target = PickBuffer(buffer, bufferSize, own);
  std::tm f;
  if (format == nullptr || !Breakdown(time, true, &f)) return Empty(target);
  // strftime leaves its buffer undefined when the text does not fit, so the
  // text is made in scratch room (grown as needed) and then copied bounded.
  // An empty result can be a real empty text ("" or "%p" in some locales);
  // the growth stops at a size no sensible format needs.
  std::vector<char> scratch(256);
  while (true) {
    size_t n = std::strftime(scratch.data(), scratch.size(), format, &f);
    if (n > 0 || scratch.size() >= 65536) {
      if (n == 0) scratch[0] = '\0';
      break;
    }
    scratch.resize(scratch.size() * 4);
  }
  StrCopy(target.text, scratch.data(), target.size);
  return target.text;
}

char* TimeFormatRelative(char* buffer, uint32_t bufferSize, int32_t time, int32_t now) {
  if (buffer == nullptr) return nullptr;
  TextTarget target{buffer, bufferSize};
  if (time == 0) {
    StrCopy(buffer, "nie", bufferSize);
    return buffer;
  }
  if (now == 0) now = TimeNow();
  const char* word = time > now ? "in" : "vor";
  int64_t difference = static_cast<int64_t>(time) - now;
  uint32_t d = static_cast<uint32_t>(difference < 0 ? -difference : difference);
  if (d < kSecondsPerMinute) return Print(target, "%s %u Sekunde%s", word, d, Plural(d));
  if (d < kSecondsPerHour) {
    uint32_t minutes = d / kSecondsPerMinute;
    return Print(target, "%s %u Minute%s", word, minutes, Plural(minutes));
  }
  if (d < kSecondsPerDay) {
    uint32_t hours = d / kSecondsPerHour;
    return Print(target, "%s %u Stunde%s", word, hours, Plural(hours));
  }
  std::tm t, n;
  if (!Breakdown(time, true, &t) || !Breakdown(now, true, &n)) return Empty(target);
  // Days of the year only, as in TimeFormatShort: 31 December before a
  // 1 January is not "gestern" (day 364/365 + 1 is not day 0).
  if (t.tm_yday + 1 == n.tm_yday) return Print(target, "gestern, %02d:%02d Uhr", t.tm_hour, t.tm_min);
  if (n.tm_yday + 1 == t.tm_yday) return Print(target, "morgen, %02d:%02d Uhr", t.tm_hour, t.tm_min);
  if (t.tm_year == n.tm_year) {
    return Print(target, "%02d.%02d., %02d:%02d Uhr", t.tm_mday, t.tm_mon + 1, t.tm_hour,
                 t.tm_min);
  }
  return Print(target, "%02d.%02d.%04d, %02d:%02d Uhr", t.tm_mday, t.tm_mon + 1,
               t.tm_year + 1900, t.tm_hour, t.tm_min);
}
