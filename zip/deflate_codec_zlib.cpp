// The deflate codec over zlib, for platforms without ISA-L: zlib's default
// level 6, as most ZIP tools write.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "zip/deflate_codec.h"

namespace portavo::zip_internal {
namespace {

constexpr int kLevel = Z_DEFAULT_COMPRESSION;  // 6
// Z_DEFAULT_COMPRESSION is -1 in zlib, a request and not a level, so the level reported by
// HeaderLevel needs a number of its own.
constexpr int kHeaderLevel = 6;
constexpr std::size_t kOutputSize = 64 * 1024;
// zlib counts input in 32 bits; larger pieces go in parts.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

class ZlibDeflater final : public Deflater {
 public:
  ZlibDeflater() : output_(kOutputSize) {
    // Negative window bits: raw deflate, without zlib's header and trailer.
    initialised_ =
        ::deflateInit2(&stream_, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZlibDeflater() override {
    if (initialised_) {
      ::deflateEnd(&stream_);
    }
  }
  // zlib's state points back to its z_stream, so the object must stay where it was built; a copy
  // would also end the same state twice.
  ZlibDeflater(const ZlibDeflater&) = delete;
  ZlibDeflater& operator=(const ZlibDeflater&) = delete;

  bool initialised() const { return initialised_; }
  int HeaderLevel(Effort /*effort*/) const override { return kHeaderLevel; }
  bool HasChoice() const override { return false; }
  void Begin(Effort /*effort*/) override { ::deflateReset(&stream_); }

  bool Deflate(const unsigned char* data, std::size_t size, bool last,
               const ByteSink& sink) override {
    // The body runs once even for size 0: an empty last call must still reach Z_FINISH, or the
    // stream would lack its end.
    do {
      const std::size_t piece = std::min(size, kMaxPiece);
      stream_.next_in = const_cast<Bytef*>(data);
      stream_.avail_in = static_cast<uInt>(piece);
      data += piece;
      size -= piece;
      // Only the final piece may finish the stream. With `last` and 2.5 GiB, the pieces are 1, 1
      // and 0.5 GiB, and only the third gets Z_FINISH.
      const int flush = last && size == 0 ? Z_FINISH : Z_NO_FLUSH;
      int result = Z_OK;
      // A full output buffer may hide pending output, so deflate is called again; when finishing,
      // the loop also runs until zlib reports the stream's end.
      do {
        stream_.next_out = output_.data();
        stream_.avail_out = static_cast<uInt>(output_.size());
        result = ::deflate(&stream_, flush);
        // Z_BUF_ERROR is no failure here: it comes when the last call filled the buffer exactly
        // and nothing was left, and the loop then ends with nothing produced.
        if (result == Z_STREAM_ERROR) {
          return false;
        }
        const std::size_t produced = output_.size() - stream_.avail_out;
        if (produced > 0 && !sink(output_.data(), produced)) {
          return false;
        }
      } while (stream_.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    } while (size > 0);
    return true;
  }

 private:
  z_stream stream_{};
  bool initialised_ = false;
  std::vector<Bytef> output_;
};

class ZlibInflater final : public Inflater {
 public:
  ZlibInflater() : output_(2 * kOutputSize) {
    initialised_ = ::inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~ZlibInflater() override {
    if (initialised_) {
      ::inflateEnd(&stream_);
    }
  }
  ZlibInflater(const ZlibInflater&) = delete;
  ZlibInflater& operator=(const ZlibInflater&) = delete;

  bool initialised() const { return initialised_; }
  void Begin() override { ::inflateReset(&stream_); }

  Result Inflate(const unsigned char* data, std::size_t size, const ByteSink& sink) override {
    do {
      const std::size_t piece = std::min(size, kMaxPiece);
      stream_.next_in = const_cast<Bytef*>(data);
      stream_.avail_in = static_cast<uInt>(piece);
      data += piece;
      size -= piece;
      // Until this piece is used up: a full output buffer means there may be
      // more to come from the same input.
      do {
        Bytef* const out = output_.data() + (second_ ? kOutputSize : 0);
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(kOutputSize);
        const int result = ::inflate(&stream_, Z_NO_FLUSH);
        if (result == Z_BUF_ERROR) {
          break;  // no progress possible: more input is needed
        }
        if (result != Z_OK && result != Z_STREAM_END) {
          return Result::kDamaged;
        }
        const std::size_t produced = kOutputSize - stream_.avail_out;
        if (produced > 0) {
          second_ = !second_;  // the next piece goes into the other buffer
          if (!sink(out, produced)) {
            return Result::kStopped;
          }
        }
        if (result == Z_STREAM_END) {
          return stream_.avail_in != 0 || size != 0 ? Result::kDataAfterEnd : Result::kEnd;
        }
      } while (stream_.avail_out == 0);
    } while (size > 0);
    return Result::kMore;
  }

 private:
  z_stream stream_{};
  bool initialised_ = false;
  std::vector<Bytef> output_;  // two buffers, used by turns
  bool second_ = false;        // the next piece goes into the second
};

}  // namespace

// Continues a running checksum: pass 0 for the first block and the previous result for each next
// one. A size of 0 returns `crc` unchanged.
std::uint32_t Crc32(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const std::size_t piece = std::min(size, kMaxPiece);
    crc = static_cast<std::uint32_t>(::crc32(crc, data, static_cast<uInt>(piece)));
    data += piece;
    size -= piece;
  }
  return crc;
}

const char* DeflateName() { return "zlib level 6"; }

std::unique_ptr<Deflater> Deflater::Create() {
  // When zlib's setup fails the caller gets null, and the destructor leaves the unset stream
  // alone.
  auto deflater = std::make_unique<ZlibDeflater>();
  return deflater->initialised() ? std::move(deflater) : nullptr;
}

std::unique_ptr<Inflater> Inflater::Create() {
  auto inflater = std::make_unique<ZlibInflater>();
  return inflater->initialised() ? std::move(inflater) : nullptr;
}

}  // namespace portavo::zip_internal
