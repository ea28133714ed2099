// The time zone record from the TZ rules: standard bias, summer-time bias and
// which of the two is in force, for zones on both hemispheres and without
// summer time. Each zone is looked at in a child with its own TZ.
#include "wintimezone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "testsupport.h"

namespace {

struct Zone {
  const char* tz;
  LONG bias;
  LONG daylightBias;
  bool hasSummerTime;
};

TEST(WinTimeZone, BiasesFollowTheZoneRules) {
  const Zone zones[] = {
      {"Europe/Berlin", -60, -60, true},
      {"UTC", 0, 0, false},
      {"Asia/Kolkata", -330, 0, false},
      {"America/New_York", 300, -60, true},
      {"Australia/Sydney", -600, -60, true},
      {"CET-1CEST,0/0,365/25", -60, -60, true},  // summer time all year
  };
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.tz);
    int status = kivotest::RunInChild([&] {
      setenv("TZ", zone.tz, 1);
      tzset();
      TIME_ZONE_INFORMATION info;
      DWORD id = GetTimeZoneInformation(&info);
      time_t now = time(nullptr);
      struct tm local;
      localtime_r(&now, &local);
      DWORD expected = !zone.hasSummerTime ? TIME_ZONE_ID_UNKNOWN
                       : local.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT
                                            : TIME_ZONE_ID_STANDARD;
      if (info.Bias != zone.bias) return 1;
      if (info.StandardBias != 0) return 2;
      if (info.DaylightBias != zone.daylightBias) return 3;
      if (id != expected) return 4;
      // What is in force now agrees with the clock's own offset.
      long inForce = info.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? info.DaylightBias : 0);
      if (inForce != -local.tm_gmtoff / 60) return 5;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(GetTimeZoneInformation(nullptr), TIME_ZONE_ID_INVALID);
}

}  // namespace
