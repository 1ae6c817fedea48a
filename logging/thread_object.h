// The two thread primitives of the logger: an auto-resetting event and a
// thread object whose body is a virtual operation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace portavo {

// An event that lets exactly one wait pass per Set and then resets itself.
// Setting an event that is already set changes nothing. Thread-safe.
class KAutoResetEvent {
 public:
  void Set();
  // True when the event was set (and is now reset), false when `timeout`
  // ran out first.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// A thread that runs Execute, then Cleanup, then marks itself finished.
//
// Start is a no-op once the thread was started. The object never deletes
// itself; its destructor waits for a started thread to end (the owner stops
// the body first), so the thread never outlives the object it runs on.
// Start, WaitFinished and the destructor belong to the owning thread.
class KThreadObject {
 public:
  KThreadObject() = default;
  KThreadObject(const KThreadObject&) = delete;
  KThreadObject& operator=(const KThreadObject&) = delete;
  virtual ~KThreadObject();

  // Starts the operating-system thread. If the system refuses to create it
  // the process ends at once with the exit code kThreadCreateFailedExitCode,
  // as the Windows program does; nothing can log without its worker.
  void Start();

  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Blocks until the body has run and `finished` is set. Returns at once
  // when the thread was never started.
  void WaitFinished();

  // 0xC0028; a POSIX parent sees the low 8 bits (40).
  static constexpr int kThreadCreateFailedExitCode = 786472;

 protected:
  // The thread body. Derived destructors must make sure the body has ended
  // (WaitFinished) before they tear down what it uses.
  virtual void Execute() = 0;
  virtual void Cleanup() {}

 private:
  void Run();

  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::mutex finishedMutex_;
  std::condition_variable finishedChanged_;
};

}  // namespace portavo
