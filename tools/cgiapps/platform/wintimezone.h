// The time zone as the Windows services describe it: biases in minutes to
// add to local time to get UTC, taken from the C library's TZ rules. The
// transition dates are not described (they are left zero); the system only
// needs the biases and which of the two times is in force.
#pragma once

#include "wintypes.h"

typedef struct _TIME_ZONE_INFORMATION {
  LONG Bias;               // standard time: UTC = local + Bias (Berlin: -60)
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate; // zero: not described
  LONG StandardBias;       // always 0
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate; // zero: not described
  LONG DaylightBias;       // summer time relative to Bias (Berlin: -60), 0 without one
} TIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

#define TIME_ZONE_ID_UNKNOWN 0u   // the zone has no summer time
#define TIME_ZONE_ID_STANDARD 1u
#define TIME_ZONE_ID_DAYLIGHT 2u
#define TIME_ZONE_ID_INVALID 0xFFFFFFFFu

// Fills info for the zone of TZ at the present moment and tells which time
// is in force. TIME_ZONE_ID_INVALID (last error 87) for a NULL record.
DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info);
