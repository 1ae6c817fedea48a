// The codec of the build against zlib as the reference: what it deflates
// zlib inflates, what zlib deflates it inflates, in pieces of any size, and
// it tells a stream that ends right from one that does not.
#include "zip/deflate_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace portavo::zip_internal {
namespace {

const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Text with runs of random bytes between, spanning several deflate blocks.
std::string MixedData(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t state = 2463534242u;
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    data[i] = (i / 4096) % 3 == 2 ? static_cast<char>(state) : "<Entry name=\"port\"/>\n"[i % 21];
  }
  return data;
}

std::string ZlibDeflate(const std::string& data, int level) {
  z_stream stream{};
  EXPECT_EQ(::deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(::deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = const_cast<Bytef*>(Bytes(data));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(::deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  ::deflateEnd(&stream);
  return out;
}

// Inflates a whole raw stream with zlib; nothing when it is not one whole
// stream.
std::optional<std::string> ZlibInflate(const std::string& deflated) {
  z_stream stream{};
  EXPECT_EQ(::inflateInit2(&stream, -MAX_WBITS), Z_OK);
  std::string out;
  std::vector<Bytef> buffer(1 << 16);
  stream.next_in = const_cast<Bytef*>(Bytes(deflated));
  stream.avail_in = static_cast<uInt>(deflated.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    result = ::inflate(&stream, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
  }
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  ::inflateEnd(&stream);
  return whole ? std::optional<std::string>(out) : std::nullopt;
}

std::string Deflate(Deflater& deflater, const std::string& data, std::size_t piece,
                    Effort effort = Effort::kSmall) {
  std::string out;
  const ByteSink sink = [&](const unsigned char* bytes, std::size_t size) {
    out.append(reinterpret_cast<const char*>(bytes), size);
    return true;
  };
  deflater.Begin(effort);
  for (std::size_t at = 0; at < data.size(); at += piece) {
    EXPECT_TRUE(deflater.Deflate(Bytes(data) + at, std::min(piece, data.size() - at), false, sink));
  }
  EXPECT_TRUE(deflater.Deflate(Bytes(data), 0, true, sink));
  return out;
}

struct Inflated {
  Inflater::Result result = Inflater::Result::kMore;
  std::string data;
};

// Feeds `deflated` in pieces of `piece` bytes until a result other than
// kMore; a stream that ended before the last piece counts as data after its
// end, as the unzipper counts it.
Inflated Inflate(Inflater& inflater, const std::string& deflated, std::size_t piece) {
  Inflated inflated;
  const ByteSink sink = [&](const unsigned char* bytes, std::size_t size) {
    inflated.data.append(reinterpret_cast<const char*>(bytes), size);
    return true;
  };
  inflater.Begin();
  for (std::size_t at = 0; at < deflated.size(); at += piece) {
    const std::size_t size = std::min(piece, deflated.size() - at);
    inflated.result = inflater.Inflate(Bytes(deflated) + at, size, sink);
    if (inflated.result != Inflater::Result::kMore) {
      if (inflated.result == Inflater::Result::kEnd && at + size < deflated.size()) {
        inflated.result = Inflater::Result::kDataAfterEnd;
      }
      break;
    }
  }
  return inflated;
}

TEST(DeflateCodecTest, CrcIsZipsCrc) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(0, Bytes(check), check.size()), 0xCBF43926u);
  const std::string data = MixedData(300000);
  const auto reference = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  // Carried on piece by piece, as the zipper and the unzipper do.
  std::uint32_t crc = 0;
  for (std::size_t at = 0; at < data.size(); at += 4099) {
    crc = Crc32(crc, Bytes(data) + at, std::min<std::size_t>(4099, data.size() - at));
  }
  EXPECT_EQ(crc, reference);
}

TEST(DeflateCodecTest, RoundTripsWithZlibInPiecesOfAnySize) {
  const auto deflater = Deflater::Create();
  const auto inflater = Inflater::Create();
  ASSERT_TRUE(deflater && inflater);
  struct Case {
    const char* name;
    std::string data;
    std::size_t piece;
  };
  const Case cases[] = {
      {"empty", "", 1},
      {"one byte", "x", 1},
      {"mixed, byte by byte", MixedData(20000), 1},
      {"mixed, odd pieces", MixedData(1000000), 4099},
      {"mixed, one piece", MixedData(1000000), 1000000},
      {"zeros", std::string(3000000, '\0'), 131072},
  };
  for (const Case& c : cases) {
    for (const Effort effort : {Effort::kFast, Effort::kSmall}) {
      // Deflated here, at either effort, the stream is one zlib inflates
      // whole...
      const std::string deflated = Deflate(*deflater, c.data, c.piece, effort);
      EXPECT_EQ(ZlibInflate(deflated), std::optional<std::string>(c.data)) << c.name;
      // ...and the inflater reads it, and zlib's own, back to the end.
      for (const std::string& stream : {deflated, ZlibDeflate(c.data, 6), ZlibDeflate(c.data, 1)}) {
        const Inflated inflated = Inflate(*inflater, stream, c.piece);
        EXPECT_EQ(inflated.result, Inflater::Result::kEnd) << c.name;
        EXPECT_TRUE(inflated.data == c.data) << c.name;
      }
    }
  }
  // The deflater compresses at both efforts: text shrinks to a fraction,
  // and the small effort never makes more than the fast one.
  const std::string text = MixedData(1000000);
  const std::size_t fast = Deflate(*deflater, text, 65536, Effort::kFast).size();
  const std::size_t small = Deflate(*deflater, text, 65536, Effort::kSmall).size();
  EXPECT_LT(fast, text.size() / 2);
  EXPECT_LE(small, fast);
}

TEST(DeflateCodecTest, StreamsThatDoNotEndRight) {
  const auto inflater = Inflater::Create();
  ASSERT_TRUE(inflater);
  const std::string data = MixedData(200000);
  const std::string stream = ZlibDeflate(data, 6);
  // A fixed-code block whose first symbol copies from before the start: a
  // length of 3 at distance 1.
  const std::string lookback("\x03\x02\x00", 3);
  struct Case {
    const char* name;
    std::string stream;
    Inflater::Result expected;
  };
  const Case cases[] = {
      {"cut short", stream.substr(0, stream.size() - 50), Inflater::Result::kMore},
      {"last byte missing", stream.substr(0, stream.size() - 1), Inflater::Result::kMore},
      {"a byte after the end", stream + "x", Inflater::Result::kDataAfterEnd},
      {"a zero byte after the end", stream + std::string(1, '\0'), Inflater::Result::kDataAfterEnd},
      {"seven bytes after the end", stream + "1234567", Inflater::Result::kDataAfterEnd},
      {"nine bytes after the end", stream + "123456789", Inflater::Result::kDataAfterEnd},
      {"a second stream after the end", stream + stream, Inflater::Result::kDataAfterEnd},
      {"reserved block type", std::string(64, '\xFF'), Inflater::Result::kDamaged},
      {"stored block length unchecked", std::string("\x01\x05\x00\x00\x00hello", 10),
       Inflater::Result::kDamaged},
      {"copy from before the start", lookback, Inflater::Result::kDamaged},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4096}, c.stream.size()}) {
      EXPECT_EQ(Inflate(*inflater, c.stream, piece).result, c.expected)
          << c.name << ", pieces of " << piece;
    }
  }
  // The end found wherever the last piece begins, with or without a byte
  // after it in the same piece.
  for (std::size_t tail = 1; tail <= 40; ++tail) {
    const std::string head = stream.substr(0, stream.size() - tail);
    for (const std::string& after : {std::string(), std::string("x")}) {
      const std::string last = stream.substr(stream.size() - tail) + after;
      inflater->Begin();
      const ByteSink ignore = [](const unsigned char*, std::size_t) { return true; };
      ASSERT_EQ(inflater->Inflate(Bytes(head), head.size(), ignore), Inflater::Result::kMore);
      EXPECT_EQ(inflater->Inflate(Bytes(last), last.size(), ignore),
                after.empty() ? Inflater::Result::kEnd : Inflater::Result::kDataAfterEnd)
          << "last piece of " << tail << " bytes and " << after.size() << " after";
    }
  }
  // A sink that refuses stops the stream at once.
  const std::string large = MixedData(4000000);
  const std::string largeStream = ZlibDeflate(large, 6);
  std::size_t taken = 0;
  inflater->Begin();
  EXPECT_EQ(inflater->Inflate(Bytes(largeStream), largeStream.size(),
                              [&](const unsigned char*, std::size_t size) {
                                taken += size;
                                return false;
                              }),
            Inflater::Result::kStopped);
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, large.size());
  // The same inflater reads the next stream after Begin.
  EXPECT_EQ(Inflate(*inflater, stream, stream.size()).result, Inflater::Result::kEnd);
}

