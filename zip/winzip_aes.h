// WinZip's AES encryption of ZIP entries (AE-1 and AE-2), as 7-Zip, WinZip
// and libarchive read and write it.
//
// An encrypted entry has compression method 99 and the extra field 0x9901
// (in its local header and its directory record): vendor version 1 (AE-1)
// or 2 (AE-2), vendor id "AE", strength 1, 2 or 3 (AES-128, -192, -256) and
// the method that compressed the data (0 stored, 8 deflated). Its data are
// a random salt (8, 12 or 16 bytes), a password verifier of 2 bytes, the
// compressed data encrypted, and an authentication code of 10 bytes. The
// keys come from PBKDF2-HMAC-SHA1 over the passphrase and the salt, 1000
// rounds: the AES key, an HMAC key of the same size, and the verifier. The
// cipher is AES in counter mode with a little-endian counter from 1 (not the
// big-endian counter of the usual CTR mode); the code is the first 10 bytes
// of the HMAC-SHA1 of the encrypted data. AE-2 stores CRC 0; AE-1 keeps the
// CRC of the uncompressed data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/crypto.h"

namespace portavo {

// The contents of field 0x9901, as stored.
struct ZipAesField {
  std::uint16_t version = 2;  // vendor version: 1 AE-1, 2 AE-2
  std::uint8_t strength = 3;  // 1, 2, 3: AES-128, -192, -256
  std::uint16_t method = 0;   // of the data before encryption: 0 stored, 8 deflated

  bool operator==(const ZipAesField&) const = default;
};

}  // namespace portavo

namespace portavo::zip_internal {

using AesField = ZipAesField;

inline constexpr std::uint16_t kAesMethod = 99;
inline constexpr std::uint16_t kAesFieldId = 0x9901;
inline constexpr std::uint16_t kAesFieldSize = 7;
// The version needed to extract an entry encrypted with AES (5.1).
inline constexpr std::uint16_t kAesVersionNeeded = 51;
inline constexpr std::size_t kAesVerifierSize = 2;
inline constexpr std::size_t kAesCodeSize = 10;
inline constexpr unsigned kAesIterations = 1000;
inline constexpr std::uint8_t kAes256 = 3;
inline constexpr std::uint16_t kAe1 = 1;
inline constexpr std::uint16_t kAe2 = 2;

// Field 0x9901 of `extra` (a chain of extra fields): nothing when there is
// none, when its size is not 7, or when its vendor id is not "AE". Values
// are not checked beyond that (see AesFieldSupported).
std::optional<AesField> FindAesField(std::string_view extra);
// True for a version, strength and method this reader knows.
bool AesFieldSupported(const AesField& field);
// Field 0x9901 with its header: 11 bytes.
std::string AesFieldBytes(const AesField& field);
// The salt size of `strength` (1, 2, 3: 8, 12, 16 bytes); 0 for another.
std::size_t AesSaltSize(std::uint8_t strength);
// What encryption adds to the stored data: salt, verifier and code.
std::size_t AesOverhead(std::uint8_t strength);

// The cipher and the code of one entry, from the derived keys to the code.
// The key material is wiped as soon as the library holds it, the keystream
// when the object ends. Used by one thread.
class AesEntryCipher {
 public:
  using Verifier = std::array<unsigned char, kAesVerifierSize>;
  using Code = std::array<unsigned char, kAesCodeSize>;

  AesEntryCipher();
  ~AesEntryCipher();
  AesEntryCipher(const AesEntryCipher&) = delete;
  AesEntryCipher& operator=(const AesEntryCipher&) = delete;

  // Derives the keys of `passphrase` and `salt` (of the salt size of
  // `strength`) and starts the counter and the code. False when the strength
  // is unknown, the salt has another size, or the library failed.
  bool Begin(crypto::Bytes passphrase, crypto::Bytes salt, std::uint8_t strength);
  // The password verifier of the keys of the last Begin.
  const Verifier& verifier() const { return verifier_; }

  // Encrypts `data` in place and adds the result to the code.
  bool Encrypt(unsigned char* data, std::size_t size);
  // The two halves of Encrypt, for a caller that codes on another thread:
  // EncryptOnly encrypts in place; AddToCode adds encrypted data to the
  // code, in the order they were encrypted. The two touch no common state,
  // so that one thread may run each at the same time (beside no other
  // call).
  bool EncryptOnly(unsigned char* data, std::size_t size);
  bool AddToCode(crypto::Bytes encrypted);
  // Adds `data` to the code and decrypts it in place.
  bool Decrypt(unsigned char* data, std::size_t size);
  // The code of all the encrypted data since Begin; ends the entry.
  bool FinishCode(Code& code);
  // Ends the entry: the keys and the keystream are wiped (also when the
  // entry failed halfway). Begin starts the next one.
  void End();

 private:
  // XORs `data` with the next bytes of the keystream.
  bool Apply(unsigned char* data, std::size_t size);

  std::unique_ptr<crypto::AesBlockEncryptor> aes_;
  std::unique_ptr<crypto::HmacSha1> mac_;
  Verifier verifier_{};
  crypto::SecretBytes keystream_;
  std::size_t used_ = 0;       // bytes of the keystream already applied
  std::uint64_t counter_ = 0;  // of the last block made
};

// SHA-256 of the uncompressed data of an entry.
using EntryDigest = crypto::Sha256::Digest;

}  // namespace portavo::zip_internal
