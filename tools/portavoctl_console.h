// Where portavoctl meets its console: the command line it is given and the
// text it writes, as UTF-8 on every system.
//
// On POSIX the arguments and the streams are UTF-8 bytes already. On Windows
// the C runtime's argument vector is in the ANSI code page, which cannot
// hold every path, so the arguments come from the wide command line; and a
// console shows UTF-8 bytes as the code page's characters, so text bound for
// a console is written to it as UTF-16 (a file or a pipe gets the UTF-8
// bytes). Everything else in portavoctl reads and writes UTF-8 only.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace portavo {

// The program's arguments as UTF-8, its name first; `argc` and `argv` are
// main's (used as they stand on POSIX).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// While one lives, UTF-8 text written to std::cout and std::cerr appears on
// a console as the characters it encodes. Made once, first thing in main;
// its end flushes both streams and puts them back as they were. Nothing
// changes for a stream that is not a console, nor on POSIX.
class ConsoleOutput {
 public:
  ConsoleOutput();
  ~ConsoleOutput();
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Whether standard error is a terminal that takes the progress line's
// control sequences (carriage return, clear to the end of the line).
bool StandardErrorIsTerminal();

}  // namespace portavo
