// The deflate codec over Intel's ISA-L (igzip): several times the speed of
// zlib on one core, for archives a little larger than zlib's level 6 makes.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zip/deflate_codec.h"

namespace portavo::zip_internal {
namespace {

// Level 1 for speed: on a database about five times the speed of level 3
// for a tenth of a percent more output. Level 3 for size: some 3 % smaller
// than level 1 on text and programs, and within a tenth of zlib's level 6.
constexpr std::uint32_t kFastLevel = 1;
constexpr std::uint32_t kSmallLevel = 3;
constexpr std::size_t kLevelBufferSize =
    std::max<std::size_t>(ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL3_DEFAULT);
// Readers learn from the header bits how fast the deflate was, as Info-ZIP's
// zip marks its levels: 1 "super fast" for level 1, 2 "fast" for level 3.
constexpr int kFastHeaderLevel = 1;
constexpr int kSmallHeaderLevel = 2;

// The inflater's output is written, summed and copied into the file on
// two threads: large pieces, few handovers, each still within a core's
// cache.
constexpr std::size_t kInflateOutputSize = 256 * 1024;
// The deflater's output goes to the archive file as it is: in large pieces,
// few writes.
constexpr std::size_t kDeflateOutputSize = 256 * 1024;
// ISA-L counts input in 32 bits; larger pieces go in parts.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

class IsalDeflater final : public Deflater {
 public:
  IsalDeflater() : levelBuffer_(kLevelBufferSize), output_(kDeflateOutputSize) {
    Begin(Effort::kSmall);
  }

  int HeaderLevel(Effort effort) const override {
    return effort == Effort::kFast ? kFastHeaderLevel : kSmallHeaderLevel;
  }
  bool HasChoice() const override { return true; }

  void Begin(Effort effort) override {
    ::isal_deflate_init(&stream_);
    stream_.level = effort == Effort::kFast ? kFastLevel : kSmallLevel;
    stream_.level_buf = levelBuffer_.data();
    stream_.level_buf_size = static_cast<std::uint32_t>(levelBuffer_.size());
    stream_.gzip_flag = IGZIP_DEFLATE;
    stream_.flush = NO_FLUSH;
  }

  bool Deflate(const unsigned char* data, std::size_t size, bool last,
               const ByteSink& sink) override {
    do {
      const std::size_t piece = std::min(size, kMaxPiece);
      // ISA-L reads the input but takes it as non-const.
      stream_.next_in = const_cast<unsigned char*>(data);
      stream_.avail_in = static_cast<std::uint32_t>(piece);
      stream_.end_of_stream = last && piece == size ? 1 : 0;
      data += piece;
      size -= piece;
      while (true) {
        const std::uint32_t inBefore = stream_.avail_in;
        stream_.next_out = output_.data();
        stream_.avail_out = static_cast<std::uint32_t>(output_.size());
        if (::isal_deflate(&stream_) != COMP_OK) {
          return false;
        }
        const std::size_t produced = output_.size() - stream_.avail_out;
        if (produced > 0 && !sink(output_.data(), produced)) {
          return false;
        }
        const bool finished =
            stream_.end_of_stream == 0 || stream_.internal_state.state == ZSTATE_END;
        if (stream_.avail_in == 0 && stream_.avail_out != 0 && finished) {
          break;
        }
        if (produced == 0 && stream_.avail_in == inBefore) {
          return false;  // no progress: never loop for ever
        }
      }
    } while (size > 0);
    return true;
  }

 private:
  isal_zstream stream_{};
  std::vector<std::uint8_t> levelBuffer_;
  std::vector<std::uint8_t> output_;
};

class IsalInflater final : public Inflater {
 public:
  IsalInflater() : output_(2 * kInflateOutputSize) { Begin(); }

  void Begin() override {
    ::isal_inflate_init(&state_);
    state_.crc_flag = ISAL_DEFLATE;  // raw deflate: no header, no check value
  }

  Result Inflate(const unsigned char* data, std::size_t size, const ByteSink& sink) override {
    do {
      const std::size_t piece = std::min(size, kMaxPiece);
      state_.next_in = const_cast<unsigned char*>(data);
      state_.avail_in = static_cast<std::uint32_t>(piece);
      data += piece;
      size -= piece;
      while (true) {
        const std::uint32_t inBefore = state_.avail_in;
        unsigned char* const out = output_.data() + (second_ ? kInflateOutputSize : 0);
        state_.next_out = out;
        state_.avail_out = static_cast<std::uint32_t>(kInflateOutputSize);
        if (::isal_inflate(&state_) != ISAL_DECOMP_OK) {
          return Result::kDamaged;
        }
        const std::size_t produced = kInflateOutputSize - state_.avail_out;
        if (produced > 0) {
          second_ = !second_;  // the next piece goes into the other buffer
          if (!sink(out, produced)) {
            return Result::kStopped;
          }
        }
        if (state_.block_state == ISAL_BLOCK_FINISH) {
          // For a raw stream ISA-L keeps the bytes it read ahead past the end
          // in its bit buffer, beside the padding bits of the last byte.
          const bool after = state_.avail_in != 0 || state_.read_in_length >= 8 || size != 0;
          return after ? Result::kDataAfterEnd : Result::kEnd;
        }
        if (state_.avail_out != 0 && state_.avail_in == 0) {
          break;  // all output out; the stream needs more input
        }
        if (produced == 0 && state_.avail_in == inBefore) {
          return Result::kDamaged;  // no progress: never loop for ever
        }
      }
    } while (size > 0);
    return Result::kMore;
  }

 private:
  inflate_state state_{};
  std::vector<std::uint8_t> output_;  // two buffers, used by turns
  bool second_ = false;               // the next piece goes into the second
};

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  return size == 0 ? crc : ::crc32_gzip_refl(crc, data, size);
}

const char* DeflateName() { return "ISA-L levels 1 and 3"; }

std::unique_ptr<Deflater> Deflater::Create() { return std::make_unique<IsalDeflater>(); }

std::unique_ptr<Inflater> Inflater::Create() { return std::make_unique<IsalInflater>(); }

}  // namespace portavo::zip_internal
