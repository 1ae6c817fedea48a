/*
 * Gives the unzipper a view of the archive file that minizip reads through callbacks, and makes up
 * for what minizip misreads in large archives or ones with long comments. A seek from minizip sets
 * the read position, shifted when remapping is on, and its reads then go through a small
 * read-ahead window down to the file. Positions handed back have the shift taken off again, so
 * minizip sees only its own counting. Around this stand helpers that work on raw bytes: name
 * decoding, the ZIP64 sizes and offset, the search for the end record, and a one-time probe of the
 * linked minizip against an archive held in memory.
 */
#include "zip/unzip_support.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "zip/zip_files_backend.h"

namespace portavo::zip_internal {
namespace {

// Code page 437, the upper half; the lower half is ASCII.
constexpr char16_t kCodePage437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Goes from the last byte to the first, so the bytes 34 12 give 0x12 and then 0x1234. Nothing is
// checked here: the caller makes sure that `at + size` lies within `bytes` and that `size` is at
// most 8.
std::uint64_t ReadLittleEndian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// The reverse of ReadLittleEndian: lowest byte first, with bits above `bytes` bytes dropped.
// Little(0x0021, 2) gives 21 00.
std::string Little(std::uint64_t value, int bytes) {
  std::string text;
  for (int i = 0; i < bytes; ++i) {
    text.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return text;
}

// One stored entry "p" holding "x", whose directory record gives its
// uncompressed size only in the ZIP64 extra field.
std::string ProbeArchive() {
  // The 24 bytes that a local header and a directory record have in common, from the version
  // needed to the name length. Only the uncompressed size differs between the two uses: 1 in the
  // local header, the marker in the directory.
  const auto common = [](std::uint64_t size) {
    return Little(20, 2) + Little(0, 2) + Little(0, 2) + Little(0, 2) + Little(0x0021, 2) +
           Little(0x8CDC1683u, 4) + Little(1, 4) + Little(size, 4) + Little(1, 2);
  };
  // 4 + 24 + 2 bytes of header, then the name and the data: 32 bytes, which the end record below
  // gives as the start of the directory.
  const std::string local = "PK\x03\x04" + common(1) + Little(0, 2) + "px";
  const std::string extra = Little(0x0001, 2) + Little(8, 2) + Little(1, 8);
  const std::string central = "PK\x01\x02" + Little(45, 2) + common(kZip64Marker) +
                              Little(extra.size(), 2) + Little(0, 6) + Little(0x20, 4) +
                              Little(0, 4) + "p" + extra;
  return local + central + "PK\x05\x06" + Little(0, 4) + Little(1, 2) + Little(1, 2) +
         Little(central.size(), 4) + Little(local.size(), 4) + Little(0, 2);
}

// minizip's file functions over a text in memory, for the probe.
struct MemoryFile {
  std::string bytes;
  // Never past the end of `bytes`: Read stops there and Seek refuses to go beyond, so the
  // subtraction in Read cannot wrap.
  std::size_t position = 0;

  // What is returned here comes back as `stream` in the other functions, so `opaque` must be the
  // MemoryFile itself.
  static voidpf Open(voidpf opaque, const void* /*name*/, int /*mode*/) { return opaque; }
  static uLong Read(voidpf /*opaque*/, voidpf stream, void* buffer, uLong size) {
    auto* self = static_cast<MemoryFile*>(stream);
    const std::size_t count = std::min<std::size_t>(size, self->bytes.size() - self->position);
    std::memcpy(buffer, self->bytes.data() + self->position, count);
    self->position += count;
    return static_cast<uLong>(count);
  }
  static uLong Write(voidpf /*opaque*/, voidpf /*stream*/, const void* /*buffer*/, uLong /*size*/) {
    return 0;
  }
  static ZPOS64_T Tell(voidpf /*opaque*/, voidpf stream) {
    return static_cast<MemoryFile*>(stream)->position;
  }
  static long Seek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
    auto* self = static_cast<MemoryFile*>(stream);
    const std::uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                               : origin == ZLIB_FILEFUNC_SEEK_CUR ? self->position
                                                                  : self->bytes.size();
    if (base + offset > self->bytes.size()) {
      return -1;
    }
    self->position = static_cast<std::size_t>(base + offset);
    return 0;
  }
  static int Close(voidpf /*opaque*/, voidpf /*stream*/) { return 0; }
  static int Error(voidpf /*opaque*/, voidpf /*stream*/) { return 0; }
};

// A minizip that skips the extra field reports the marker instead of 1. A probe that cannot be
// opened or read counts as false too, which makes CUnzipper remap offsets itself.
bool ProbeMinizip() {
  // Must outlive the handle below, since the file functions keep a pointer to it.
  MemoryFile probe{ProbeArchive()};
  zlib_filefunc64_def functions = FileFunctionsOf<MemoryFile>(&probe);
  bool reads = false;
  if (unzFile archive = ::unzOpen2_64("probe", &functions)) {
    unz_file_info64 info{};
    reads =
        ::unzGoToFirstFile(archive) == UNZ_OK &&
        ::unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK &&
        info.uncompressed_size == 1;
    ::unzClose(archive);
  }
  return reads;
}

}  // namespace

bool MinizipReadsZip64() {
  // A local static is initialized once even when several threads arrive together.
  static const bool reads = ProbeMinizip();
  return reads;
}

// Cannot fail: every byte yields exactly one character. Byte 0x81, for example, takes index 1 of
// the table, U+00FC.
std::wstring DecodeCodePage437(std::string_view bytes) {
  std::wstring wide;
  wide.reserve(bytes.size());
  for (const char c : bytes) {
    // `char` may be signed; without the cast a byte from 0x80 on would be negative and pass for
    // ASCII.
    const auto byte = static_cast<unsigned char>(c);
    wide.push_back(byte < 0x80 ? static_cast<wchar_t>(byte)
                               : static_cast<wchar_t>(kCodePage437[byte - 0x80]));
  }
  return wide;
}

void ApplyZip64Extra(std::string_view extra, ZipEntryInfo& info) {
  std::size_t at = 0;
  // Each block is a 2-byte id, a 2-byte size and then its data.
  while (at + 4 <= extra.size()) {
    const std::uint64_t id = ReadLittleEndian(extra, at, 2);
    const std::size_t size = static_cast<std::size_t>(ReadLittleEndian(extra, at + 2, 2));
    at += 4;
    // A block that claims more than is left ends the walk with `info` as it stands. `at` is at
    // most the size here, so the subtraction cannot wrap.
    if (size > extra.size() - at) {
      return;
    }
    if (id == 0x0001) {
      std::size_t field = at;
      const std::size_t end = at + size;
      // `field` moves on only past a value that was taken, because the block holds just the values
      // whose directory fields carry the marker. With 16 bytes of data and both sizes marked, they
      // use up the block; with one size marked, the second 8 bytes are the header offset.
      if (info.uncompressedSize == kZip64Marker && field + 8 <= end) {
        info.uncompressedSize = ReadLittleEndian(extra, field, 8);
        field += 8;
      }
      if (info.compressedSize == kZip64Marker && field + 8 <= end) {
        info.compressedSize = ReadLittleEndian(extra, field, 8);
        field += 8;
      }
      // The header offset follows only when its directory field holds the
      // marker, which minizip does not tell; a further field means it does.
      if (field + 8 <= end) {
        // When minizip has filled in the sizes itself, no marker is left and this picks up
        // whatever value comes first. CUnzipper therefore uses the offset only where
        // MinizipReadsZip64() is false.
        info.zip64HeaderOffset = ReadLittleEndian(extra, field, 8);
      }
      return;
    }
    at += size;
  }
}

// The functions carry `this`, so the object must stay in place until the archive is closed;
// CUnzipper closes its handle before it drops the file.
zlib_filefunc64_def ArchiveFile::Functions() { return FileFunctionsOf<ArchiveFile>(this); }

void ArchiveFile::RemapTo(std::uint64_t offset) {
  // Modulo 2^64, so an offset below the marker moves positions down.
  remap_ = true;
  // An offset of 0x100000010 gives a shift of 0x11, and a seek to 0xFFFFFFFF then lands on
  // 0x100000010.
  shift_ = offset - kZip64Marker;
}

std::optional<EndRecord> FindEndRecord(const std::wstring& path) {
  constexpr std::uint64_t kMaxComment = 0xFFFF;
  const UniqueFd fd(OpenArchiveFile(path));
  const std::optional<std::uint64_t> size = fd.valid() ? SizeOfFile(fd.get()) : std::nullopt;
  if (!size || *size < kEndRecordSize) {
    return std::nullopt;
  }
  // At most 22 + 65535 bytes are read; a shorter file is read from its start.
  const std::uint64_t start = *size - std::min(*size, kEndRecordSize + kMaxComment);
  std::string tail(static_cast<std::size_t>(*size - start), '\0');
  if (ReadAtOffset(fd.get(), start, tail.data(), tail.size()) !=
      static_cast<std::int64_t>(tail.size())) {
    return std::nullopt;
  }
  // Backwards, so that the last fitting record wins. The `+ 1` goes with the decrement in the
  // condition: a tail of 22 bytes is tried once, at 0.
  for (std::size_t at = tail.size() - kEndRecordSize + 1; at-- > 0;) {
    // A signature that merely occurs inside the comment is passed over unless its own length field
    // also reaches the end exactly.
    if (ReadLittleEndian(tail, at, 4) == 0x06054b50 &&
        at + kEndRecordSize + ReadLittleEndian(tail, at + 20, 2) == tail.size()) {
      EndRecord end;
      end.offset = start + at;
      // Entries on this disk, entries in total and the size of the directory must all be zero.
      end.empty = ReadLittleEndian(tail, at + 8, 2) == 0 &&
                  ReadLittleEndian(tail, at + 10, 2) == 0 &&
                  ReadLittleEndian(tail, at + 12, 4) == 0;
      return end;
    }
  }
  return std::nullopt;
}

std::int64_t ArchiveFile::ReadFile(std::uint64_t offset, char* buffer, std::size_t size) {
  if (end_) {
    size = offset >= *end_
               ? 0
               : static_cast<std::size_t>(std::min<std::uint64_t>(size, *end_ - offset));
  }
  const std::int64_t count = ReadAtOffset(fd_.get(), offset, buffer, size);
  if (count < 0) {
    // Never left at 0 after a failure, since CUnzipper takes 0 to mean that the archive is damaged
    // rather than unreadable.
    error_ = errno != 0 ? errno : EIO;
  }
  return count;
}

bool ArchiveFile::FillWindow(std::uint64_t offset) {
  window_.resize(kWindowSize);
  const std::int64_t count = ReadFile(offset, window_.data(), window_.size());
  if (count < 0) {
    window_.clear();
    return false;
  }
  window_.resize(static_cast<std::size_t>(count));
  windowStart_ = offset;
  // A file that ends exactly with a full window is not noticed here; the next fill then comes back
  // empty, which ReadAt takes as the end.
  windowAtEnd_ = window_.size() < kWindowSize;
  return true;
}

std::int64_t ArchiveFile::ReadAt(void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  // Large reads bypass the window and leave it as it is.
  if (size >= kWindowSize) {
    const std::int64_t count = ReadFile(position_, out, size);
    if (count > 0) {
      position_ += static_cast<std::uint64_t>(count);
    }
    return count;
  }
  std::size_t done = 0;
  // A read may span windows: 10 bytes at 4090 take 6 from the window at 0 and 4 from a new one at
  // 4096. On an error `position_` stays put, even if some bytes were already copied.
  while (done < size) {
    const std::uint64_t at = position_ + done;
    const std::uint64_t windowEnd = windowStart_ + window_.size();
    if (at < windowStart_ || at >= windowEnd) {
      if (windowAtEnd_ && at >= windowEnd) {
        break;  // past the end of the file
      }
      if (!FillWindow(at)) {
        return -1;
      }
      if (window_.empty()) {
        break;
      }
    }
    const auto from = static_cast<std::size_t>(at - windowStart_);
    const std::size_t count = std::min(size - done, window_.size() - from);
    std::memcpy(out + done, window_.data() + from, count);
    done += count;
  }
  position_ += done;
  return static_cast<std::int64_t>(done);
}

// `offset` is a true file offset and no shift is applied, so a position from minizip has to go
// through TrueOffset first.
std::int64_t ArchiveFile::ReadFrom(std::uint64_t offset, void* buffer, std::size_t size) {
  return ReadFile(offset, static_cast<char*>(buffer), size);
}

std::optional<std::uint64_t> ArchiveFile::FileSize() const {
  if (!fd_.valid()) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> size = SizeOfFile(fd_.get());
  return size && end_ ? std::min(*size, *end_) : size;
}

voidpf ArchiveFile::Open(voidpf opaque, const void* name, int /*mode*/) {
  auto* self = static_cast<ArchiveFile*>(opaque);
  self->fd_.Reset(OpenArchiveFile(*static_cast<const std::wstring*>(name)));
  if (!self->fd_.valid()) {
    // Kept at once, before another call can change errno; CUnzipper::Open reads it after minizip
    // has given up.
    self->error_ = errno;
    return nullptr;
  }
  return self;
}

uLong ArchiveFile::Read(voidpf /*opaque*/, voidpf stream, void* buffer, uLong size) {
  const std::int64_t count = static_cast<ArchiveFile*>(stream)->ReadAt(buffer, size);
  // The return type has no room for -1. A failure looks like the end of the file here, and minizip
  // learns of it through Error.
  return count < 0 ? 0 : static_cast<uLong>(count);
}

uLong ArchiveFile::Write(voidpf /*opaque*/, voidpf /*stream*/, const void* /*buffer*/,
                         uLong /*size*/) {
  return 0;  // opened for reading only
}

ZPOS64_T ArchiveFile::Tell(voidpf /*opaque*/, voidpf stream) {
  const auto* self = static_cast<ArchiveFile*>(stream);
  // Takes off the shift that was in force at the last seek, not the current one, so the answer
  // stays right after EndRemap.
  return self->position_ - self->applied_;
}

long ArchiveFile::Seek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
  auto* self = static_cast<ArchiveFile*>(stream);
  std::uint64_t target = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_SET) {
    target = offset;
  } else if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
    target = self->position_ - self->applied_ + offset;
  } else {
    const std::optional<std::uint64_t> size = self->FileSize();
    if (!size) {
      return -1;
    }
    target = *size + offset;
  }
  // Decided anew at each seek; reads that follow simply run on from there. The bound is the marker
  // itself, so seeks below it, as to the directory of a smaller archive, are untouched while
  // remapping is on.
  self->applied_ = self->remap_ && target >= kZip64Marker ? self->shift_ : 0;
  self->position_ = target + self->applied_;
  self->lastSeek_ = self->position_;
  return 0;
}

int ArchiveFile::Close(voidpf /*opaque*/, voidpf stream) {
  auto* self = static_cast<ArchiveFile*>(stream);
  // Only the descriptor goes: the object belongs to CUnzipper, and `error_` can still be asked
  // for.
  return self->fd_.Close() == 0 ? 0 : -1;
}

int ArchiveFile::Error(voidpf /*opaque*/, voidpf stream) {
  // Stays set after a failure until ClearError, which CUnzipper calls before it starts on an entry
  // or a check.
  return static_cast<ArchiveFile*>(stream)->error_ != 0 ? 1 : 0;
}

}  // namespace portavo::zip_internal
