#include "platform/processes/command_line.h"

#include <cstddef>

namespace portavo {
namespace {

template <typename Char>
bool IsSeparator(Char c) {
  return c == Char(' ') || c == Char('\t');
}

template <typename Char>
bool NeedsQuotes(std::basic_string_view<Char> argument) {
  if (argument.empty()) {
    return true;
  }
  for (const Char c : argument) {
    if (c == Char(' ') || c == Char('\t') || c == Char('\n') || c == Char('\v') || c == Char('"')) {
      return true;
    }
  }
  return false;
}

// Reads the arguments from `at` on; `at` must stand on a non-separator or at
// the end.
template <typename Char>
void SplitFrom(std::basic_string_view<Char> text, std::size_t at,
               std::vector<std::basic_string<Char>>& arguments) {
  const std::size_t size = text.size();
  while (at < size) {
    std::basic_string<Char> current;
    std::size_t backslashes = 0;
    // Quote state as the system counts it: 1 inside quotes, 0 outside; a run
    // of quotes counts up, and every third quote of a run is a literal one.
    int quotes = 0;
    while (at < size) {
      const Char c = text[at];
      if (IsSeparator(c) && quotes == 0) {
        break;
      }
      if (c == Char('\\')) {
        current.push_back(c);
        ++backslashes;
        ++at;
        continue;
      }
      if (c != Char('"')) {
        current.push_back(c);
        backslashes = 0;
        ++at;
        continue;
      }
      if (backslashes % 2 == 0) {
        // 2n backslashes and a quote: n backslashes, the quote toggles.
        current.resize(current.size() - backslashes / 2);
        ++quotes;
      } else {
        // 2n+1 backslashes and a quote: n backslashes and a literal quote.
        current.resize(current.size() - backslashes / 2 - 1);
        current.push_back(Char('"'));
      }
      backslashes = 0;
      ++at;
      while (at < size && text[at] == Char('"')) {
        if (++quotes == 3) {
          current.push_back(Char('"'));
          quotes = 0;
        }
        ++at;
      }
      if (quotes == 2) {
        quotes = 0;
      }
    }
    arguments.push_back(std::move(current));
    while (at < size && IsSeparator(text[at])) {
      ++at;
    }
  }
}

template <typename Char>
std::size_t SkipSeparators(std::basic_string_view<Char> text, std::size_t at) {
  while (at < text.size() && IsSeparator(text[at])) {
    ++at;
  }
  return at;
}

}  // namespace

template <typename Char>
std::vector<std::basic_string<Char>> SplitArguments(std::basic_string_view<Char> text) {
  std::vector<std::basic_string<Char>> arguments;
  SplitFrom(text, SkipSeparators(text, 0), arguments);
  return arguments;
}

template <typename Char>
std::vector<std::basic_string<Char>> SplitCommandLine(std::basic_string_view<Char> line) {
  std::vector<std::basic_string<Char>> arguments;
  if (line.empty()) {
    return arguments;
  }
  std::size_t at = 0;
  std::basic_string<Char> program;
  if (line[0] == Char('"')) {
    // A quoted program runs to the next quote; backslashes are path
    // separators on Windows and get no special meaning here.
    ++at;
    while (at < line.size() && line[at] != Char('"')) {
      program.push_back(line[at++]);
    }
    if (at < line.size()) {
      ++at;
    }
  } else {
    while (at < line.size() && !IsSeparator(line[at])) {
      program.push_back(line[at++]);
    }
  }
  arguments.push_back(std::move(program));
  SplitFrom(line, SkipSeparators(line, at), arguments);
  return arguments;
}

template <typename Char>
std::basic_string<Char> EscapeQuotedArgument(std::basic_string_view<Char> argument) {
  std::basic_string<Char> escaped;
  escaped.reserve(argument.size() + 2);
  std::size_t backslashes = 0;
  for (const Char c : argument) {
    if (c == Char('\\')) {
      ++backslashes;
      escaped.push_back(c);
      continue;
    }
    if (c == Char('"')) {
      // Backslashes before a quote are doubled, and one more escapes it.
      escaped.append(backslashes + 1, Char('\\'));
    }
    backslashes = 0;
    escaped.push_back(c);
  }
  // Backslashes before the closing quote are doubled so that it stays one.
  escaped.append(backslashes, Char('\\'));
  return escaped;
}

template <typename Char>
std::basic_string<Char> QuoteArgument(std::basic_string_view<Char> argument) {
  if (!NeedsQuotes(argument)) {
    return std::basic_string<Char>(argument);
  }
  std::basic_string<Char> quoted(1, Char('"'));
  quoted += EscapeQuotedArgument(argument);
  quoted.push_back(Char('"'));
  return quoted;
}

template <typename Char>
std::basic_string<Char> JoinArguments(const std::vector<std::basic_string<Char>>& arguments) {
  std::basic_string<Char> line;
  bool first = true;
  for (const auto& argument : arguments) {
    if (!first) {
      line.push_back(Char(' '));
    }
    first = false;
    line += QuoteArgument(std::basic_string_view<Char>(argument));
  }
  return line;
}

#define PORTAVO_COMMAND_LINE_INSTANTIATE(Char)                                               \
  template std::vector<std::basic_string<Char>> SplitArguments<Char>(                        \
      std::basic_string_view<Char>);                                                         \
  template std::vector<std::basic_string<Char>> SplitCommandLine<Char>(                      \
      std::basic_string_view<Char>);                                                         \
  template std::basic_string<Char> QuoteArgument<Char>(std::basic_string_view<Char>);        \
  template std::basic_string<Char> EscapeQuotedArgument<Char>(std::basic_string_view<Char>); \
  template std::basic_string<Char> JoinArguments<Char>(const std::vector<std::basic_string<Char>>&);

PORTAVO_COMMAND_LINE_INSTANTIATE(char)
PORTAVO_COMMAND_LINE_INSTANTIATE(wchar_t)

#undef PORTAVO_COMMAND_LINE_INSTANTIATE

}  // namespace portavo
