// Internals shared by CZipper and CUnzipper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zip/zip_failure.h"

namespace portavo::zip_internal {

// Data are read in chunks of this size in both directions: the source files
// of an archive, and the compressed data of an entry.
inline constexpr std::size_t kReadSize = 128 * 1024;
// The longest path (archive, source or extraction target) in characters,
// the 259 usable characters of a Windows path buffer.
inline constexpr std::size_t kMaxPathLength = 259;
// The longest stored entry name, in bytes.
inline constexpr std::size_t kMaxEntryNameBytes = 259;

// Windows file attributes recorded in the external attributes.
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kAttributeArchive = 0x20;

// Sizes from which an entry needs ZIP64 records. minizip switches a size field
// to ZIP64 at 0xFFFFFFFF, and deflate may grow incompressible data by a few
// bytes per 16 KiB block (about 1.3 MiB over 4 GiB); 16 MiB below that limit
// leaves room for the growth, so a file that needs ZIP64 always gets it.
inline constexpr std::uint64_t kZip64Threshold = 0xFFFFFFFFull - (16ull << 20);

// The kind of a failure to create or write a file with errno `error`: no
// space for ENOSPC, EDQUOT (where the system has it) and EFBIG, a failed
// write for anything else.
ZipFailure::Kind WriteFailureKind(int error);

// `path` made absolute against the current folder (on Windows, the current
// folder of its drive), with "." and ".." segments and repeated separators
// resolved lexically (links are not looked at; Windows also turns "/" into
// "\"); nothing when the current folder is unknown or the result is longer
// than kMaxPathLength.
std::optional<std::wstring> MakeFullPath(std::wstring_view path);

}  // namespace portavo::zip_internal
