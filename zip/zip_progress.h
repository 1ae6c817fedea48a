// Progress: how CZipper and CUnzipper report the bytes they move and learn
// that the caller wants them to stop.
#pragma once

#include <cstdint>
#include <functional>

namespace portavo {

// Called after each chunk (at most 128 KiB) of an entry's uncompressed data
// was read into an archive or written out of one, with the bytes of that
// chunk: a delta, never 0, whose sum over an entry is its size. Returning
// false stops the work at once; the call then fails with kind cancelled (see
// zip/zip_failure.h). It runs on the thread that called the zipper or
// unzipper, in the middle of its work: it must not call back into that
// object, and it is called often enough that it should be quick.
using Progress = std::function<bool(std::uint64_t bytes)>;

}  // namespace portavo
