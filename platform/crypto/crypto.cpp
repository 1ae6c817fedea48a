// The parts of the crypto module that are the same on every system.
#include <cstring>
#include <utility>

#include "platform/crypto/crypto.h"

namespace portavo::crypto {

SecretBytes::SecretBytes(std::size_t size)
    : bytes_(size > 0 ? std::make_unique<unsigned char[]>(size) : nullptr), size_(size) {}

SecretBytes::SecretBytes(Bytes bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) {
    std::memcpy(bytes_.get(), bytes.data(), bytes.size());
  }
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Clear();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::Clear() {
  if (bytes_) {
    Wipe(bytes_.get(), size_);
  }
  bytes_.reset();
  size_ = 0;
}

}  // namespace portavo::crypto
