// Test support on Windows: runs a program on a console of its own and
// presses Ctrl-C there at a chosen moment, as a user at a console does.
// The console belongs to a helper process (the test program started again;
// it must link portavoctl_console_run_win32.cpp, whose start-up code plays
// the helper), because the event reaches every process of a console: the
// test's own process stays out of it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/portavoctl_test_run.h"

namespace portavo::testing {

struct CancelledRun {
  ProgramRun run;     // exit code -1: the helper failed or the program did not end in time
  bool sent = false;  // whether Ctrl-C was pressed
};

// Runs `program` with `arguments` (UTF-8, after the program's name), its
// standard input from NUL and the two output streams into files below
// `scratch`; presses Ctrl-C once, as soon as standard error holds
// `cancelAt`, and waits up to three minutes for the program's end.
CancelledRun RunAndPressCtrlC(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::filesystem::path& scratch, const std::string& cancelAt);

}  // namespace portavo::testing
