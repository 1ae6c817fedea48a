/*
 * Implements the clock on the Windows time functions. Calendar times pass through SYSTEMTIME,
 * while Unix seconds are converted from and to FILETIME ticks by shifting the epoch and scaling.
 */
#include "platform/system/clock.h"

#include <windows.h>

namespace portavo {
namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTime = 116444736000000000ull;
constexpr std::uint64_t kFileTimePerSecond = 10000000ull;

LocalTime FromSystemTime(const SYSTEMTIME& time) {
  return {time.wYear, time.wMonth,  time.wDayOfWeek, time.wDay,
          time.wHour, time.wMinute, time.wSecond,    time.wMilliseconds};
}

class WindowsClock final : public Clock {
 public:
  LocalTime Now() const override {
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return FromSystemTime(now);
  }

  std::int64_t UnixSeconds() const override {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return static_cast<std::int64_t>((ticks - kUnixEpochInFileTime) / kFileTimePerSecond);
  }

  // GetTickCount wraps at 2^32 milliseconds, about 49.7 days, as the interface describes.
  std::uint32_t TickCount() const override { return ::GetTickCount(); }
};

}  // namespace

Clock& SystemClock() {
  static WindowsClock clock;
  return clock;
}

std::optional<LocalTime> ToLocalTime(std::int64_t unixSeconds) {
  // FILETIME counts from 1601; earlier times, and times past what it holds,
  // have no local time.
  constexpr std::int64_t kEarliest = -11644473600ll;
  // The upper bound is the last whole second whose ticks fit in a signed 64-bit number:
  // 910692730085 + 11644473600 = 922337203685 seconds, times 10000000.
  if (unixSeconds < kEarliest || unixSeconds > 910692730085ll) {
    return std::nullopt;
  }
  // Second 0 gives 11644473600 * 10000000 = 116444736000000000 ticks, the epoch constant above.
  const std::uint64_t ticks =
      static_cast<std::uint64_t>(unixSeconds - kEarliest) * kFileTimePerSecond;
  FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME universal{};
  SYSTEMTIME local{};
  // Converting by way of UTC calendar time applies the daylight saving of the date converted;
  // FileTimeToLocalFileTime would apply today's.
  if (!::FileTimeToSystemTime(&utc, &universal) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    return std::nullopt;
  }
  return FromSystemTime(local);
}

}  // namespace portavo
