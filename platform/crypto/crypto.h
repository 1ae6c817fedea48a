// Cryptography from the system's library: random bytes, SHA-256, HMAC-SHA1,
// PBKDF2-HMAC-SHA1, AES block encryption, a comparison whose time does not
// depend on the bytes compared, and wiping of secrets. On POSIX it is
// OpenSSL's libcrypto (crypto_posix.cpp), on Windows CNG (crypto_win32.cpp);
// no algorithm is written out here.
//
// Every operation tells failure by its result; the libraries fail only for
// want of memory or a broken installation. An object whose setup failed
// stays failed: ok() is false and every later call fails. Objects that hold
// key material wipe it when they end. One object is used by one thread at a
// time; the free functions may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "platform/system/secret.h"

namespace portavo::crypto {

using Bytes = std::span<const unsigned char>;
using MutableBytes = std::span<unsigned char>;

// Fills `out` from the system's generator for keys and salts; false when it
// gave nothing (`out` is then wiped).
bool RandomBytes(MutableBytes out);

// Overwrites `size` bytes at `data` with zeros; the compiler cannot drop it
// as a store that nothing reads.
void Wipe(void* data, std::size_t size);

// True when `a` and `b` hold the same bytes. The time taken depends on their
// length only, never on where they differ; different lengths are false.
bool EqualInConstantTime(Bytes a, Bytes b);

// Key material of a fixed size, wiped when it ends or is cleared, kept
// where core files do not reach. Moves leave the source empty; never
// copied.
class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(Bytes bytes);
  SecretBytes(SecretBytes&& other) noexcept = default;
  SecretBytes& operator=(SecretBytes&& other) noexcept = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return reinterpret_cast<unsigned char*>(text_.data()); }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(text_.view().data());
  }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  Bytes bytes() const { return {data(), size()}; }
  MutableBytes bytes() { return {data(), size()}; }

  // Wipes the bytes and leaves the object empty.
  void Clear() { text_.Clear(); }

 private:
  // Storage of a secret's kind: apart from the heap, left out of core
  // files (platform/system/secret.h).
  SecretText text_;
};

// SHA-256, streaming.
class Sha256 {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<unsigned char, kSize>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const;
  bool Update(Bytes data);
  // Ends the hash of everything given since the start into `digest`, and
  // starts a new hash.
  bool Final(Digest& digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA1 under one key, streaming; one code per object.
class HmacSha1 {
 public:
  static constexpr std::size_t kSize = 20;
  using Digest = std::array<unsigned char, kSize>;

  explicit HmacSha1(Bytes key);
  ~HmacSha1();
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  bool ok() const;
  bool Update(Bytes data);
  // Ends the code into `digest`; later calls fail.
  bool Final(Digest& digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// PBKDF2 (RFC 8018) with HMAC-SHA1: fills `out` from `passphrase` and
// `salt` after `iterations` rounds (at least 1). False (and `out` wiped)
// when the library failed.
bool Pbkdf2HmacSha1(Bytes passphrase, Bytes salt, unsigned iterations, MutableBytes out);

// AES encryption of whole blocks, each on its own (ECB): the block cipher
// under a counter mode that the caller builds. The key schedule is the
// library's and ends with the object.
class AesBlockEncryptor {
 public:
  static constexpr std::size_t kBlockSize = 16;

  // `key` of 16, 24 or 32 bytes (AES-128, -192, -256); another size makes
  // an object that is not ok.
  explicit AesBlockEncryptor(Bytes key);
  ~AesBlockEncryptor();
  AesBlockEncryptor(const AesBlockEncryptor&) = delete;
  AesBlockEncryptor& operator=(const AesBlockEncryptor&) = delete;

  bool ok() const;
  // Encrypts every block of `blocks` in place. False, with nothing changed,
  // when its size is no multiple of 16. Many blocks at once (kilobytes) are
  // much faster than one at a time.
  bool EncryptInPlace(MutableBytes blocks);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace portavo::crypto
