// The local clock: calendar time in the system's time zone with milliseconds,
// seconds since the epoch, and a millisecond tick count.
//
// One interface, passed in explicitly, so that code whose behaviour depends
// on the time (file names made from the time, rotation, waits) can be tested
// with a fake clock instead of sleeping. SystemClock() is thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace portavo {

// A calendar time, the fields of a Windows SYSTEMTIME.
struct LocalTime {
  int year = 0;       // full year, e.g. 2026
  int month = 0;      // 1 to 12
  int dayOfWeek = 0;  // 0 = Sunday
  int day = 0;        // 1 to 31
  int hour = 0;       // 0 to 23
  int minute = 0;
  int second = 0;
  int millisecond = 0;

  bool operator==(const LocalTime&) const = default;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The current local calendar time, daylight saving included.
  virtual LocalTime Now() const = 0;
  // The current time as seconds since 1970-01-01 UTC.
  virtual std::int64_t UnixSeconds() const = 0;
  // Milliseconds since an arbitrary start; wraps around at 2^32, so callers
  // compare tick counts by unsigned difference.
  virtual std::uint32_t TickCount() const = 0;
};

// The real clock of the machine.
Clock& SystemClock();

// `unixSeconds` as local calendar time of the system's time zone (TZ is
// honoured); nothing when the system cannot convert it.
std::optional<LocalTime> ToLocalTime(std::int64_t unixSeconds);

}  // namespace portavo
