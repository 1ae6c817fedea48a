#include "tools/portavoctl_cancel.h"

#include <windows.h>

#include <cerrno>

#include "util/windows_error.h"

namespace portavo {

namespace {

std::atomic<bool> cancelRequested{false};

// Runs on a thread the system starts for each console event. The first
// Ctrl-C, Ctrl-Break or closing of the console sets the flag and is taken;
// a later one is left to the system's handler, which ends the program at
// once, as a second signal does on POSIX.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      break;
    default:
      return FALSE;
  }
  if (cancelRequested.exchange(true)) {
    return FALSE;
  }
  if (event == CTRL_CLOSE_EVENT) {
    // The system ends the process as soon as this handler returns (or after
    // its grace period of a few seconds). Waiting here lets the next
    // progress report carry the cancel to the server, which then stops the
    // transfer or completes the import on its own; the program's own end
    // ends this thread.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

std::atomic<bool>& CancelRequestedFlag() { return cancelRequested; }

bool InstallCancelHandlers() {
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    errno = LastErrorAsErrno();
    return false;
  }
  return true;
}

}  // namespace portavo
