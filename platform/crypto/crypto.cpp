// The parts of the crypto module that are the same on every system.
#include "platform/crypto/crypto.h"

namespace portavo::crypto {

SecretBytes::SecretBytes(std::size_t size) { text_.Resize(size); }

SecretBytes::SecretBytes(Bytes bytes) {
  text_.Append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace portavo::crypto
