// Cancelling a transfer from the keyboard: Ctrl-C (SIGINT) or SIGTERM on
// POSIX; Ctrl-C, Ctrl-Break or closing the console on Windows.
//
// The handler only sets a flag. The next report of the server's
// progress sees it and answers that the transfer is to be cancelled (see
// TransferWatch in tools/portavoctl_transfer.h); the server then stops the
// transfer or, once the directory server is stopped, completes or rolls back
// the import, and portavoctl waits for its answer. A second signal (or
// console event) is not caught: it ends portavoctl at once, without waiting.
#pragma once

#include <atomic>

namespace portavo {

// The flag the handlers set; false until a signal came.
std::atomic<bool>& CancelRequestedFlag();

// Installs the handlers, each for one delivery. False (errno set) when the
// system refuses.
bool InstallCancelHandlers();

}  // namespace portavo
