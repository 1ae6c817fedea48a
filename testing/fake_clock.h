// A clock for tests: it stands still until the test moves it.
//
// Time passes for both of its clocks at once, as on the machine: Advance
// moves the tick count and the wall clock by the same milliseconds. The wall
// clock can also be set, to a fixed date as one sets the system's clock;
// that leaves the tick count alone, and so does setting the tick count's
// origin. The fake's time zone is UTC: Now() is UnixSeconds() as calendar
// time, with the wall clock's milliseconds. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/system/clock.h"

namespace portavo::testing {

class FakeClock final : public Clock {
 public:
  // The default wall clock reads Tuesday 2016-03-15 14:22:07.000.
  explicit FakeClock(LocalTime now = {2016, 3, 2, 15, 14, 22, 7, 0}) { Set(now); }

  LocalTime Now() const override {
    std::lock_guard lock(mutex_);
    return Calendar(unixMs_);
  }
  std::int64_t UnixSeconds() const override {
    std::lock_guard lock(mutex_);
    return FloorDiv(unixMs_, 1000);
  }
  std::uint32_t TickCount() const override {
    std::lock_guard lock(mutex_);
    return ticks_;
  }

  // Sets the wall clock to `now` (its day of the week is not read: Now()
  // gives the date's own).
  void Set(const LocalTime& now) {
    using namespace std::chrono;
    const sys_days date{year{now.year} / month{static_cast<unsigned>(now.month)} /
                        day{static_cast<unsigned>(now.day)}};
    const std::int64_t seconds = date.time_since_epoch().count() * std::int64_t{86400} +
                                 now.hour * 3600 + now.minute * 60 + now.second;
    std::lock_guard lock(mutex_);
    unixMs_ = seconds * 1000 + now.millisecond;
  }
  // Sets the wall clock to `seconds` since the epoch, at a whole second.
  void SetUnixSeconds(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    unixMs_ = seconds * 1000;
  }
  // Lets `ms` milliseconds pass: the tick count and the wall clock move on.
  void Advance(std::uint32_t ms) {
    std::lock_guard lock(mutex_);
    unixMs_ += ms;
    ticks_ += ms;  // wraps at 2^32, as the machine's does
  }
  // Sets the tick count (the origin of the ticks is arbitrary anyway).
  void SetTicks(std::uint32_t ticks) {
    std::lock_guard lock(mutex_);
    ticks_ = ticks;
  }

 private:
  static std::int64_t FloorDiv(std::int64_t value, std::int64_t by) {
    return value / by - (value % by < 0 ? 1 : 0);
  }

  static LocalTime Calendar(std::int64_t unixMs) {
    using namespace std::chrono;
    const std::int64_t seconds = FloorDiv(unixMs, 1000);
    const std::int64_t days = FloorDiv(seconds, 86400);
    const std::int64_t ofDay = seconds - days * 86400;
    const sys_days date{std::chrono::days{days}};
    const year_month_day ymd{date};
    return {static_cast<int>(ymd.year()),
            static_cast<int>(static_cast<unsigned>(ymd.month())),
            static_cast<int>(weekday{date}.c_encoding()),
            static_cast<int>(static_cast<unsigned>(ymd.day())),
            static_cast<int>(ofDay / 3600),
            static_cast<int>(ofDay / 60 % 60),
            static_cast<int>(ofDay % 60),
            static_cast<int>(unixMs - seconds * 1000)};
  }

  mutable std::mutex mutex_;
  std::int64_t unixMs_ = 0;
  std::uint32_t ticks_ = 0;
};

}  // namespace portavo::testing
