/*
 * Finds the version of an executable by parsing the file's bytes, with no help from a loader.
 * ReadFileVersion opens the file once and lends that reader to the PE parser and, if that yields
 * nothing, to the ELF parser. Both turn header fields into file offsets and fetch small integers
 * through the reader, which answers with an empty optional when a read would pass the end of the
 * file. Each parser gives up on such an empty value or on a field out of range, so damaged input
 * ends as "no version". Both finish in FromWords, which splits two 32-bit words into the four
 * parts.
 */
#include "util/file_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "util/format.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace portavo {
namespace {

// A read-only file with bounds-checked little reads.
class InputFile {
 public:
  // Size stays 0 when the open or fstat fails or the path is not a regular file, such as a folder.
  // Read then refuses every non-empty request, so callers need no separate error state.
  explicit InputFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info {};
    if (fd_.valid() && ::fstat(fd_.get(), &info) == 0 && S_ISREG(info.st_mode)) {
      size_ = static_cast<std::uint64_t>(info.st_size);
    }
  }

  std::uint64_t size() const { return size_; }

  // Reads exactly `length` bytes at `offset`; false past the end of the file.
  bool Read(std::uint64_t offset, void* buffer, std::size_t length) const {
    // Comparing with size_ - offset rather than adding offset and length keeps a huge offset from
    // wrapping round; the earlier offset > size_ test keeps the subtraction from going below zero.
    if (!fd_.valid() || offset > size_ || length > size_ - offset) {
      return false;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. It takes
    // an explicit position, so reads do not depend on one another's order.
    while (done < length) {
      const ssize_t n =
          ::pread(fd_.get(), out + done, length - done, static_cast<off_t>(offset + done));
      // Zero means that the file has become shorter since its size was taken; without this exit
      // the loop would never end.
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<std::uint16_t> U16(std::uint64_t offset, bool bigEndian = false) const {
    unsigned char b[2];
    if (!Read(offset, b, sizeof b)) {
      return std::nullopt;
    }
    // Bytes 34 12 give 0x1234 in the default little-endian order and 0x3412 in big-endian order.
    // PE fields use the default; ELF callers pass the order that the file declares.
    return static_cast<std::uint16_t>(bigEndian ? (b[0] << 8) | b[1] : (b[1] << 8) | b[0]);
  }

  std::optional<std::uint32_t> U32(std::uint64_t offset, bool bigEndian = false) const {
    unsigned char b[4];
    if (!Read(offset, b, sizeof b)) {
      return std::nullopt;
    }
    if (bigEndian) {
      return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
             (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    }
    return (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) |
           std::uint32_t{b[0]};
  }

  // Joins two 32-bit reads. The byte order applies twice: inside each half, and to which half is
  // the high one.
  std::optional<std::uint64_t> U64(std::uint64_t offset, bool bigEndian) const {
    const auto first = U32(offset, bigEndian);
    const auto second = U32(offset + 4, bigEndian);
    if (!first || !second) {
      return std::nullopt;
    }
    return bigEndian ? (std::uint64_t{*first} << 32) | *second
                     : (std::uint64_t{*second} << 32) | *first;
  }

 private:
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Splits each word into its high and low 16 bits: 0x00030005 and 0x000004D2 become 3, 5, 0 and
// 1234.
FileVersion FromWords(std::uint32_t mostSignificant, std::uint32_t leastSignificant) {
  return {static_cast<std::uint16_t>(mostSignificant >> 16),
          static_cast<std::uint16_t>(mostSignificant & 0xFFFFu),
          static_cast<std::uint16_t>(leastSignificant >> 16),
          static_cast<std::uint16_t>(leastSignificant & 0xFFFFu)};
}

// ---- PE: version resource -------------------------------------------------

constexpr std::uint32_t kResourceTypeVersion = 16;  // RT_VERSION
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
// Also the length of PeImage::sections_, so the check of the section count in LoadHeaders is what
// keeps the writes to that array in range.
constexpr int kMaxSections = 96;
// Bounds the search in FindEntry, since two 16-bit counts from the file could otherwise ask for
// 131070 entries.
constexpr int kMaxDirectoryEntries = 4096;

// The virtual fields place the section in the loaded image, the raw fields in the file;
// RvaToOffset translates from the first to the second.
struct Section {
  std::uint32_t virtualAddress = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
};

// Follows a PE file from its headers to the fixed version information. LoadHeaders must succeed
// first, because it fills the section list and the resource base that the other methods work from.
class PeImage {
 public:
  explicit PeImage(const InputFile& file) : file_(file) {}

  // Goes down exactly three directory levels, so offsets that point back to an earlier directory
  // cannot make it loop. The high bit of an entry tells a subdirectory from a data entry; it must
  // be set on the first two levels and clear on the third.
  std::optional<FileVersion> Version() {
    if (!LoadHeaders()) {
      return std::nullopt;
    }
    // Resource tree: type RT_VERSION, then the first name, then the first
    // language, then the data entry.
    std::uint32_t directory = 0;
    const auto typeEntry = FindEntry(directory, kResourceTypeVersion);
    if (!typeEntry || !(*typeEntry & 0x80000000u)) {
      return std::nullopt;
    }
    const auto nameEntry = FirstEntry(*typeEntry & 0x7FFFFFFFu);
    if (!nameEntry || !(*nameEntry & 0x80000000u)) {
      return std::nullopt;
    }
    const auto languageEntry = FirstEntry(*nameEntry & 0x7FFFFFFFu);
    if (!languageEntry || (*languageEntry & 0x80000000u)) {
      return std::nullopt;
    }
    const auto dataEntry = ResourceOffset(*languageEntry);
    if (!dataEntry) {
      return std::nullopt;
    }
    const auto dataRva = file_.U32(*dataEntry);
    const auto dataSize = file_.U32(*dataEntry + 4);
    if (!dataRva || !dataSize) {
      return std::nullopt;
    }
    // Unlike the directory offsets, which count from the start of the resources, the data entry
    // holds an address in the loaded image, so it has to go through the section table.
    const auto dataOffset = RvaToOffset(*dataRva, *dataSize);
    if (!dataOffset) {
      return std::nullopt;
    }
    return ParseVersionInfo(*dataOffset, *dataSize);
  }

 private:
  // Meant to run once per object: it appends to sections_ without resetting sectionsUsed_.
  bool LoadHeaders() {
    unsigned char magic[2];
    if (!file_.Read(0, magic, 2) || magic[0] != 'M' || magic[1] != 'Z') {
      return false;
    }
    const auto peOffset = file_.U32(0x3C);
    if (!peOffset) {
      return false;
    }
    unsigned char signature[4];
    if (!file_.Read(*peOffset, signature, 4) || std::memcmp(signature, "PE\0\0", 4) != 0) {
      return false;
    }
    // The COFF header follows the 4-byte signature and is 20 bytes long. Working in 64 bits keeps
    // a peOffset near 0xFFFFFFFF from wrapping to a small offset.
    const std::uint64_t coff = std::uint64_t{*peOffset} + 4;
    const auto sectionCount = file_.U16(coff + 2);
    const auto optionalSize = file_.U16(coff + 16);
    if (!sectionCount || !optionalSize || *sectionCount > kMaxSections) {
      return false;
    }
    const std::uint64_t optional = coff + 20;
    const auto optionalMagic = file_.U16(optional);
    if (!optionalMagic) {
      return false;
    }
    // PE32 and PE32+ differ in the width of some earlier fields, so the directory table starts at
    // 96 in one and at 112 in the other; the count sits in the 4 bytes before it.
    std::uint64_t directories = 0;
    std::uint64_t countField = 0;
    if (*optionalMagic == 0x10B) {  // PE32
      countField = optional + 92;
      directories = optional + 96;
    } else if (*optionalMagic == 0x20B) {  // PE32+
      countField = optional + 108;
      directories = optional + 112;
    } else {
      return false;
    }
    const auto directoryCount = file_.U32(countField);
    constexpr std::uint32_t kResourceDirectory = 2;
    // The resource directory has index 2, so at least three 8-byte entries must exist and lie
    // inside the optional header. For PE32 that means an optional header of at least 96 + 24 = 120
    // bytes.
    if (!directoryCount || *directoryCount <= kResourceDirectory ||
        directories + (kResourceDirectory + 1) * 8 > optional + *optionalSize) {
      return false;
    }
    const auto resourceRva = file_.U32(directories + kResourceDirectory * 8);
    const auto resourceSize = file_.U32(directories + kResourceDirectory * 8 + 4);
    if (!resourceRva || !resourceSize || *resourceRva == 0) {
      return false;
    }
    // The section table starts where the optional header ends by its stated size, not at a fixed
    // distance.
    const std::uint64_t sectionTable = optional + *optionalSize;
    for (std::uint16_t i = 0; i < *sectionCount; ++i) {
      const std::uint64_t at = sectionTable + std::uint64_t{i} * 40;
      const auto virtualSize = file_.U32(at + 8);
      const auto virtualAddress = file_.U32(at + 12);
      const auto rawSize = file_.U32(at + 16);
      const auto rawOffset = file_.U32(at + 20);
      if (!virtualSize || !virtualAddress || !rawSize || !rawOffset) {
        return false;
      }
      sections_[sectionsUsed_++] = {*virtualAddress, *virtualSize, *rawSize, *rawOffset};
    }
    // Needs the section list from the loop above. The 16 bytes are the fixed part of the root
    // directory, which must be present in the file.
    const auto base = RvaToOffset(*resourceRva, 16);
    if (!base) {
      return false;
    }
    resourceBase_ = *base;
    resourceSize_ = *resourceSize;
    return true;
  }

  // File offset of `length` bytes at `rva`, all inside one section's raw data.
  std::optional<std::uint64_t> RvaToOffset(std::uint32_t rva, std::uint32_t length) const {
    for (std::size_t i = 0; i < sectionsUsed_; ++i) {
      const Section& s = sections_[i];
      // Either size may be the larger one: raw data is padded in the file, and memory may extend
      // past it.
      const std::uint32_t extent = std::max(s.virtualSize, s.rawSize);
      if (rva >= s.virtualAddress && rva - s.virtualAddress < extent) {
        const std::uint64_t inside = rva - s.virtualAddress;
        // Addresses beyond the raw data have no bytes in the file. With a section at address
        // 0x3000, raw offset 0x1200 and raw size 0x200, address 0x3040 gives 0x1240, while 16
        // bytes at 0x31F8 give nothing.
        if (inside + length > s.rawSize) {
          return std::nullopt;
        }
        return std::uint64_t{s.rawOffset} + inside;
      }
    }
    return std::nullopt;
  }

  // File offset of a structure at `offset` inside the resource section.
  std::optional<std::uint64_t> ResourceOffset(std::uint32_t offset) const {
    // Checks only where the structure starts; the reads that follow are limited by the file size.
    if (offset >= resourceSize_) {
      return std::nullopt;
    }
    return resourceBase_ + offset;
  }

  // The entry word (offset to data or, with the high bit, to a subdirectory)
  // of the entry with the numeric id `id` in the directory at `directory`.
  std::optional<std::uint32_t> FindEntry(std::uint32_t directory, std::uint32_t id) const {
    const auto at = ResourceOffset(directory);
    if (!at) {
      return std::nullopt;
    }
    const auto named = file_.U16(*at + 12);
    const auto numbered = file_.U16(*at + 14);
    if (!named || !numbered || *named + *numbered > kMaxDirectoryEntries) {
      return std::nullopt;
    }
    // Entries are 8 bytes each and follow the 16-byte directory header, named ones before numbered
    // ones. A named entry has the high bit set in its first word, so it cannot equal a small
    // numeric id.
    for (int i = 0; i < *named + *numbered; ++i) {
      const std::uint64_t entry = *at + 16 + std::uint64_t(i) * 8;
      const auto name = file_.U32(entry);
      const auto target = file_.U32(entry + 4);
      if (!name || !target) {
        return std::nullopt;
      }
      if (*name == id) {
        return target;
      }
    }
    return std::nullopt;
  }

  // Returns the target word of the first entry whatever its name or id, so with several names or
  // languages the first one listed decides.
  std::optional<std::uint32_t> FirstEntry(std::uint32_t directory) const {
    const auto at = ResourceOffset(directory);
    if (!at) {
      return std::nullopt;
    }
    const auto named = file_.U16(*at + 12);
    const auto numbered = file_.U16(*at + 14);
    if (!named || !numbered || *named + *numbered == 0) {
      return std::nullopt;
    }
    return file_.U32(*at + 16 + 4);
  }

  // VS_VERSIONINFO: wLength, wValueLength, wType, "VS_VERSION_INFO", padding
  // to 32 bits, then VS_FIXEDFILEINFO when wValueLength is not zero.
  std::optional<FileVersion> ParseVersionInfo(std::uint64_t offset, std::uint32_t size) const {
    constexpr std::u16string_view kKey = u"VS_VERSION_INFO";
    const std::uint64_t keyOffset = offset + 6;
    // The key takes 15 characters and a terminator, 32 bytes, and the value starts at the next
    // multiple of 4. With offset 1024 the key is at 1030 and ends at 1062, so the value is at
    // 1064.
    const std::uint64_t valueOffset = (keyOffset + (kKey.size() + 1) * 2 + 3) & ~std::uint64_t{3};
    constexpr std::uint32_t kFixedInfoSize = 52;
    const auto valueLength = file_.U16(offset + 2);
    // A value length of zero is legal and means that there is no fixed information. The second
    // test keeps the 52 bytes inside the size given by the data entry.
    if (!valueLength || *valueLength < kFixedInfoSize ||
        valueOffset + kFixedInfoSize > offset + size) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < kKey.size(); ++i) {
      const auto unit = file_.U16(keyOffset + i * 2);
      if (!unit || *unit != kKey[i]) {
        return std::nullopt;
      }
    }
    const auto signature = file_.U32(valueOffset);
    const auto mostSignificant = file_.U32(valueOffset + 8);
    const auto leastSignificant = file_.U32(valueOffset + 12);
    if (!signature || *signature != kFixedInfoSignature || !mostSignificant || !leastSignificant) {
      return std::nullopt;
    }
    return FromWords(*mostSignificant, *leastSignificant);
  }

  const InputFile& file_;
  std::array<Section, kMaxSections> sections_{};
  std::size_t sectionsUsed_ = 0;
  std::uint64_t resourceBase_ = 0;
  std::uint32_t resourceSize_ = 0;
};

// ---- ELF: version note ----------------------------------------------------

constexpr std::uint32_t kNoteSectionType = 7;  // SHT_NOTE
constexpr std::uint32_t kNoteSegmentType = 4;  // PT_NOTE
constexpr std::uint32_t kMaxHeaders = 4096;
// Caps the work that one note area can cause at 1 MiB, whatever size its header states.
constexpr std::uint64_t kMaxNoteBytes = 1u << 20;

// Looks for the version note in ELF files of either word size and byte order. It keeps no state
// besides the file, so word size and byte order are passed along to each helper.
class ElfImage {
 public:
  explicit ElfImage(const InputFile& file) : file_(file) {}

  std::optional<FileVersion> Version() const {
    unsigned char ident[16];
    // The literal is split after \x7f because E is a hexadecimal digit and would otherwise become
    // part of the escape.
    if (!file_.Read(0, ident, sizeof ident) || std::memcmp(ident,
                                                           "\x7f"
                                                           "ELF",
                                                           4) != 0) {
      return std::nullopt;
    }
    const bool wide = ident[4] == 2;
    const bool big = ident[5] == 2;
    if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) {
      return std::nullopt;
    }
    // Program headers survive strip; section headers are the fallback for
    // objects without them.
    const auto segments = Table(wide, big, wide ? 32 : 28, wide ? 54 : 42, wide ? 56 : 44);
    if (segments) {
      for (std::uint32_t i = 0; i < segments->count; ++i) {
        const std::uint64_t at = segments->offset + std::uint64_t{i} * segments->entrySize;
        const auto type = file_.U32(at, big);
        const auto offset = Word(at + (wide ? 8 : 4), wide, big);
        const auto size = Word(at + (wide ? 32 : 16), wide, big);
        // An unreadable header, or a note area without our note, does not end the search: later
        // segments are tried, and then the sections.
        if (type && *type == kNoteSegmentType && offset && size) {
          if (auto version = ScanNotes(*offset, *size, big)) {
            return version;
          }
        }
      }
    }
    const auto sections = Table(wide, big, wide ? 40 : 32, wide ? 58 : 46, wide ? 60 : 48);
    if (sections) {
      for (std::uint32_t i = 0; i < sections->count; ++i) {
        const std::uint64_t at = sections->offset + std::uint64_t{i} * sections->entrySize;
        const auto type = file_.U32(at + 4, big);
        const auto offset = Word(at + (wide ? 24 : 16), wide, big);
        const auto size = Word(at + (wide ? 32 : 20), wide, big);
        if (type && *type == kNoteSectionType && offset && size) {
          if (auto version = ScanNotes(*offset, *size, big)) {
            return version;
          }
        }
      }
    }
    return std::nullopt;
  }

 private:
  struct HeaderTable {
    std::uint64_t offset;
    std::uint16_t entrySize;
    std::uint16_t count;
  };

  // Reads an address-sized field, 8 bytes in 64-bit files and 4 in 32-bit ones, and widens it so
  // that callers calculate in one type.
  std::optional<std::uint64_t> Word(std::uint64_t at, bool wide, bool big) const {
    if (wide) {
      return file_.U64(at, big);
    }
    const auto value = file_.U32(at, big);
    return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
  }

  std::optional<HeaderTable> Table(bool wide, bool big, std::uint64_t offsetField,
                                   std::uint64_t entrySizeField, std::uint64_t countField) const {
    const auto offset = Word(offsetField, wide, big);
    const auto entrySize = file_.U16(entrySizeField, big);
    const auto count = file_.U16(countField, big);
    // A zero offset means that the table is absent. The minimum entry size covers the fields read
    // by both loops in Version: the last one ends at byte 40 in 64-bit files and 24 in 32-bit
    // ones.
    if (!offset || !entrySize || !count || *offset == 0 || *count > kMaxHeaders ||
        *entrySize < (wide ? 56 : 32)) {
      return std::nullopt;
    }
    return HeaderTable{*offset, *entrySize, *count};
  }

  // Steps through consecutive notes, each a 12-byte header, an owner name and a descriptor, the
  // last two padded to 4 bytes. Each step advances by at least 12 bytes, so the loop ends.
  std::optional<FileVersion> ScanNotes(std::uint64_t offset, std::uint64_t size, bool big) const {
    if (size > kMaxNoteBytes) {
      size = kMaxNoteBytes;
    }
    std::uint64_t at = offset;
    const std::uint64_t end = offset + size;
    while (at + 12 <= end) {
      const auto nameSize = file_.U32(at, big);
      const auto descSize = file_.U32(at + 4, big);
      const auto type = file_.U32(at + 8, big);
      if (!nameSize || !descSize || !type) {
        return std::nullopt;
      }
      const std::uint64_t name = at + 12;
      // Rounds up in 64 bits, since a size near 0xFFFFFFFF would wrap to 0 in 32. Our note has an
      // 8-byte name and a 16-byte descriptor, so the next one starts 36 bytes after it.
      const std::uint64_t desc = name + ((std::uint64_t{*nameSize} + 3) & ~std::uint64_t{3});
      const std::uint64_t next = desc + ((std::uint64_t{*descSize} + 3) & ~std::uint64_t{3});
      if (next > end) {
        return std::nullopt;
      }
      // The stored name size counts the terminating null, hence the + 1. Matching it here also
      // ensures that the name fits the owner buffer exactly.
      if (*type == kVersionNoteType && *nameSize == kVersionNoteOwner.size() + 1 &&
          *descSize == 16) {
        char owner[kVersionNoteOwner.size() + 1];
        if (file_.Read(name, owner, sizeof owner) && owner[kVersionNoteOwner.size()] == '\0' &&
            kVersionNoteOwner == std::string_view(owner, kVersionNoteOwner.size())) {
          std::uint32_t parts[4];
          for (int i = 0; i < 4; ++i) {
            const auto value = file_.U32(desc + std::uint64_t(i) * 4, big);
            // Each part is stored in 32 bits but must fit 16; a larger one would spill into its
            // neighbour when the parts are packed below.
            if (!value || *value > 0xFFFFu) {
              return std::nullopt;
            }
            parts[i] = *value;
          }
          return FromWords((parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]);
        }
      }
      at = next;
    }
    return std::nullopt;
  }

  const InputFile& file_;
};

}  // namespace

std::optional<FileVersion> ReadFileVersion(std::wstring_view path) {
  if (path.empty()) {
    return std::nullopt;
  }
  const InputFile file(WideToUtf8Lenient(path));
  // Covers a file that cannot be opened, a folder and an empty file alike.
  if (file.size() == 0) {
    return std::nullopt;
  }
  // The formats start with different magic bytes, so a file that is not PE fails at its first two
  // bytes and costs little before ELF is tried.
  if (auto version = PeImage(file).Version()) {
    return version;
  }
  return ElfImage(file).Version();
}

}  // namespace portavo
