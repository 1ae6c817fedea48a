#include "util/unique_fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace portavo {
namespace {

// The byte count of one read or write: an unsigned int in the C runtime of
// Windows. One call moves at most 1 GiB, which every system takes whole.
#ifdef _WIN32
using IoSize = unsigned int;
#else
using IoSize = std::size_t;
#endif
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

}  // namespace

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

int UniqueFd::Close() {
  if (fd_ < 0) {
    return 0;
  }
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

int ReadToEnd(int fd, std::string& output) {
  char buffer[16384];
  for (;;) {
    const auto got = ::read(fd, buffer, static_cast<IoSize>(sizeof buffer));
    if (got > 0) {
      output.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto written =
        ::write(fd, data.data(), static_cast<IoSize>(std::min(data.size(), kMaxIo)));
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return written == 0 ? EIO : errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace portavo
