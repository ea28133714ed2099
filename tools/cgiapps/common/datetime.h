// Time values and German date texts. The system counts time in one form, a
// signed 32-bit count of seconds since 1970-01-01 00:00 UTC, and shows it to
// people in German built from the local time. Everywhere a time value is
// taken, 0 stands for "now". A time the library cannot break down (negative,
// or -1 from a clock past 2038) gives -1 from the numeric fields, "" from the
// name fields and an empty text from the formatters.
#pragma once

#include <cstdint>

#include "wintypes.h"

// ---------------------------------------------------------------------------
// Current time and conversions
// ---------------------------------------------------------------------------

// Current time value; -1 when the clock does not fit 32 bits.
int32_t TimeNow();

// Local time minus UTC in seconds at the present moment.
int32_t TimeGetUtcOffset();

// time shifted by the present local offset (also for a time in the other
// half of the year), and back.
int32_t TimeUtcToLocal(int32_t time);
int32_t TimeLocalToUtc(int32_t time);

// Local midnight of the date (day cut to 1..31, month to 1..12, a year below
// 1900 taken as 1900), taken as local standard time; impossible dates roll
// over (31 February is early March). -1 when the time value cannot hold it.
int32_t TimeMake(int day, int month, int year);

// The record's date and clock time (weekday and milliseconds ignored) taken
// as local standard time like TimeMake, without cutting any field. -1 when it
// cannot be held, or for NULL.
int32_t TimeFromSystemTime(const SYSTEMTIME* systemTime);

// ---------------------------------------------------------------------------
// Fields of the local breakdown (time 0 = now)
// ---------------------------------------------------------------------------

int TimeGetSecondsOfDay(int32_t time);  // hour*3600 + minute*60 + second
int TimeGetWeekday(int32_t time);       // 0 = Sunday .. 6 = Saturday
const char* TimeGetWeekdayName(int32_t time);  // "Sonntag" .. "Samstag"
int TimeGetHour(int32_t time);          // 0-23
int TimeGetMinute(int32_t time);        // 0-59
int TimeGetSecond(int32_t time);        // 0-59 (60 on a leap second)
int TimeGetDay(int32_t time);           // 1-31
int TimeGetMonth(int32_t time);         // 1-12
const char* TimeGetMonthName(int32_t time);  // "Januar" .. "Dezember" (Latin-1)
int TimeGetYear(int32_t time);          // e.g. 2024

// ---------------------------------------------------------------------------
// Texts (time 0 = now). The functions with a buffer write into it bounded by
// bufferSize; with a NULL buffer or size 0 they use a static 128-byte buffer
// of their own. They return the buffer used. Long texts are cut and stay
// NUL-terminated. Static buffers are overwritten by the next call of the same
// function and must not be shared between threads.
// ---------------------------------------------------------------------------

// "14:07 Uhr" on the same day of the year as now, else "5.3., 14:07 Uhr".
// Always its own static buffer.
const char* TimeFormatShort(int32_t time);

// "5. M\xE4rz 2024". Always its own static buffer.
const char* TimeFormatDate(int32_t time);

// "5. M\xE4rz 2024, 14:07:09 Uhr"
char* TimeFormatDateTime(int32_t time, char* buffer, uint32_t bufferSize);

// "Tue, 05. Mar 2024 13:07:09 GMT" from the UTC breakdown.
char* TimeFormatGmt(int32_t time, char* buffer, uint32_t bufferSize);

// "05.03.2024 14:07:09"
char* TimeFormatNumeric(int32_t time, char* buffer, uint32_t bufferSize);

// strftime of the local breakdown with the caller's format.
char* TimeFormatCustom(int32_t time, char* buffer, uint32_t bufferSize, const char* format);

// German text for time as seen from now (now 0 = the current time): "nie",
// "vor 5 Minuten", "in 1 Stunde", "gestern, 14:30 Uhr", "morgen, ...",
// "05.03., 14:07 Uhr", "05.03.2023, 14:07 Uhr". Writes only into the caller's
// buffer; returns it (NULL, writing nothing, for a NULL buffer).
char* TimeFormatRelative(char* buffer, uint32_t bufferSize, int32_t time, int32_t now);
