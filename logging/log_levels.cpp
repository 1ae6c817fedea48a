/*
 * Turns a level number into the text of its constant; 5 and above give KLOGLEVEL_UNKNOWN. The
 * views point at literals, so they never expire.
 */
#include "logging/log_levels.h"

namespace portavo {

std::wstring_view LogLevelName(std::uint32_t level) {
  switch (level) {
    case KLOGLEVEL_CRITICAL:
      return L"KLOGLEVEL_CRITICAL";
    case KLOGLEVEL_ERROR:
      return L"KLOGLEVEL_ERROR";
    case KLOGLEVEL_WARNING:
      return L"KLOGLEVEL_WARNING";
    case KLOGLEVEL_INFO:
      return L"KLOGLEVEL_INFO";
    case KLOGLEVEL_DEBUG:
      return L"KLOGLEVEL_DEBUG";
    default:
      return L"KLOGLEVEL_UNKNOWN";
  }
}

}  // namespace portavo
