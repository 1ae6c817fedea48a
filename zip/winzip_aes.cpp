/*
 * Finds and writes the AES record in an entry's extra field, and encrypts or decrypts the entry's
 * data in place while computing its authentication code. Begin derives the keys and must succeed
 * before any data is passed in. The data then goes through in order, in chunks of any size,
 * because the keystream position and the running HMAC carry over between calls. FinishCode hands
 * out the code and wipes the state, so the next entry needs a new Begin.
 */
#include "zip/winzip_aes.h"

#include <algorithm>
#include <cstring>

namespace portavo::zip_internal {
namespace {

// Keystream made at once: 1024 counter blocks, encrypted in one call.
constexpr std::size_t kKeystreamSize = 16 * 1024;

// Reads from the last byte down, so 34 12 gives 0x1234. The caller must make sure that at + size
// lies within bytes.
std::uint32_t Little(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Strengths 1, 2 and 3 give 16, 24 and 32 bytes; the result 0 marks an unsupported strength, which
// callers test for.
std::size_t AesKeySize(std::uint8_t strength) {
  return strength >= 1 && strength <= 3 ? 8u + 8u * strength : 0;
}

}  // namespace

std::optional<AesField> FindAesField(std::string_view extra) {
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::uint32_t id = Little(extra, at, 2);
    const std::size_t size = Little(extra, at + 2, 2);
    at += 4;
    // Compared by subtraction, which cannot wrap because the loop condition keeps at within extra.
    // A record that claims more bytes than remain ends the search.
    if (size > extra.size() - at) {
      return std::nullopt;
    }
    if (id == kAesFieldId) {
      // The exact size check comes first, so the fixed offsets read below stay inside this record.
      if (size != kAesFieldSize || extra.substr(at + 2, 2) != "AE") {
        return std::nullopt;
      }
      AesField field;
      field.version = static_cast<std::uint16_t>(Little(extra, at, 2));
      field.strength = static_cast<std::uint8_t>(extra[at + 4]);
      field.method = static_cast<std::uint16_t>(Little(extra, at + 5, 2));
      return field;
    }
    at += size;
  }
  return std::nullopt;
}

bool AesFieldSupported(const AesField& field) {
  return (field.version == kAe1 || field.version == kAe2) && AesKeySize(field.strength) != 0 &&
         (field.method == 0 || field.method == 8);
}

std::string AesFieldBytes(const AesField& field) {
  const auto little = [](std::uint32_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i) {
      text.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    return text;
  };
  return little(kAesFieldId, 2) + little(kAesFieldSize, 2) + little(field.version, 2) + "AE" +
         little(field.strength, 1) + little(field.method, 2);
}

std::size_t AesSaltSize(std::uint8_t strength) { return AesKeySize(strength) / 2; }

std::size_t AesOverhead(std::uint8_t strength) {
  return AesSaltSize(strength) + kAesVerifierSize + kAesCodeSize;
}

AesEntryCipher::AesEntryCipher() : keystream_(kKeystreamSize) {}
AesEntryCipher::~AesEntryCipher() = default;

bool AesEntryCipher::Begin(crypto::Bytes passphrase, crypto::Bytes salt, std::uint8_t strength) {
  aes_.reset();
  mac_.reset();
  const std::size_t keySize = AesKeySize(strength);
  if (keySize == 0 || salt.size() != keySize / 2) {
    return false;
  }
  // The AES key, the HMAC key, the verifier.
  crypto::SecretBytes derived(2 * keySize + kAesVerifierSize);
  if (!crypto::Pbkdf2HmacSha1(passphrase, salt, kAesIterations, derived.bytes())) {
    return false;
  }
  const crypto::Bytes keys = derived.bytes();
  aes_ = std::make_unique<crypto::AesBlockEncryptor>(keys.first(keySize));
  mac_ = std::make_unique<crypto::HmacSha1>(keys.subspan(keySize, keySize));
  std::copy_n(keys.data() + 2 * keySize, kAesVerifierSize, verifier_.begin());
  // Marks the buffer as spent, so the first Apply makes fresh keystream from block 1 instead of
  // using bytes left from an earlier key.
  used_ = kKeystreamSize;  // none made yet
  counter_ = 0;
  return aes_->ok() && mac_->ok();
}

bool AesEntryCipher::Apply(unsigned char* data, std::size_t size) {
  unsigned char* const stream = keystream_.data();
  while (size > 0) {
    if (used_ == kKeystreamSize) {
      // The counter blocks: the block number, little-endian, from 1, in
      // the low 8 bytes; the high 8 bytes stay 0.
      std::memset(stream, 0, kKeystreamSize);
      for (std::size_t block = 0; block < kKeystreamSize; block += 16) {
        const std::uint64_t value = ++counter_;
        for (int i = 0; i < 8; ++i) {
          stream[block + static_cast<std::size_t>(i)] =
              static_cast<unsigned char>(value >> (8 * i));
        }
      }
      if (!aes_->EncryptInPlace(keystream_.bytes())) {
        return false;
      }
      used_ = 0;
    }
    // A chunk may straddle a refill: with used_ at 16380 and 10 bytes to do, 4 are taken here, the
    // buffer is remade, and 6 follow.
    const std::size_t count = std::min(size, kKeystreamSize - used_);
    for (std::size_t i = 0; i < count; ++i) {
      data[i] ^= stream[used_ + i];
    }
    used_ += count;
    data += count;
    size -= count;
  }
  return true;
}

// The code covers the encrypted bytes, so the HMAC is updated after Apply here, but before it in
// Decrypt.
bool AesEntryCipher::Encrypt(unsigned char* data, std::size_t size) {
  return aes_ != nullptr && Apply(data, size) && mac_->Update({data, size});
}

bool AesEntryCipher::EncryptOnly(unsigned char* data, std::size_t size) {
  return aes_ != nullptr && Apply(data, size);
}

bool AesEntryCipher::AddToCode(crypto::Bytes encrypted) {
  return mac_ != nullptr && mac_->Update(encrypted);
}

bool AesEntryCipher::Decrypt(unsigned char* data, std::size_t size) {
  return aes_ != nullptr && mac_->Update({data, size}) && Apply(data, size);
}

bool AesEntryCipher::FinishCode(Code& code) {
  crypto::HmacSha1::Digest digest{};
  const bool ok = mac_ != nullptr && mac_->Final(digest);
  // Only the first kAesCodeSize bytes of the digest are kept. Comparing them with a stored code is
  // left to the caller.
  std::copy_n(digest.begin(), kAesCodeSize, code.begin());
  End();
  return ok;
}

void AesEntryCipher::End() {
  // The library wipes its key schedules as it frees them.
  aes_.reset();
  mac_.reset();
  crypto::Wipe(keystream_.data(), keystream_.size());
  crypto::Wipe(verifier_.data(), verifier_.size());
  used_ = keystream_.size();
}

}  // namespace portavo::zip_internal
