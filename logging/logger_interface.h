// KLoggerInterface: the logger reference every reporting part of Portavo
// holds. It never learns what stands behind it.
//
// The four log operations take a source ("Class::Method"; the part before the
// first "::" routes the message), a printf-style wide format and its
// arguments. The arguments reach the implementation unformatted, so an
// implementation checks its pass rule first and formats only what passes: a
// debug message at a lower level costs no formatting. Implementations format
// with the shared wide formatting helper (util/format.h), in the caller's
// thread. Nothing is ever deleted through this interface.
#pragma once

#include <cstdint>
#include <string_view>

#include "logging/log_levels.h"
#include "util/format.h"

namespace portavo {

class KLoggerInterface {
 public:
  virtual std::uint32_t GetLogLevel() const = 0;

  template <typename... Args>
  int LogInfo(std::wstring_view source, std::wstring_view format, const Args&... args) {
    return LogInfoArgs(source, format, fmt::make_wprintf_args(args...));
  }
  template <typename... Args>
  int LogWarning(std::wstring_view source, std::wstring_view format, const Args&... args) {
    return LogWarningArgs(source, format, fmt::make_wprintf_args(args...));
  }
  template <typename... Args>
  int LogError(std::wstring_view source, std::wstring_view format, const Args&... args) {
    return LogErrorArgs(source, format, fmt::make_wprintf_args(args...));
  }
  template <typename... Args>
  int LogDebug(std::wstring_view source, std::wstring_view format, const Args&... args) {
    return LogDebugArgs(source, format, fmt::make_wprintf_args(args...));
  }

  // The operations behind the templates, in slot order after GetLogLevel.
  // Each returns a code no caller reads.
  virtual int LogInfoArgs(std::wstring_view source, std::wstring_view format,
                          WideFormatArgs args) = 0;
  virtual int LogWarningArgs(std::wstring_view source, std::wstring_view format,
                             WideFormatArgs args) = 0;
  virtual int LogErrorArgs(std::wstring_view source, std::wstring_view format,
                           WideFormatArgs args) = 0;
  virtual int LogDebugArgs(std::wstring_view source, std::wstring_view format,
                           WideFormatArgs args) = 0;

 protected:
  KLoggerInterface() = default;
  KLoggerInterface(const KLoggerInterface&) = default;
  KLoggerInterface& operator=(const KLoggerInterface&) = default;
  ~KLoggerInterface() = default;
};

}  // namespace portavo
