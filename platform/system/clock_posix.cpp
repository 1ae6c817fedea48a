#include "platform/system/clock.h"

#include <time.h>

namespace portavo {
namespace {

LocalTime FromTm(const struct tm& tm, int millisecond) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_wday, tm.tm_mday,
          tm.tm_hour,        tm.tm_min,     tm.tm_sec,  millisecond};
}

class PosixClock final : public Clock {
 public:
  LocalTime Now() const override {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The calendar fields change once a second; each thread keeps its last
    // conversion, which spares the time zone work (and the C library's lock
    // around it) on every call from a thread that asks often, like a logger.
    struct Converted {
      bool valid = false;
      time_t second = 0;
      struct tm tm {};
    };
    thread_local Converted last;
    if (!last.valid || last.second != now.tv_sec) {
      ::localtime_r(&now.tv_sec, &last.tm);
      last.second = now.tv_sec;
      last.valid = true;
    }
    return FromTm(last.tm, static_cast<int>(now.tv_nsec / 1000000));
  }

  std::int64_t UnixSeconds() const override {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
  }

  std::uint32_t TickCount() const override {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(now.tv_nsec / 1000000);
    return static_cast<std::uint32_t>(ms);
  }
};

}  // namespace

Clock& SystemClock() {
  static PosixClock clock;
  return clock;
}

std::optional<LocalTime> ToLocalTime(std::int64_t unixSeconds) {
  const auto seconds = static_cast<time_t>(unixSeconds);
  if (static_cast<std::int64_t>(seconds) != unixSeconds) {
    return std::nullopt;
  }
  struct tm tm {};
  if (::localtime_r(&seconds, &tm) == nullptr) {
    return std::nullopt;
  }
  return FromTm(tm, 0);
}

}  // namespace portavo
