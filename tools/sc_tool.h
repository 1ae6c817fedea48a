// portavo-sc: the service control tool, with the command syntax of the
// Windows tool for create, delete, start, stop and query. Options of create
// are written as the Windows tool wants them: the option name with its "="
// as one argument and the value as the next ("binPath= /opt/vela/x").
//
// The whole program lives here so that tests can run it in-process against
// any service manager; main() only hands over the arguments and the
// machine's manager.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "platform/services/service_manager.h"

namespace portavo {

// The result of a command line that cannot be understood.
inline constexpr int kScUsageError = 87;

// Runs one command: `args` are the arguments after the program name (UTF-8).
// Results go to `out`; a failure writes exactly one line "[SC] ... FAILED
// N: text" (or "[SC] N: text" for a bad command line) to `err`. Returns 0
// on success, else the Windows error number (1060 no such service, 1056
// already running, 1062 not running, 1073 exists, 1392 damaged status
// record...). No arguments, or "help", "--help", "-h", "/?" or "-?" first
// (or "/?" after a command), writes the usage to `out`, opens no service
// manager and returns 0.
int RunScTool(const std::vector<std::string>& args, const ServiceManagerOpener& openManager,
              std::ostream& out, std::ostream& err);

// The exit status of a process for `result`: its low eight bits, which is
// all a POSIX exit status carries, and 1 for a failure whose low bits are 0,
// so that no failure ever reads as success.
int ScExitStatus(int result);

}  // namespace portavo
