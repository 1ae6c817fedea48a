// Small lock classes for the file log writer: an abstract lockable object, a
// re-entrant critical section, and a holder that releases what it took.
#pragma once

#include <cstdint>
#include <mutex>

namespace portavo {

// Something that can be locked with a time-out and unlocked again.
class KSyncObject {
 public:
  KSyncObject() = default;
  KSyncObject(const KSyncObject&) = delete;
  KSyncObject& operator=(const KSyncObject&) = delete;
  virtual ~KSyncObject() = default;

  // True when the lock was taken within `timeoutMs` milliseconds.
  virtual bool Lock(std::uint32_t timeoutMs) = 0;
  virtual bool Unlock() = 0;
};

// A mutual-exclusion lock of the process that its holder may take again:
// every Lock on the holding thread needs its own Unlock. Lock waits as long
// as it takes, whatever the time-out, and answers true.
class KCriticalSection final : public KSyncObject {
 public:
  bool Lock(std::uint32_t timeoutMs) override;
  bool Unlock() override;

 private:
  std::recursive_mutex mutex_;
};

// Takes `object` with the time-out on construction and releases it on
// destruction if it was taken; `locked()` tells whether it was.
class KSyncLock {
 public:
  KSyncLock(KSyncObject& object, std::uint32_t timeoutMs)
      : object_(object), locked_(object.Lock(timeoutMs)) {}
  ~KSyncLock() {
    if (locked_) {
      object_.Unlock();
    }
  }
  KSyncLock(const KSyncLock&) = delete;
  KSyncLock& operator=(const KSyncLock&) = delete;

  bool locked() const { return locked_; }

 private:
  KSyncObject& object_;
  bool locked_;
};

}  // namespace portavo
