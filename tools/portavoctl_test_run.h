// Test support on Windows: runs a program as a user's shell would, with its
// standard output and standard error kept apart, so that a test can compare
// each with what the program is to write there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace portavo::testing {

struct ProgramRun {
  int exitCode = -1;  // -1: it could not be started, or did not end in time
  std::string out;    // the bytes written, as written
  std::string err;
};

// Runs `program` with `arguments` (UTF-8, after the program's name; quoted
// so that the program gets exactly these), standard input from NUL, the two
// output streams into files below `scratch` (an existing folder). Waits up
// to `limitMs` milliseconds; a program still running then is ended.
ProgramRun RunProgram(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::filesystem::path& scratch, unsigned limitMs = 180000);

}  // namespace portavo::testing
