#include "testing/kill_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace portavo::testing {

bool KillProcess(int pid) {
#ifdef _WIN32
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    return false;
  }
  // 137, the code a POSIX shell reports for a process killed by SIGKILL.
  const bool ended = ::TerminateProcess(process, 137) != 0;
  ::CloseHandle(process);
  return ended;
#else
  return ::kill(pid, SIGKILL) == 0;
#endif
}

}  // namespace portavo::testing
