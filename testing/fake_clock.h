// A clock for tests: it stands still until the test moves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/system/clock.h"

namespace portavo::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(LocalTime now = {2016, 3, 2, 15, 14, 22, 7, 0},
                     std::int64_t unixSeconds = 1458051727)
      : now_(now), unixSeconds_(unixSeconds) {}

  LocalTime Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::int64_t UnixSeconds() const override {
    std::lock_guard lock(mutex_);
    return unixSeconds_;
  }
  std::uint32_t TickCount() const override { return ticks_.load(); }

  void Set(LocalTime now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  void SetUnixSeconds(std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    unixSeconds_ = seconds;
  }
  void AdvanceTicks(std::uint32_t ms) { ticks_ += ms; }
  void SetTicks(std::uint32_t ticks) { ticks_ = ticks; }

 private:
  mutable std::mutex mutex_;
  LocalTime now_;
  std::int64_t unixSeconds_;
  std::atomic<std::uint32_t> ticks_{0};
};

}  // namespace portavo::testing
