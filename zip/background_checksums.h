// BackgroundChecksums: the SHA-256 and the CRC-32 (ZIP's) of a stream of
// pieces, each summed on a thread of its own while the caller works on the
// same piece (the zipper deflates it meanwhile), so that they cost no time
// on a machine with a second core.
//
// Hash(piece) hands the piece over and returns at once; the piece must stay
// unchanged until the next Wait, Final or the end of the object, each of
// which waits for it. When no thread can be started the pieces are hashed
// at once, in Hash. One object is used by one thread (beside its own).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/crypto/crypto.h"
#include "zip/winzip_aes.h"

namespace portavo::zip_internal {

class BackgroundChecksums {
 public:
  BackgroundChecksums();
  ~BackgroundChecksums();
  BackgroundChecksums(const BackgroundChecksums&) = delete;
  BackgroundChecksums& operator=(const BackgroundChecksums&) = delete;

  // False when the hash could not be set up.
  bool ok() const { return sha256_.ok(); }

  // Starts summing `piece` (after waiting for the one before); with a
  // cipher, the thread also adds `encrypted` to its code (see
  // AesEntryCipher::AddToCode), which must stay unchanged as the piece.
  void Hash(crypto::Bytes piece, AesEntryCipher* cipher = nullptr, crypto::Bytes encrypted = {});
  // The same, summed on the caller's thread (after waiting for the piece
  // before): for a small piece, which costs less to sum than to hand over.
  void HashHere(crypto::Bytes piece, AesEntryCipher* cipher = nullptr,
                crypto::Bytes encrypted = {});
  // Below this many bytes a whole entry is summed on the caller's thread.
  static constexpr std::size_t kHandOverFrom = 64 * 1024;
  // Waits until the last piece is summed; false when hashing any piece
  // since the last Final failed.
  bool Wait();
  // Waits, then ends the sums of every piece since the last Final into
  // `digest` and `crc` and starts anew; false when a piece or the end of
  // the hash failed.
  bool Final(crypto::Sha256::Digest& digest, std::uint32_t& crc);

 private:
  void Run();

  // Adds `piece` to both sums, and `encrypted` to the code of `cipher`;
  // false when the hash or the code failed.
  bool Add(crypto::Bytes piece, AesEntryCipher* cipher, crypto::Bytes encrypted);

  crypto::Sha256 sha256_;
  std::uint32_t crc_ = 0;
  bool failed_ = false;  // since the last Final
  std::mutex mutex_;
  std::condition_variable changed_;
  crypto::Bytes piece_;
  AesEntryCipher* cipher_ = nullptr;
  crypto::Bytes encrypted_;
  bool pending_ = false;  // piece_ waits for the thread or is being hashed
  bool stopping_ = false;
  std::thread thread_;  // not joinable: pieces are hashed in Hash
};

}  // namespace portavo::zip_internal
