/*
 * Alternates between reading a batch of the file and deflating it while the checksums are summed
 * over the same bytes. With a cipher, two buffers trade places after each batch: one collects the
 * encrypted output as it is written, the other holds the previous batch's output while that is
 * added to the cipher's code. The caller reads the first batch, may show it to ChooseEffort, then
 * calls Run and, with a cipher, WriteCode last.
 */
#include "zip/entry_deflation.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "zip/zip_files_backend.h"

namespace portavo::zip_internal {
namespace {

constexpr std::uint64_t kSmallEntry = 1u << 20;
constexpr std::uint64_t kSmallSaving = 4;

// Deflates the sample to its end and counts the output without keeping it; a failure counts as 0.
// Each trial starts with Begin, as Run does, because they share one deflater.
std::uint64_t DeflatedSize(Deflater& deflater, Effort effort, const unsigned char* data,
                           std::size_t size) {
  std::uint64_t deflated = 0;
  deflater.Begin(effort);
  const bool done = deflater.Deflate(data, size, true, [&](const unsigned char*, std::size_t n) {
    deflated += n;
    return true;
  });
  return done ? deflated : 0;
}

}  // namespace

Effort ChooseEffort(Deflater& deflater, std::uint64_t fileSize, const unsigned char* sample,
                    std::size_t sampleSize) {
  if (!deflater.HasChoice() || fileSize < kSmallEntry) {
    return Effort::kSmall;
  }
  const std::uint64_t fast = DeflatedSize(deflater, Effort::kFast, sample, sampleSize);
  const std::uint64_t small = DeflatedSize(deflater, Effort::kSmall, sample, sampleSize);
  // In whole numbers: with fast at 1000 bytes, small is chosen at 960 (96000 <= 96000) but not at
  // 961.
  return small * 100 <= fast * (100 - kSmallSaving) ? Effort::kSmall : Effort::kFast;
}

EntryDeflation::EntryDeflation(int fd, Deflater& deflater, std::vector<unsigned char>& input,
                               std::array<std::vector<unsigned char>, 2>& encrypted,
                               AesEntryCipher* cipher, BackgroundChecksums& checksums,
                               const ByteSink& writeRaw, const Progress& progress)
    : fd_(fd),
      deflater_(deflater),
      buffer_(input),
      fresh_(&encrypted[0]),
      coding_(&encrypted[1]),
      cipher_(cipher),
      checksums_(checksums),
      writeRaw_(writeRaw),
      progress_(progress) {
  fresh_->clear();
  coding_->clear();
}

void EntryDeflation::ReadBatch() {
  held_ = 0;
  while (held_ < buffer_.size() && !atEnd_ && readError_ == 0) {
    // A read may return less than asked for, so this goes on until the buffer is full or the file
    // ends. A file that exactly fills the buffer is seen to end only in the next, empty batch.
    const std::int64_t count = ReadSome(fd_, buffer_.data() + held_, buffer_.size() - held_);
    if (count < 0) {
      readError_ = errno;
    } else {
      atEnd_ = count == 0;
      held_ += static_cast<std::size_t>(count);
    }
  }
}

EntryDeflation::Outcome EntryDeflation::Run(Effort effort) {
  deflater_.Begin(effort);
  const ByteSink write = [this](const unsigned char* data, std::size_t size) {
    return Write(data, size);
  };
  while (true) {
    // A small file (held whole, at its end) costs less to sum than to hand
    // over.
    if (atEnd_ && size_ == 0 && held_ < BackgroundChecksums::kHandOverFrom) {
      checksums_.HashHere({buffer_.data(), held_}, cipher_, {coding_->data(), coding_->size()});
    } else {
      checksums_.Hash({buffer_.data(), held_}, cipher_, {coding_->data(), coding_->size()});
    }
    Outcome outcome = DeflateBatch(write);
    // Waits even after a failed batch: the summing may still be reading buffer_ and coding_, which
    // are swapped, cleared or refilled below.
    const bool summed = checksums_.Wait();
    std::swap(fresh_, coding_);
    fresh_->clear();
    if (outcome == Outcome::kWritten && !summed) {
      outcome = Outcome::kNoMemory;
    }
    if (outcome != Outcome::kWritten) {
      return outcome;
    }
    if (readError_ != 0) {
      // A read error would otherwise end the entry early and pass a short
      // file off as the whole one.
      return Outcome::kUnreadable;
    }
    if (atEnd_) {
      std::swap(fresh_, coding_);  // the end of the stream joins the last batch's data
      const bool ended = deflater_.Deflate(buffer_.data(), 0, true, write);
      // Back into coding_, where WriteCode looks for the data not yet added to the code.
      std::swap(fresh_, coding_);
      return ended ? Outcome::kWritten : Outcome::kWriteFailed;
    }
    ReadBatch();
  }
}

bool EntryDeflation::WriteCode() {
  AesEntryCipher::Code code{};
  return cipher_->AddToCode({coding_->data(), coding_->size()}) && cipher_->FinishCode(code) &&
         writeRaw_(code.data(), code.size());
}

EntryDeflation::Outcome EntryDeflation::DeflateBatch(const ByteSink& write) {
  for (std::size_t at = 0; at < held_;) {
    const std::size_t bytes = std::min(kReadSize, held_ - at);
    if (!deflater_.Deflate(buffer_.data() + at, bytes, false, write)) {
      return Outcome::kWriteFailed;
    }
    at += bytes;
    size_ += bytes;
    if (progress_ && !progress_(bytes)) {
      return Outcome::kCancelled;
    }
  }
  return Outcome::kWritten;
}

bool EntryDeflation::Write(const unsigned char* data, std::size_t size) {
  if (cipher_ == nullptr) {
    return writeRaw_(data, size);
  }
  const std::size_t at = fresh_->size();
  // The insertion may move the vector's storage, so the new bytes are found by offset, not by a
  // pointer taken before. They are encrypted in this copy, which is kept for the code.
  fresh_->insert(fresh_->end(), data, data + size);
  return cipher_->EncryptOnly(fresh_->data() + at, size) && writeRaw_(fresh_->data() + at, size);
}

}  // namespace portavo::zip_internal
