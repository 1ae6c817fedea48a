// The file version of an executable: "%u.%u.%u.%u" (major, minor, build,
// revision) or an empty text.
//
// Two sources are read, whatever system we run on: the fixed version
// information (VS_FIXEDFILEINFO) in the version resource of a PE file, and the
// version note that our build stamps on ELF programs (cmake/VersionNote.cmake).
// The file is hostile input: every offset and size is checked against the file
// before it is read, and only the few bytes needed are read. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portavo {

struct FileVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint16_t revision = 0;
};

// The version of the file at `path`, or nothing when it has none, cannot be
// read or is malformed.
std::optional<FileVersion> ReadFileVersion(std::wstring_view path);

// ReadFileVersion formatted "%u.%u.%u.%u"; empty when there is no version.
std::wstring GetFileVersionText(std::wstring_view path);

// The owner name and type of the ELF note that carries a version.
inline constexpr std::string_view kVersionNoteOwner = "Portavo";
inline constexpr std::uint32_t kVersionNoteType = 1;

}  // namespace portavo
