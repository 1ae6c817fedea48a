// Ends a process at once, as kill -9 does on POSIX and TerminateProcess on
// Windows: the test's way to crash a server or a client it started.
#pragma once

namespace portavo::testing {

// True when the process `pid` was told to end (it may take a moment to be
// gone); false when there is no such process or it may not be ended.
bool KillProcess(int pid);

}  // namespace portavo::testing
