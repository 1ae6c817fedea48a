/*
 * Passes pieces one at a time from the caller to a worker thread through a single slot, with
 * pending_ marking the slot as taken. The sums are updated outside the lock: they belong to the
 * worker while pending_ is set and to the caller once it is clear, so the caller waits for that
 * before it touches them.
 */
#include "zip/background_checksums.h"

#include <system_error>

#include "zip/deflate_codec.h"

namespace portavo::zip_internal {

BackgroundChecksums::BackgroundChecksums() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // No thread: Hash hashes each piece itself.
  }
}

BackgroundChecksums::~BackgroundChecksums() {
  if (!thread_.joinable()) {
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Run checks stopping_ before it takes a piece, so stopping with one still pending would drop
    // it unsummed.
    changed_.wait(lock, [this] { return !pending_; });
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundChecksums::Hash(crypto::Bytes piece, AesEntryCipher* cipher,
                               crypto::Bytes encrypted) {
  if (!thread_.joinable()) {
    // Add stands left of || so that it runs even after an earlier failure, which stays noted until
    // Final.
    failed_ = !Add(piece, cipher, encrypted) || failed_;
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    piece_ = piece;
    cipher_ = cipher;
    encrypted_ = encrypted;
    pending_ = true;
  }
  changed_.notify_all();
}

void BackgroundChecksums::HashHere(crypto::Bytes piece, AesEntryCipher* cipher,
                                   crypto::Bytes encrypted) {
  // Wait leaves no piece with the thread: the sums are this thread's now.
  Wait();
  failed_ = !Add(piece, cipher, encrypted) || failed_;
}

bool BackgroundChecksums::Wait() {
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
  }
  return !failed_;
}

bool BackgroundChecksums::Add(crypto::Bytes piece, AesEntryCipher* cipher,
                              crypto::Bytes encrypted) {
  crc_ = Crc32(crc_, piece.data(), piece.size());
  // No cipher or no encrypted bytes counts as success. The result is kept aside so that a failed
  // code doesn't skip the hash update below.
  const bool coded = cipher == nullptr || encrypted.empty() || cipher->AddToCode(encrypted);
  return sha256_.Update(piece) && coded;
}

bool BackgroundChecksums::Final(crypto::Sha256::Digest& digest, std::uint32_t& crc) {
  // The result is taken before failed_ is cleared for the next run of pieces.
  const bool hashed = Wait();
  failed_ = false;
  crc = crc_;
  crc_ = 0;
  // Final always starts a new hash, also after a failed piece.
  return sha256_.Final(digest) && hashed;
}

void BackgroundChecksums::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) {
      return;
    }
    const crypto::Bytes piece = piece_;
    AesEntryCipher* const cipher = cipher_;
    const crypto::Bytes encrypted = encrypted_;
    // pending_ stays true while unlocked, which keeps the caller from replacing the piece.
    lock.unlock();
    const bool hashed = Add(piece, cipher, encrypted);
    lock.lock();
    failed_ = !hashed || failed_;
    pending_ = false;
    changed_.notify_all();
  }
}

}  // namespace portavo::zip_internal
