// The wide formatting helper: printf-style formats, used exactly as written.
//
// Formats go through fmt's printf implementation, which checks argument types
// ("%s" takes any wide string, "%u"/"%i" take integers) instead of trusting a
// variable argument list. A formatted text holds at most kMaxFormattedLength
// characters; a longer output is cut there. Thread-safe; no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/printf.h>
#include <fmt/xchar.h>

namespace portavo {

// The largest text the helper produces. The original tried output capacities
// of 2048, 6144, 12288, 20480, 30720 and 43008 characters in turn; formatting
// into a growing buffer and cutting at the last capacity gives the same text.
inline constexpr std::size_t kMaxFormattedLength = 43008;

using WideFormatArgs = fmt::wprintf_args;

// Formats `format` with `args`. A malformed format (a conversion that does not
// fit its argument, too few arguments) yields the format text itself, so a bad
// message never loses the call that reported it.
std::wstring VFormatWide(std::wstring_view format, WideFormatArgs args);

template <typename... Args>
std::wstring FormatWide(std::wstring_view format, const Args&... args) {
  return VFormatWide(format, fmt::make_wprintf_args(args...));
}

}  // namespace portavo
