// The clock's contract, run against the machine's clock and against the
// fake: the calendar time is the seconds since the epoch in calendar form,
// and time that passes moves the tick count and the wall clock alike.
#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/system/clock.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

// A clock under test, and a way to let time pass on it.
struct ClockUnderTest {
  Clock* clock;
  std::function<void(std::uint32_t ms)> pass;
};

struct Implementation {
  const char* name;
  ClockUnderTest (*make)(testing::FakeClock& fake);
};

// Milliseconds since the epoch of a calendar time read as UTC.
std::int64_t EpochMs(const LocalTime& time) {
  using namespace std::chrono;
  const sys_days date{year{time.year} / month{static_cast<unsigned>(time.month)} /
                      day{static_cast<unsigned>(time.day)}};
  const std::int64_t seconds = date.time_since_epoch().count() * std::int64_t{86400} +
                               time.hour * 3600 + time.minute * 60 + time.second;
  return seconds * 1000 + time.millisecond;
}

class ClockContractTest : public ::testing::TestWithParam<Implementation> {
 protected:
  // The fake's time zone is UTC; the machine's clock is read in UTC too.
  ClockContractTest() : under_(GetParam().make(fake_)) { ::tzset(); }
  ~ClockContractTest() override {
    utc_.reset();
    ::tzset();
  }

  Clock& clock() { return *under_.clock; }

  std::unique_ptr<testing::ScopedEnv> utc_ = std::make_unique<testing::ScopedEnv>("TZ", "UTC");
  testing::FakeClock fake_;
  ClockUnderTest under_;
};

TEST_P(ClockContractTest, CalendarTimeIsTheEpochSecondsInCalendarForm) {
  // The machine's clock may pass a second between two readings: read again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::int64_t before = clock().UnixSeconds();
    const LocalTime now = clock().Now();
    if (clock().UnixSeconds() != before) {
      continue;
    }
    EXPECT_EQ(EpochMs(now) / 1000, before);
    const std::optional<LocalTime> calendar = ToLocalTime(before);
    ASSERT_TRUE(calendar);
    LocalTime whole = now;
    whole.millisecond = 0;
    EXPECT_EQ(whole, *calendar);
    EXPECT_GE(now.millisecond, 0);
    EXPECT_LT(now.millisecond, 1000);
    return;
  }
  FAIL() << "the seconds never held still";
}

TEST_P(ClockContractTest, PassingTimeMovesTheTickCountAndTheWallClockAlike) {
  constexpr std::uint32_t kPass = 1200;
  // What the machine may add: scheduling, and the clocks read one by one.
  constexpr std::int64_t kSlack = 1000;
  const std::uint32_t ticks = clock().TickCount();
  const std::int64_t wall = EpochMs(clock().Now());
  const std::int64_t seconds = clock().UnixSeconds();
  under_.pass(kPass);
  const std::int64_t tickDelta = static_cast<std::uint32_t>(clock().TickCount() - ticks);
  const std::int64_t wallDelta = EpochMs(clock().Now()) - wall;
  const std::int64_t secondsDelta = clock().UnixSeconds() - seconds;
  EXPECT_GE(tickDelta, kPass);
  EXPECT_LT(tickDelta, kPass + kSlack);
  EXPECT_GE(wallDelta, kPass);
  EXPECT_LT(wallDelta, kPass + kSlack);
  EXPECT_GE(secondsDelta, 1);
  EXPECT_LE(secondsDelta, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Implementations, ClockContractTest,
    ::testing::Values(
        Implementation{"System",
                       [](testing::FakeClock&) {
                         return ClockUnderTest{
                             &SystemClock(), [](std::uint32_t ms) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                             }};
                       }},
        Implementation{
            "Fake",
            [](testing::FakeClock& fake) {
              return ClockUnderTest{&fake, [&fake](std::uint32_t ms) { fake.Advance(ms); }};
            }}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The fake's own promises: a date set stays until time passes, and setting
// the wall clock or the ticks moves nothing else.
TEST(FakeClockTest, SetDatesHoldAndAdvanceAcrossDaysAndTheTickWrap) {
  testing::FakeClock clock({2016, 12, 6, 31, 23, 59, 59, 900});
  EXPECT_EQ(clock.Now(), (LocalTime{2016, 12, 6, 31, 23, 59, 59, 900}));
  EXPECT_EQ(clock.UnixSeconds(), 1483228799);
  clock.SetTicks(0xFFFFFF00u);
  clock.Advance(0x200);
  EXPECT_EQ(clock.Now(), (LocalTime{2017, 1, 0, 1, 0, 0, 0, 412}));
  EXPECT_EQ(clock.UnixSeconds(), 1483228800);
  EXPECT_EQ(clock.TickCount(), 0x100u);

  clock.Set({2016, 2, 0, 29, 12, 0, 0, 0});  // day of the week not given
  EXPECT_EQ(clock.Now(), (LocalTime{2016, 2, 1, 29, 12, 0, 0, 0}));
  EXPECT_EQ(clock.TickCount(), 0x100u);
  clock.SetUnixSeconds(0);
  EXPECT_EQ(clock.Now(), (LocalTime{1970, 1, 4, 1, 0, 0, 0, 0}));
  EXPECT_EQ(clock.TickCount(), 0x100u);
}

}  // namespace
}  // namespace portavo
