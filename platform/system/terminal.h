// The terminal of standard input, for asking the user for a secret.
//
// ReadHiddenLine prints a prompt to standard error and reads one line from
// standard input with the terminal's echo turned off, so the typed text never
// shows. The line is read byte by byte straight into the secret: no buffer of
// the C library or of ours keeps a copy. The echo comes back on every way out
// of the read: the line's end, the input's end, a failure, and on POSIX a
// SIGINT or SIGTERM that comes meanwhile (the terminal is set back first,
// then the signal goes on to what was set for it before, so a program that
// leaves it to the system ends by it; on Windows a Ctrl-C or Ctrl-Break sets
// the console back before the handlers installed earlier see it).
//
// One prompt at a time in a process; the prompt's settings of the signals
// (and the console's handlers) are its own while it lasts and put back after.
#pragma once

#include <string_view>

#include "platform/system/secret.h"

namespace portavo {

// Whether standard input is a terminal (on Windows a console) that a
// prompt can read.
bool StandardInputIsTerminal();

enum class HiddenLineOutcome {
  kLine,         // a line was read, possibly empty
  kNoInput,      // the input ended before anything was typed
  kInterrupted,  // a signal (Ctrl-C) came and did not end the program
  kFailed,       // no terminal, or reading it failed
};

// Writes `prompt` (UTF-8) to standard error, reads one line from the
// terminal without echo into `line` (cleared first) and ends the prompt's
// line on standard error. The line's end ("\n" or "\r\n") is not part of
// the line; input that ends after some text without a line end is a line
// of that text. Anything but kLine leaves `line` empty.
HiddenLineOutcome ReadHiddenLine(std::string_view prompt, SecretText& line);

}  // namespace portavo
