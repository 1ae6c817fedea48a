// Text from outside (archive entry names, manifest attributes, registry
// data, a server's error text) made safe to print on a terminal.
//
// Printed as it is, such text could drive the terminal: ESC and the C1
// control CSI start escape sequences (clearing the screen, setting the
// window title, ...), BEL rings, CR moves back to overwrite what a line
// said, and LF forges a line of output of its own. TerminalText shows every
// control character as an escape instead, the way git shows file names: a
// text that needs no escape stays as it is; otherwise the whole text is put
// in double quotes, C style:
//
//   \a \b \t \n \v \f \r   for BEL, BS, TAB, LF, VT, FF, CR
//   \" \\                  for a double quote and a backslash
//   \ooo                   three octal digits for each byte of any other
//                          control (the rest of C0, DEL, C1 from U+0080 to
//                          U+009F) and for each byte that is no part of valid
//                          UTF-8: ESC is \033, NUL \000, CSI \302\233
//
// A text is quoted when it holds any of these bytes or begins with a double
// quote, so that a quoted text is never mistaken for a plain one (names hold
// "\" as their separator). Other characters, non-ASCII letters included,
// stay as they are. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace portavo {

// `utf8` as it may be printed, by the rules above.
std::string TerminalText(std::string_view utf8);
// The same for wide text, encoded as UTF-8 (an unpaired surrogate becomes
// U+FFFD).
std::string TerminalText(std::wstring_view text);

// A text of several lines, separated by LF (a CR before it belongs to the
// line end), as it may be printed: each line by TerminalText, preceded by
// `indent` and followed by "\n". So an LF within the text starts a line of
// the indented block, never a line of the caller's own. Empty for an empty
// text.
std::string TerminalLines(std::wstring_view text, std::string_view indent);

}  // namespace portavo
