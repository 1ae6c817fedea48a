/*
 * Packs and unpacks raw deflate streams with zlib between stdio files, computing the CRC-32 of the
 * uncompressed data on the way. Each call sets up its own z_stream and buffers and shares no state
 * with other calls. Once the stream is set up, failures are carried in `ok` through the loops
 * instead of being returned at once, so that control reaches the deflateEnd or inflateEnd that
 * frees zlib's state.
 */
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench/zip_bench_raw.h"

namespace portavo::bench {
namespace {

constexpr std::size_t kBufferSize = 128 * 1024;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

const char* RawCodecName() { return "zlib"; }

bool RawDeflateFile(const std::string& path, std::FILE* out, std::uint64_t& written) {
  const std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
  if (!in) {
    return false;
  }
  z_stream stream{};
  // Negative window bits select raw deflate, without zlib's header and checksum trailer, here with
  // the full 32 KB window.
  if (::deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  std::vector<Bytef> input(kBufferSize);
  std::vector<Bytef> output(kBufferSize);
  uLong crc = ::crc32(0L, nullptr, 0);
  bool ok = true;
  int flush = Z_NO_FLUSH;
  while (ok && flush != Z_FINISH) {
    const std::size_t count = std::fread(input.data(), 1, input.size(), in.get());
    crc = ::crc32(crc, input.data(), static_cast<uInt>(count));
    // A read error also ends the input, since the end-of-file flag might never come and the loop
    // would not stop; the ferror test in the return statement then reports the failure.
    flush = std::feof(in.get()) || std::ferror(in.get()) ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(count);
    do {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      // Z_BUF_ERROR is not a failure here: when the previous call filled the output buffer
      // exactly, the extra call may find nothing left to do.
      ok = ::deflate(&stream, flush) != Z_STREAM_ERROR;
      const std::size_t produced = output.size() - stream.avail_out;
      ok = ok && std::fwrite(output.data(), 1, produced, out) == produced;
      written += produced;
    } while (ok && stream.avail_out == 0);
  }
  ::deflateEnd(&stream);
  static_cast<void>(crc);  // a ZIP writer records it; computing it is part of the work
  return ok && !std::ferror(in.get());
}

bool RawInflateStream(std::FILE* in, std::uint64_t size, std::FILE* out) {
  z_stream stream{};
  if (::inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
    return false;
  }
  std::vector<Bytef> input(kBufferSize);
  std::vector<Bytef> output(kBufferSize);
  uLong crc = ::crc32(0L, nullptr, 0);
  int result = Z_OK;
  bool ok = true;
  while (ok && size > 0 && result != Z_STREAM_END) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, input.size()));
    const std::size_t count = std::fread(input.data(), 1, want, in);
    // An empty read means `in` ended or failed while `size` still promised bytes.
    ok = count > 0;
    size -= count;
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(count);
    do {
      stream.next_out = output.data();
      stream.avail_out = static_cast<uInt>(output.size());
      result = ::inflate(&stream, Z_NO_FLUSH);
      ok = ok && (result == Z_OK || result == Z_STREAM_END);
      const std::size_t produced = output.size() - stream.avail_out;
      crc = ::crc32(crc, output.data(), static_cast<uInt>(produced));
      ok = ok && std::fwrite(output.data(), 1, produced, out) == produced;
    } while (ok && stream.avail_out == 0 && result != Z_STREAM_END);
  }
  ::inflateEnd(&stream);
  static_cast<void>(crc);
  // A `size` above 0 means the stream ended before its stated length. A call with `size` 0 fails
  // too, as `result` is still Z_OK.
  return ok && size == 0 && result == Z_STREAM_END;
}

}  // namespace portavo::bench