// A sink may go on reading a piece (on another thread) until it returns
// from the next one: each piece is found unchanged then, across calls too,
// and the pieces make the data.
TEST(DeflateCodecTest, PiecesStayUntilTheNextIsTaken) {
  const auto inflater = Inflater::Create();
  ASSERT_TRUE(inflater);
  const std::string data = MixedData(3000000);
  const std::string stream = ZlibDeflate(data, 6);
  std::string out;
  const unsigned char* previous = nullptr;
  std::size_t previousSize = 0;
  std::size_t pieces = 0;
  std::size_t changed = 0;
  const ByteSink sink = [&](const unsigned char* piece, std::size_t size) {
    if (previous != nullptr &&
        std::string_view(reinterpret_cast<const char*>(previous), previousSize) !=
            std::string_view(out).substr(out.size() - previousSize)) {
      ++changed;
    }
    out.append(reinterpret_cast<const char*>(piece), size);
    previous = piece;
    previousSize = size;
    ++pieces;
    return true;
  };
  inflater->Begin();
  Inflater::Result result = Inflater::Result::kMore;
  for (std::size_t at = 0; at < stream.size() && result == Inflater::Result::kMore; at += 50000) {
    const std::size_t size = std::min<std::size_t>(50000, stream.size() - at);
    result = inflater->Inflate(Bytes(stream) + at, size, sink);
  }
  EXPECT_EQ(result, Inflater::Result::kEnd);
  EXPECT_TRUE(out == data);
  EXPECT_GT(pieces, 10u);
  EXPECT_EQ(changed, 0u);
}

}  // namespace
}  // namespace portavo::zip_internal
