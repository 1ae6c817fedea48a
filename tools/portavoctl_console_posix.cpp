#include "tools/portavoctl_console.h"

#include <unistd.h>

namespace portavo {

struct ConsoleOutput::State {};

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// A terminal takes UTF-8 as it is.
ConsoleOutput::ConsoleOutput() = default;
ConsoleOutput::~ConsoleOutput() = default;

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

}  // namespace portavo
