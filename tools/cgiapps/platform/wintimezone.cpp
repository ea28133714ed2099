// GetTimeZoneInformation from localtime_r: the standard offset is the
// tm_gmtoff of a moment of this year without summer time, the daylight
// offset that of a moment with it, so zones whose rules changed over the
// years are described as they are this year.
#include "wintimezone.h"

#include <cstring>
#include <ctime>

#include "winerror.h"

namespace {

void WidenName(WCHAR* dest, const char* name) {
  size_t i = 0;
  for (; name != nullptr && name[i] != 0 && i < 31; ++i)
    dest[i] = static_cast<unsigned char>(name[i]);
  dest[i] = 0;
}

}  // namespace

DWORD GetTimeZoneInformation(LPTIME_ZONE_INFORMATION info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  std::memset(info, 0, sizeof *info);
  tzset();
  time_t now = time(nullptr);
  struct tm current;
  localtime_r(&now, &current);

  // Probe the year at the start of every month: the lowest and highest
  // offsets seen are standard and summer time on either hemisphere.
  bool haveStandard = false;
  bool haveDaylight = false;
  long standardOffset = 0;
  long daylightOffset = 0;
  for (int month = 0; month < 12; ++month) {
    struct tm probe = {};
    probe.tm_year = current.tm_year;
    probe.tm_mon = month;
    probe.tm_mday = 15;
    probe.tm_hour = 12;
    probe.tm_isdst = -1;
    time_t t = mktime(&probe);
    struct tm local;
    localtime_r(&t, &local);
    if (local.tm_isdst > 0) {
      haveDaylight = true;
      daylightOffset = local.tm_gmtoff;
    } else {
      haveStandard = true;
      standardOffset = local.tm_gmtoff;
    }
  }
  if (current.tm_isdst > 0) {
    daylightOffset = current.tm_gmtoff;
    haveDaylight = true;
  } else {
    standardOffset = current.tm_gmtoff;
    haveStandard = true;
  }
  // Summer time all year (a rule such as "CET-1CEST,0/0,365/25"): the
  // standard offset is only in the rule, which tzset left in `timezone`.
  if (!haveStandard) standardOffset = -timezone;

  info->Bias = static_cast<LONG>(-standardOffset / 60);
  info->StandardBias = 0;
  info->DaylightBias = haveDaylight ? static_cast<LONG>(-(daylightOffset - standardOffset) / 60) : 0;
  WidenName(info->StandardName, tzname[0]);
  WidenName(info->DaylightName, haveDaylight ? tzname[1] : tzname[0]);
  if (!haveDaylight) return TIME_ZONE_ID_UNKNOWN;
  return current.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}
