// Starting a program for a Windows test with files as its standard streams
// (not pipes: a COM client's local server inherits them, and a pipe it held
// would keep the test waiting).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "util/unique_handle.h"

namespace portavo::testing {

struct StartedProcess {
  UniqueHandle process;
  UniqueHandle thread;
};

// Starts `program` with `commandLine` (its whole command line, the program
// first) and the creation `flags`; standard input is NUL, standard output
// and standard error go to the files `out` and `err`, made anew. False when
// a file cannot be made or the program not started.
bool StartWithFileStreams(const std::filesystem::path& program, std::wstring commandLine,
                          const std::filesystem::path& out, const std::filesystem::path& err,
                          DWORD flags, StartedProcess& started);

}  // namespace portavo::testing
