#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/file_lock.h"
#include "util/unique_fd.h"

namespace portavo {

struct FileLock::Holder {
  std::string path;
  UniqueFd fd;

  ~Holder() {
    // Removed while still locked: a waiter that opened this file finds,
    // once it has the lock, that the path no longer leads to it.
    ::unlink(path.c_str());
  }
};

FileLock::FileLock() = default;
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&& other) noexcept = default;
FileLock& FileLock::operator=(FileLock&& other) noexcept = default;

int FileLock::TryAcquire(const std::string& path) {
  Release();
  // A few rounds: each lost only to a holder that let go in between.
  for (int round = 0; round < 100; ++round) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) {
      return errno;
    }
    // The lock belongs to this open file description: a second open of the
    // same file, even in this process, is another holder and is refused.
    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      return errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) {
      return errno;
    }
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      holder_ = std::make_unique<Holder>();
      holder_->path = path;
      holder_->fd = std::move(fd);
      return 0;
    }
  }
  return EWOULDBLOCK;
}

bool FileLock::held() const { return holder_ != nullptr; }

void FileLock::Release() { holder_.reset(); }

}  // namespace portavo
