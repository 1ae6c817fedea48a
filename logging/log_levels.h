// Log levels, their names, the message type codes and which operation passes
// at which level.
#pragma once

#include <cstdint>
#include <string_view>

namespace portavo {

inline constexpr std::uint32_t KLOGLEVEL_CRITICAL = 0;
inline constexpr std::uint32_t KLOGLEVEL_ERROR = 1;
inline constexpr std::uint32_t KLOGLEVEL_WARNING = 2;
inline constexpr std::uint32_t KLOGLEVEL_INFO = 3;
inline constexpr std::uint32_t KLOGLEVEL_DEBUG = 4;

// Message type codes, the second column of a log file. Codes of
// kLogCommandBase and above are writer commands, not messages.
inline constexpr std::uint32_t kLogTypeError = 1;
inline constexpr std::uint32_t kLogTypeWarning = 2;
inline constexpr std::uint32_t kLogTypeInfo = 4;
inline constexpr std::uint32_t kLogTypeDebug = 32;
inline constexpr std::uint32_t kLogCommandBase = 65536;

// The four log operations of KLoggerInterface.
enum class KLogKind { kError, kWarning, kInfo, kDebug };

struct KLogKindTraits {
  std::uint32_t typeCode;      // stamped on the message
  std::uint32_t messageLevel;  // the message's own level value
  std::uint32_t minimumLevel;  // passes when the current level is at least this
};

constexpr KLogKindTraits TraitsOf(KLogKind kind) {
  switch (kind) {
    case KLogKind::kError:
      return {kLogTypeError, KLOGLEVEL_ERROR, KLOGLEVEL_CRITICAL};
    case KLogKind::kWarning:
      return {kLogTypeWarning, KLOGLEVEL_WARNING, KLOGLEVEL_WARNING};
    case KLogKind::kInfo:
      return {kLogTypeInfo, KLOGLEVEL_INFO, KLOGLEVEL_INFO};
    case KLogKind::kDebug:
      return {kLogTypeDebug, KLOGLEVEL_DEBUG, KLOGLEVEL_DEBUG};
  }
  return {kLogTypeError, KLOGLEVEL_ERROR, KLOGLEVEL_CRITICAL};
}

// True when a message of `kind` passes at the current level `level`. Errors
// pass at every level, there is no operation for critical messages.
constexpr bool PassesLevel(KLogKind kind, std::uint32_t level) {
  return level >= TraitsOf(kind).minimumLevel;
}

// "KLOGLEVEL_CRITICAL" ... "KLOGLEVEL_DEBUG"; "KLOGLEVEL_UNKNOWN" for any
// other value.
std::wstring_view LogLevelName(std::uint32_t level);

// The level change message: "Loglevel changed to: %s", queued with this
// source, type code and level whatever the current level is.
inline constexpr std::wstring_view kLevelChangeFormat = L"Loglevel changed to: %s";
inline constexpr std::wstring_view kLevelChangeSource = L"Log";

}  // namespace portavo
