// A POSIX file descriptor owned by one object and closed on destruction.
// Internal to the zip layer.
#pragma once

#include <unistd.h>

#include <utility>

namespace portavo {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { Reset(); }
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the descriptor now; false when close reported an error (for a file
  // just written, data may then be lost).
  bool Close() {
    if (fd_ < 0) {
      return true;
    }
    return ::close(std::exchange(fd_, -1)) == 0;
  }
  void Reset() { Close(); }

 private:
  int fd_ = -1;
};

}  // namespace portavo
