// EntryDeflation: the deflation of one entry's data for CZipper. The file
// is read a batch at a time, its checksums summed on their thread while the
// batch is deflated here, kReadSize bytes at a time, and the deflated data
// are written (encrypted on their way with a cipher). The first batch is
// read before the entry begins: it chooses how hard the entry is deflated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zip/background_checksums.h"
#include "zip/deflate_codec.h"
#include "zip/winzip_aes.h"
#include "zip/zip_internal.h"
#include "zip/zip_progress.h"

namespace portavo::zip_internal {

// The bytes read between two hand-overs to the checksums' thread, and the
// sample ChooseEffort looks at.
inline constexpr std::size_t kBatchSize = 8 * kReadSize;

// How hard an entry of `fileSize` bytes is deflated, from the first bytes
// of the file (at most kBatchSize). A file below 1 MiB (configuration
// files, saved registry branches, the manifest) gets the smallest output:
// its deflating takes a few milliseconds at most either way. A larger one
// (a database) is deflated at the fast effort unless its sample, deflated
// both ways, comes out at least 4 % smaller at the small effort. ISA-L's
// level 3 is several times slower than its level 1; on a database it saves
// 0.1 to 3.5 %, on text and programs 5 to 8 %. Level 3 itself stays 5 to
// 8 % above zlib's level 6, so where it saves more than about 4 % level 1
// would fall beyond a tenth above zlib's level 6; below that the speed of
// level 1 is worth more than the bytes.
Effort ChooseEffort(Deflater& deflater, std::uint64_t fileSize, const unsigned char* sample,
                    std::size_t sampleSize);

// How an entry's deflation ended.
enum class DeflationOutcome { kWritten, kWriteFailed, kCancelled, kNoMemory, kUnreadable };

class EntryDeflation {
 public:
  using Outcome = DeflationOutcome;

  // `cipher` null: plain data. `encrypted` holds a batch's encrypted data
  // and those of the batch before while they are added to the code. Every
  // reference must outlive the object.
  EntryDeflation(int fd, Deflater& deflater, std::vector<unsigned char>& input,
                 std::array<std::vector<unsigned char>, 2>& encrypted, AesEntryCipher* cipher,
                 BackgroundChecksums& checksums, const ByteSink& writeRaw,
                 const Progress& progress);

  // Reads the next batch; a read error fails the entry once it has begun
  // (Run says kUnreadable, readError() why).
  void ReadBatch();
  const unsigned char* batch() const { return buffer_.data(); }
  std::size_t held() const { return held_; }

  // Deflates the whole file at `effort`, from the batch read first, and
  // ends the stream. The checksums are the caller's to end (Final),
  // whatever the outcome.
  Outcome Run(Effort effort);

  // Encrypted: adds the last batch's data to the code and writes the code.
  bool WriteCode();

  std::uint64_t size() const { return size_; }
  int readError() const { return readError_; }

 private:
  // Each read's worth of the batch deflated and reported on its own.
  Outcome DeflateBatch(const ByteSink& write);
  // Deflated data, encrypted here as they come and written at once; they
  // are added to the code on the checksums' thread while the next batch is
  // deflated.
  bool Write(const unsigned char* data, std::size_t size);

  int fd_;
  Deflater& deflater_;
  std::vector<unsigned char>& buffer_;
  std::vector<unsigned char>* fresh_;
  std::vector<unsigned char>* coding_;
  AesEntryCipher* cipher_;
  BackgroundChecksums& checksums_;
  const ByteSink& writeRaw_;
  const Progress& progress_;
  std::size_t held_ = 0;
  bool atEnd_ = false;
  int readError_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace portavo::zip_internal
