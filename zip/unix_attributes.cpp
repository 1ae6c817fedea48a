/*
 * Packs a file's mode and owner into the integers and bytes a ZIP entry stores, and unpacks them
 * again. The functions share no state. Readers check each length against the bytes left before
 * they decode a number, and return nothing when a check fails.
 */
#include "zip/unix_attributes.h"

#include <cstddef>

namespace portavo::zip_internal {
namespace {

constexpr std::uint8_t kUnixOwnerFieldVersion = 1;
constexpr std::size_t kMaxIdBytes = 8;

void PutLittle(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// Starts at the highest byte: E8 03 gives 0x03, then 0x03E8 (1000). The caller must have checked
// that the bytes exist; past 8 of them the top ones would be shifted out.
std::uint64_t GetLittle(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// One id of the field at `at` of `data` (its size byte, then the id);
// moves `at` past it. Nothing when it is malformed.
std::optional<std::uint32_t> ReadId(std::string_view data, std::size_t& at) {
  if (at >= data.size()) {
    return std::nullopt;
  }
  const std::size_t size = static_cast<unsigned char>(data[at]);
  ++at;
  // Compared with what is left, not as at + size; at cannot exceed data.size() here, so the
  // subtraction does not wrap.
  if (size == 0 || size > kMaxIdBytes || size > data.size() - at) {
    return std::nullopt;
  }
  const std::uint64_t id = GetLittle(data, at, size);
  at += size;
  // Checked at 64 bits: after the cast, an id of 2^32 would pass as 0, which is root.
  if (id >= 0xFFFFFFFFu) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(id);
}

}  // namespace

std::uint32_t UnixExternalAttributes(std::uint32_t mode, std::uint32_t windowsAttributes) {
  return ((kUnixRegularFile | (mode & 07777)) << 16) | (windowsAttributes & 0xFF);
}

std::string UnixOwnerField(std::uint32_t owner, std::uint32_t group) {
  std::string field;
  PutLittle(field, kUnixOwnerFieldId, 2);
  // The data's length: 1 version byte and two ids of 1 + 4 bytes each.
  PutLittle(field, 11, 2);
  PutLittle(field, kUnixOwnerFieldVersion, 1);
  PutLittle(field, 4, 1);
  PutLittle(field, owner, 4);
  PutLittle(field, 4, 1);
  PutLittle(field, group, 4);
  return field;
}

std::optional<std::uint32_t> RecordedUnixMode(std::uint32_t versionMadeBy,
                                              std::uint32_t externalAttributes) {
  const std::uint32_t mode = externalAttributes >> 16;
  const std::uint32_t host = (versionMadeBy >> 8) & 0xFF;
  if (host == kHostUnix && mode != 0) {
    return mode;
  }
  if (host == kHostMsDos && (mode & kUnixFileTypeMask) == kUnixRegularFile) {
    return mode;
  }
  return std::nullopt;
}

std::optional<ZipUnixOwner> RecordedUnixOwner(std::string_view extra) {
  std::size_t at = 0;
  // at stays within extra, so the difference cannot wrap; a tail shorter than a field's 4-byte
  // header is ignored.
  while (extra.size() - at >= 4) {
    const std::uint64_t id = GetLittle(extra, at, 2);
    const std::size_t size = static_cast<std::size_t>(GetLittle(extra, at + 2, 2));
    at += 4;
    if (size > extra.size() - at) {
      return std::nullopt;
    }
    // The first such field decides: if it is malformed, a later one is not tried.
    if (id == kUnixOwnerFieldId) {
      const std::string_view data = extra.substr(at, size);
      if (data.empty() || static_cast<unsigned char>(data[0]) != kUnixOwnerFieldVersion) {
        return std::nullopt;
      }
      std::size_t in = 1;
      const std::optional<std::uint32_t> owner = ReadId(data, in);
      const std::optional<std::uint32_t> group = owner ? ReadId(data, in) : std::nullopt;
      if (!group) {
        return std::nullopt;
      }
      return ZipUnixOwner{*owner, *group};
    }
    at += size;
  }
  return std::nullopt;
}

}  // namespace portavo::zip_internal
