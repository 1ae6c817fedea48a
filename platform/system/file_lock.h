// An exclusive lock on a file, held while the object lives: a second holder,
// in this process or any other (whatever its system root), is refused until
// the first lets go. The system releases the lock when its holder's process
// ends, however it ends, so a killed holder never leaves it taken.
//
// The lock file exists only while the lock is held: Release removes it. On
// POSIX an flock(2) on the open file, which a holder takes only when the
// file it locked is still the one at the path (a file removed under a
// waiter is no lock); a holder killed leaves the file, which the next holder
// takes over. On Windows the file is opened without sharing and deleted when
// its handle closes, also when the process ends.
// One object is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

namespace portavo {

class FileLock {
 public:
  FileLock();
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Tries once, without waiting, to lock the file at `path`, creating it
  // (mode 0600) when missing; a symbolic link there is refused (ELOOP on
  // POSIX). 0 when the lock is held now; EWOULDBLOCK when another holder
  // has it; otherwise the errno value of the failed open. A lock already
  // held by this object is released first.
  int TryAcquire(const std::string& path);
  bool held() const;
  // Removes the lock file and lets go of the lock; nothing held is fine.
  void Release();

 private:
  struct Holder;
  std::unique_ptr<Holder> holder_;
};

}  // namespace portavo
