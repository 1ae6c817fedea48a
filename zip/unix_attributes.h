// What an archive records of a file beyond its data on a POSIX system: its
// mode and its owner, the way Info-ZIP's zip records them, so that zip,
// unzip and Python's zipfile read them too.
//
// The mode (file type and permission bits, as st_mode has them) goes into
// the high 16 bits of the external attributes; the low byte keeps the
// Windows attributes. The entry's "version made by" stays MS-DOS (0), as the
// Windows program writes it: the entry names' "\" separates folders on that
// host only (unzip keeps it in the name of an entry made on Unix), and
// unzip honours the mode of a regular file there too. The owner and group go into the extra field
// 0x7875 (Info-ZIP's "ux": version 1, then the size and the value of the user id and of the group
// id), in the local header and in the directory.
//
// An archive is input from outside: what a reader gets here is what the
// archive says, checked for form only. Whoever applies it decides how far to
// trust it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portavo {

struct ZipUnixAttributes {
  std::uint32_t mode = 0;  // the permission bits (07777); the type is a regular file
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
};

// The owner and group an archive records for an entry.
struct ZipUnixOwner {
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  bool operator==(const ZipUnixOwner&) const = default;
};

namespace zip_internal {

inline constexpr std::uint32_t kHostMsDos = 0;
inline constexpr std::uint32_t kHostUnix = 3;
inline constexpr std::uint32_t kUnixFileTypeMask = 0170000;
inline constexpr std::uint32_t kUnixRegularFile = 0100000;
inline constexpr std::uint16_t kUnixOwnerFieldId = 0x7875;

// The external attributes of a regular file with the permission bits `mode`
// and the Windows attributes `windowsAttributes`.
std::uint32_t UnixExternalAttributes(std::uint32_t mode, std::uint32_t windowsAttributes);

// The extra field 0x7875 for `owner` and `group`, 4-byte ids (15 bytes).
std::string UnixOwnerField(std::uint32_t owner, std::uint32_t group);

// The mode an entry records: the high 16 bits of its external attributes
// when it was made on Unix and they are not 0, or when it was made on
// MS-DOS and they name a regular file (as our writer records it; the
// Windows program leaves them 0); else nothing.
std::optional<std::uint32_t> RecordedUnixMode(std::uint32_t versionMadeBy,
                                              std::uint32_t externalAttributes);

// The owner and group of the first field 0x7875 in the extra data `extra`.
// Nothing when there is none or it is malformed: another version than 1, an
// id size other than 1 to 8 bytes, an id past 32 bits or the all-ones id
// (which stands for no id), a field shorter than its ids, or extra data
// whose fields overrun it before that field.
std::optional<ZipUnixOwner> RecordedUnixOwner(std::string_view extra);

}  // namespace zip_internal
}  // namespace portavo
