#include "platform/system/clock.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

#ifndef _WIN32
// Windows takes its time zone from the system's settings, not from TZ.
TEST(ClockTest, LocalTimeHonoursTheTimeZone) {
  portavo::testing::ScopedEnv zone("TZ", "UTC");
  ::tzset();
  const auto utc = ToLocalTime(1458051727);  // 2016-03-15 14:22:07 UTC, a Tuesday
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ(*utc, (LocalTime{2016, 3, 2, 15, 14, 22, 7, 0}));
  {
    portavo::testing::ScopedEnv berlin("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
    const auto local = ToLocalTime(1458051727);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->hour, 15);
    const auto summer = ToLocalTime(1467292800);  // 2016-06-30 13:20 UTC
    ASSERT_TRUE(summer.has_value());
    EXPECT_EQ(summer->hour, 15);  // daylight saving included
  }
  ::tzset();
}
#endif

TEST(ClockTest, SystemClockIsConsistent) {
  Clock& clock = SystemClock();
  const std::uint32_t before = clock.TickCount();
  const LocalTime now = clock.Now();
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_LT(now.millisecond, 1000);
  EXPECT_GT(clock.UnixSeconds(), 1700000000);
  EXPECT_LT(clock.TickCount() - before, 1000u);
  // Now and the Unix seconds tell the same time of the day.
  const auto converted = ToLocalTime(clock.UnixSeconds());
  ASSERT_TRUE(converted.has_value());
  const LocalTime again = clock.Now();
  const int seconds = again.hour * 3600 + again.minute * 60 + again.second;
  const int fromUnix = converted->hour * 3600 + converted->minute * 60 + converted->second;
  EXPECT_LE(std::abs(seconds - fromUnix) % 86398, 2);
}

}  // namespace
}  // namespace portavo
