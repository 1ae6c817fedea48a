#include "platform/system/secret.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/system/secret_backend.h"
#include "util/text.h"

namespace portavo {

SecretText::~SecretText() { Clear(); }

SecretText::SecretText(SecretText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    Clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void SecretText::Append(std::string_view bytes) {
  if (bytes.empty()) {
    return;
  }
  if (bytes.size() > capacity_ - size_) {
    // Whole pages, doubled each time, so that a text read byte by byte
    // moves only a few times.
    const std::size_t page = secret_storage::PageSize();
    std::size_t capacity = capacity_ == 0 ? page : capacity_;
    while (capacity - size_ < bytes.size()) {
      if (capacity > static_cast<std::size_t>(-1) / 2) {
        throw std::bad_alloc();
      }
      capacity *= 2;
    }
    char* data = static_cast<char*>(secret_storage::Allocate(capacity));
    if (data == nullptr) {
      throw std::bad_alloc();
    }
    if (size_ > 0) {
      std::memcpy(data, data_, size_);
    }
    if (data_ != nullptr) {
      secret_storage::Release(data_, capacity_);
    }
    data_ = data;
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretText::Resize(std::size_t size) {
  if (size <= size_) {
    Truncate(size);
    return;
  }
  // Zeros, a page's worth at a time, so that no large buffer is made.
  static constexpr char kZeros[256] = {};
  while (size_ < size) {
    Append(std::string_view(kZeros, std::min(sizeof kZeros, size - size_)));
  }
}

void SecretText::Truncate(std::size_t size) noexcept {
  if (size < size_) {
    secret_storage::Wipe(data_ + size, size_ - size);
    size_ = size;
  }
}

void SecretText::Clear() noexcept {
  if (data_ != nullptr) {
    secret_storage::Release(data_, capacity_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool operator==(const SecretText& a, const SecretText& b) noexcept {
  if (a.size_ != b.size_) {
    return false;
  }
  // Every byte is looked at, whatever the first difference, so that the
  // time tells nothing about how much of a guess was right; the volatile
  // keeps the compiler from ending the loop at the first difference.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size_; ++i) {
    difference = static_cast<unsigned char>(difference | (a.data_[i] ^ b.data_[i]));
  }
  return difference == 0;
}

void WipeSecretBytes(void* data, std::size_t size) noexcept { secret_storage::Wipe(data, size); }

void AppendUtf16AsUtf8(SecretText& secret, std::u16string_view utf16) {
  Utf16ToUtf8Bytes(utf16, [&secret](char byte) { secret.Append(byte); });
}

}  // namespace portavo
