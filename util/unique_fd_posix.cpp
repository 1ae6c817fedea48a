#include "util/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace portavo {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) {
    // A failed close still frees the descriptor on Linux; only errno must
    // survive, callers report errors after releasing their descriptors.
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

}  // namespace portavo
