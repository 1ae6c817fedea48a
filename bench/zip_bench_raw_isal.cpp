/*
 * Compresses and expands raw deflate streams straight through ISA-L, as a yardstick for the bench.
 * Both directions run the same shape of loop: read a chunk, hand it to the codec, and drain the
 * output buffer until a call leaves room in it. Each also runs a CRC-32 over the uncompressed data
 * and throws it away, so that its cost is counted. Codec state and buffers are static and reused
 * from call to call, so two calls of the same function must not overlap.
 */
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "bench/zip_bench_raw.h"
#include "zip/deflate_codec.h"
#include "zip/entry_deflation.h"

namespace portavo::bench {
namespace {

constexpr std::size_t kBufferSize = 128 * 1024;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

const char* RawCodecName() { return "ISA-L"; }

bool RawDeflateFile(const std::string& path, std::FILE* out, std::uint64_t& written) {
  const std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
  if (!in) {
    return false;
  }
  // Made once for all files, as CZipper makes its own.
  static const auto stream = std::make_unique<isal_zstream>();
  // Sized for the larger of the two levels, so that the one buffer serves whichever level a file
  // gets.
  static std::vector<std::uint8_t> level(
      std::max<std::size_t>(ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL3_DEFAULT));
  static std::vector<std::uint8_t> input(zip_internal::kBatchSize);
  static std::vector<std::uint8_t> output(kBufferSize);
  static const std::unique_ptr<zip_internal::Deflater> chooser = zip_internal::Deflater::Create();
  // Each file at the level CZipper picks for it, from the same first bytes
  // (the choice's own cost counts, as it does in CZipper).
  std::size_t count = std::fread(input.data(), 1, input.size(), in.get());
  std::error_code noSize;
  const std::uint64_t fileSize = std::filesystem::file_size(path, noSize);
  // Without a chooser this is false, and the file is deflated at level 3.
  const bool fast =
      chooser != nullptr && zip_internal::ChooseEffort(*chooser, fileSize, input.data(), count) ==
                                zip_internal::Effort::kFast;
  ::isal_deflate_init(stream.get());
  stream->level = fast ? 1 : 3;
  stream->level_buf = level.data();
  stream->level_buf_size =
      static_cast<std::uint32_t>(fast ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL3_DEFAULT);
  stream->gzip_flag = IGZIP_DEFLATE;
  std::uint32_t crc = 0;
  // The first batch was already read to choose the level; reading again on the first pass would
  // lose it from the stream.
  for (bool first = true;; first = false) {
    if (!first) {
      count = std::fread(input.data(), 1, input.size(), in.get());
    }
    crc = ::crc32_gzip_refl(crc, input.data(), count);
    stream->next_in = input.data();
    stream->avail_in = static_cast<std::uint32_t>(count);
    // End of file shows only once a read comes up short. A file that fills its last batch exactly
    // therefore takes one more pass, with a count of 0, which closes the stream.
    stream->end_of_stream = std::feof(in.get()) ? 1 : 0;
    do {
      stream->next_out = output.data();
      stream->avail_out = static_cast<std::uint32_t>(output.size());
      if (::isal_deflate(stream.get()) != COMP_OK) {
        return false;
      }
      // What the call left free is taken from the whole: with 31072 of the 131072 bytes still
      // free, 100000 were produced. No free byte at all means more output may be waiting, so the
      // loop calls again before it reads on.
      const std::size_t produced = output.size() - stream->avail_out;
      if (std::fwrite(output.data(), 1, produced, out) != produced) {
        return false;
      }
      written += produced;
    } while (stream->avail_out == 0);
    // A read error has to end the loop as well: it does not set end of file, so the stream would
    // never be told to finish.
    if (stream->internal_state.state == ZSTATE_END || std::ferror(in.get())) {
      break;
    }
  }
  static_cast<void>(crc);  // a ZIP writer records it; computing it is part of the work
  return !std::ferror(in.get());
}

bool RawInflateStream(std::FILE* in, std::uint64_t size, std::FILE* out) {
  static const auto state = std::make_unique<inflate_state>();
  static std::vector<std::uint8_t> input(kBufferSize);
  static std::vector<std::uint8_t> output(kBufferSize);
  ::isal_inflate_init(state.get());
  state->crc_flag = ISAL_DEFLATE;
  std::uint32_t crc = 0;
  while (size > 0 && state->block_state != ISAL_BLOCK_FINISH) {
    // Never asks for more than the stream's remaining bytes, so that `in` is not read into
    // whatever follows the stream.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, input.size()));
    const std::size_t count = std::fread(input.data(), 1, want, in);
    if (count == 0) {
      return false;
    }
    size -= count;
    state->next_in = input.data();
    state->avail_in = static_cast<std::uint32_t>(count);
    do {
      state->next_out = output.data();
      state->avail_out = static_cast<std::uint32_t>(output.size());
      if (::isal_inflate(state.get()) != ISAL_DECOMP_OK) {
        return false;
      }
      const std::size_t produced = output.size() - state->avail_out;
      crc = ::crc32_gzip_refl(crc, output.data(), produced);
      if (std::fwrite(output.data(), 1, produced, out) != produced) {
        return false;
      }
    } while (state->avail_out == 0 && state->block_state != ISAL_BLOCK_FINISH);
  }
  static_cast<void>(crc);
  // False when the bytes run out before the final block is done; a `size` of 0 skips the loop and
  // is false too.
  return size == 0 && state->block_state == ISAL_BLOCK_FINISH;
}

}  // namespace portavo::bench
