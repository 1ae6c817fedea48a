// The SHA-256 of an archive entry's data, as the manifest records it and
// as the zip layer computes it while it writes or unpacks an entry.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace portavo {

using EntryDigest = std::array<unsigned char, 32>;

// The digests of the file entries an extraction wrote, by the entry's name.
using ExtractedDigests = std::vector<std::pair<std::wstring, EntryDigest>>;

}  // namespace portavo
