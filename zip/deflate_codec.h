// The deflate codec of the zip layer: raw deflate streams (no zlib or gzip
// wrapper), as a ZIP entry stores them, and the CRC-32 the entry records.
// CZipper and CUnzipper hand whole entries through it and never see which
// library does the work; the build picks one (PORTAVO_DEFLATE): ISA-L in
// deflate_codec_isal.cpp, zlib in deflate_codec_zlib.cpp.
//
// An object works on one stream at a time and is used by one thread. Memory
// is allocated when the object is made and stays the same whatever the size
// of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace portavo::zip_internal {

// Takes a piece of output; false stops the work (the sink keeps the reason).
using ByteSink = std::function<bool(const unsigned char* data, std::size_t size)>;

// The CRC-32 of ZIP and gzip (zlib's crc32): `crc` updated by `size` bytes.
// Start with 0.
std::uint32_t Crc32(std::uint32_t crc, const unsigned char* data, std::size_t size);

// The name of the deflate built in with its levels ("ISA-L levels 1 and
// 3", "zlib level 6").
const char* DeflateName();

// How hard a stream is deflated: at the library's fastest level that still
// compresses well (kFast), or at the level that makes the smallest output
// at a speed fit for an archive (kSmall). A library with one such level
// uses it for both.
enum class Effort { kFast, kSmall };

class Deflater {
 public:
  // The deflate of this build; nothing when its library could not set up
  // its state.
  static std::unique_ptr<Deflater> Create();
  virtual ~Deflater() = default;

  // The zlib level whose bits (1 and 2 of the general purpose flags) tell
  // readers how hard the data of `effort` were deflated.
  virtual int HeaderLevel(Effort effort) const = 0;
  // True when the two efforts are different levels of the library.
  virtual bool HasChoice() const = 0;

  // Starts a new stream at `effort`, dropping whatever was left of the last
  // one.
  virtual void Begin(Effort effort) = 0;
  // Deflates `size` bytes of the stream, handing finished output to `sink`
  // (the deflater may hold some back); with `last`, also ends the stream and
  // hands over all that is left. False when `sink` refused output or the
  // library failed; the stream is then unusable until the next Begin.
  virtual bool Deflate(const unsigned char* data, std::size_t size, bool last,
                       const ByteSink& sink) = 0;
};

class Inflater {
 public:
  enum class Result {
    kMore,          // all input taken, the stream goes on
    kEnd,           // the stream ended with the last byte of the input
    kDataAfterEnd,  // the stream ended before the end of the input
    kDamaged,       // not a valid deflate stream
    kStopped,       // the sink refused output
  };

  // The inflate of this build; nothing when its library could not set up
  // its state.
  static std::unique_ptr<Inflater> Create();
  virtual ~Inflater() = default;

  // Starts a new stream, dropping whatever was left of the last one.
  virtual void Begin() = 0;
  // Inflates the next `size` bytes of the stream and hands all output they
  // yield to `sink`. After any result but kMore the stream is over until
  // the next Begin. The inflater writes its pieces into two buffers by
  // turns: a piece stays as it is until the sink has returned from the
  // piece after it (also across calls), so that a sink may go on reading
  // it on another thread meanwhile, as long as it waits for that before
  // it returns from the next piece.
  virtual Result Inflate(const unsigned char* data, std::size_t size, const ByteSink& sink) = 0;
};

}  // namespace portavo::zip_internal
