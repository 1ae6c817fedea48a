#include "logging/thread_object.h"

#include <cstdlib>
#include <system_error>

namespace portavo {

void KAutoResetEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    if (set_) {
      return;
    }
    set_ = true;
  }
  changed_.notify_one();
}

bool KAutoResetEvent::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return set_; })) {
    return false;
  }
  set_ = false;
  return true;
}

KThreadObject::~KThreadObject() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void KThreadObject::Start() {
  if (started_.exchange(true)) {
    return;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    std::_Exit(kThreadCreateFailedExitCode);
  }
}

void KThreadObject::Run() {
  Execute();
  Cleanup();
  {
    std::lock_guard lock(finishedMutex_);
    finished_.exchange(true, std::memory_order_acq_rel);
  }
  // The last touch of this object by the thread: the owner may destroy it as
  // soon as it sees `finished` (it joins first, so notify_all is safe).
  finishedChanged_.notify_all();
}

void KThreadObject::WaitFinished() {
  if (!started_.load()) {
    return;
  }
  std::unique_lock lock(finishedMutex_);
  finishedChanged_.wait(lock, [this] { return finished_.load(std::memory_order_acquire); });
}

}  // namespace portavo
