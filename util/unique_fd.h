// A file descriptor owned by one object and closed with it, and the two
// loops every reader and writer of a descriptor needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace portavo {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (keeping errno as it was) and takes `fd`.
  void Reset(int fd = -1);
  // Closes the descriptor now: 0, or the errno close reported (for a file
  // just written, a write that failed late). Nothing held is 0.
  int Close();

 private:
  int fd_ = -1;
};

// Appends everything `fd` gives until its end to `output` (what came before
// a failure stays there). 0, or the errno of the failed read.
int ReadToEnd(int fd, std::string& output);

// Writes all of `data` to `fd`, going on after short writes and
// interruptions. 0, or the errno of the failed write (EIO when the system
// took nothing and said nothing).
int WriteAll(int fd, std::string_view data);

}  // namespace portavo
