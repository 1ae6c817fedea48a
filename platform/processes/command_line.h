// The command-line rules of Windows: how an argument text is split into an
// argument vector, and its inverse, the quoter. One splitter and one quoter
// serve the whole program, so that a command line built here reads back as
// the same arguments in every process that splits it.
//
// The split follows the standard split of the system (the one programs get
// from their runtime): blanks and tabs separate arguments outside quotes;
// 2n backslashes before a double quote give n backslashes and the quote opens
// or closes quoting; 2n+1 backslashes before a double quote give n
// backslashes and a literal quote; other backslashes are literal; in a run of
// quotes every third one is literal. The first element of a whole command
// line (the program) follows a rule of its own: up to the closing quote when
// it starts with a quote, else up to the first blank or tab, without any
// backslash processing.
//
// The functions work on UTF-8 (char) and on wide text (wchar_t) alike: every
// character that matters is ASCII, and UTF-8 sequences never contain ASCII
// bytes. Thread-safe; no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace portavo {

// Splits an argument text (without the program) into its arguments. An empty
// text or one of blanks gives no argument; `""` gives one empty argument.
template <typename Char>
std::vector<std::basic_string<Char>> SplitArguments(std::basic_string_view<Char> text);

// Splits a whole command line: the program by its own rule, then the
// arguments as SplitArguments does.
template <typename Char>
std::vector<std::basic_string<Char>> SplitCommandLine(std::basic_string_view<Char> line);

// The text of one argument that SplitArguments reads back as `argument`:
// unchanged when it needs no quoting (not empty, no blank, tab, line break,
// vertical tab or double quote), else in double quotes with its quotes and the
// backslashes before them escaped.
template <typename Char>
std::basic_string<Char> QuoteArgument(std::basic_string_view<Char> argument);

// The inside of a quoted argument: `argument` with every double quote and the
// backslashes before it, and the backslashes at its end, escaped, so that a
// double quote, this text and a double quote read back as `argument`. Text
// without quotes and without a trailing backslash comes back unchanged.
template <typename Char>
std::basic_string<Char> EscapeQuotedArgument(std::basic_string_view<Char> argument);

// The arguments quoted with QuoteArgument and joined by single blanks.
template <typename Char>
std::basic_string<Char> JoinArguments(const std::vector<std::basic_string<Char>>& arguments);

// Convenience overloads for literals and strings.
inline std::vector<std::string> SplitArguments(std::string_view text) {
  return SplitArguments<char>(text);
}
inline std::vector<std::wstring> SplitArguments(std::wstring_view text) {
  return SplitArguments<wchar_t>(text);
}
inline std::vector<std::string> SplitCommandLine(std::string_view line) {
  return SplitCommandLine<char>(line);
}
inline std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  return SplitCommandLine<wchar_t>(line);
}
inline std::string QuoteArgument(std::string_view argument) {
  return QuoteArgument<char>(argument);
}
inline std::wstring QuoteArgument(std::wstring_view argument) {
  return QuoteArgument<wchar_t>(argument);
}
inline std::string EscapeQuotedArgument(std::string_view argument) {
  return EscapeQuotedArgument<char>(argument);
}
inline std::wstring EscapeQuotedArgument(std::wstring_view argument) {
  return EscapeQuotedArgument<wchar_t>(argument);
}

}  // namespace portavo
