#include "platform/system/clock.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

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
}

}  // namespace
}  // namespace portavo
