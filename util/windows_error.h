// Windows only: the C runtime's errno value that stands for a Win32 error.
//
// Interfaces that report errno values (the file system, the system status of
// a failed step, child processes) keep doing so on Windows, so that callers
// test the same numbers (ENOENT, EEXIST, ENOSPC...) on both systems and one
// text table serves both. A backend whose Win32 call failed translates the
// thread's last error with these. Thread-safe.
#pragma once

#include <cstdint>

namespace portavo {

// The errno value of the Win32 error `error`; EIO for an error without one
// of its own, 0 for 0.
int ErrnoFromWindowsError(std::uint32_t error);

// ErrnoFromWindowsError(GetLastError()), never 0 (EIO when the system set
// no error).
int LastErrorAsErrno();

}  // namespace portavo
