// The deflate library of the build used directly, as a program of its own
// would use it, for zip_bench to measure CZipper and CUnzipper against:
// raw deflate streams with their CRC-32, large buffers, nothing else.
// zip_bench_raw_isal.cpp or zip_bench_raw_zlib.cpp, picked by PORTAVO_DEFLATE.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace portavo::bench {

// "ISA-L" or "zlib".
const char* RawCodecName();

// Deflates the file at `path` as one raw stream, at the level CZipper picks
// for it (ISA-L: level 1 or 3 by CZipper's rule), appended to `out`; adds
// the stream's size to `written`. False on any failure.
bool RawDeflateFile(const std::string& path, std::FILE* out, std::uint64_t& written);

// Inflates the raw stream of `size` bytes that `in` holds from where it
// stands, appending the data to `out`, and checks the stream ends there.
bool RawInflateStream(std::FILE* in, std::uint64_t size, std::FILE* out);

}  // namespace portavo::bench
