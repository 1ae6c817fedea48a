// Windows only: a kernel object handle owned by one object and closed with
// it, the HANDLE counterpart of UniqueFd. Holds the handle as void* so that
// this header needs no Windows header.
#pragma once

#include <utility>

namespace portavo {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* handle) : handle_(handle) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset(other.Release());
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  void* get() const { return handle_; }
  // Neither null nor INVALID_HANDLE_VALUE (the two ways the API says "none").
  bool valid() const;
  // Gives up ownership without closing.
  void* Release() { return std::exchange(handle_, nullptr); }
  // Closes the handle held (keeping the thread's last error as it was) and
  // takes `handle`.
  void Reset(void* handle = nullptr);

 private:
  void* handle_ = nullptr;
};

}  // namespace portavo
