#include "tools/portavoctl_cancel.h"

#include <signal.h>

namespace portavo {

namespace {

std::atomic<bool> cancelRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void OnCancelSignal(int) { cancelRequested.store(true); }

}  // namespace

std::atomic<bool>& CancelRequestedFlag() { return cancelRequested; }

bool InstallCancelHandlers() {
  struct sigaction action {};
  action.sa_handler = OnCancelSignal;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: the handler serves once, so that a second Ctrl-C ends the
  // program when the server never asks again. SA_RESTART: the wait for the
  // server's answer goes on after the handler.
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace portavo
