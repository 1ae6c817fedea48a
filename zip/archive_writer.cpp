/*
 * Writes a ZIP archive through minizip's table of file functions, taking entry data as handed
 * over, with the CRC and uncompressed size supplied by the caller. The calls go Open, then
 * BeginEntry, Write and EndEntry for each entry, then Close. A local header goes out before its
 * sizes are known, so EndEntry seeks back to fill them in, which needs a seekable output.
 * Directory records gather in memory until Close writes them, and position_ follows the stream to
 * supply the offsets.
 */
#include "zip/archive_writer.h"

#include <string>

namespace portavo::zip_internal {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kZip64FieldId = 0x0001;
constexpr std::uint16_t kZip64Version = 45;
// As a field value this means "see the ZIP64 field", so a size equal to it already counts as too
// large.
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;
// Offsets in a local header.
constexpr std::uint64_t kLocalCrcAt = 14;
constexpr std::size_t kLocalHeaderSize = 30;

// Low byte first whatever the host's order, so 0x04034b50 comes out as 50 4B 03 04.
void Put16(std::string& out, std::uint64_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void Put32(std::string& out, std::uint64_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, (value >> 16) & 0xFFFF);
}

void Put64(std::string& out, std::uint64_t value) {
  Put32(out, value & kMax32);
  Put32(out, value >> 32);
}

// `value` as a 32-bit field: itself, or 0xFFFFFFFF when a ZIP64 field holds it.
std::uint64_t Field32(std::uint64_t value) { return value >= kMax32 ? kMax32 : value; }

}  // namespace

// The result is lost here; a caller who must know whether the archive is complete calls Close
// itself.
ArchiveWriter::~ArchiveWriter() { Close(); }

bool ArchiveWriter::Open(const zlib_filefunc64_def& functions, const void* name) {
  // Ends an archive still open while functions_ are still the ones that opened it.
  Close();
  functions_ = functions;
  stream_ = functions_.zopen64_file(functions_.opaque, name,
                                    ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_CREATE);
  position_ = 0;
  failed_ = false;
  directory_.clear();
  entries_ = 0;
  return stream_ != nullptr;
}

bool ArchiveWriter::Write(const void* data, std::size_t size) {
  if (stream_ == nullptr) {
    return false;
  }
  // minizip's functions count in uLong, which is 32 bits on Windows.
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const std::size_t piece = size < (std::size_t{1} << 30) ? size : (std::size_t{1} << 30);
    if (functions_.zwrite_file(functions_.opaque, stream_, bytes, static_cast<uLong>(piece)) !=
        piece) {
      Failed();
      return false;
    }
    position_ += piece;
    bytes += piece;
    size -= piece;
  }
  return true;
}

void ArchiveWriter::Failed() {
  failed_ = true;
  // Part of a write may have gone out: the file says where it stands.
  const ZPOS64_T at = functions_.ztell64_file(functions_.opaque, stream_);
  if (at != static_cast<ZPOS64_T>(-1)) {
    position_ = at;
  }
}

bool ArchiveWriter::Seek(std::uint64_t offset) {
  if (functions_.zseek64_file(functions_.opaque, stream_, offset, ZLIB_FILEFUNC_SEEK_SET) != 0) {
    Failed();
    return false;
  }
  position_ = offset;
  return true;
}

bool ArchiveWriter::BeginEntry(const ArchiveEntry& entry) {
  if (inEntry_ && !EndEntry(0, 0)) {
    return false;
  }
  // Kept because EndEntry needs the name, extra data and flags again, for the directory record and
  // the patch offsets.
  entry_ = entry;
  headerOffset_ = position_;
  std::string header;
  header.reserve(kLocalHeaderSize + entry.name.size() + entry.extra.size() + 20);
  Put32(header, kLocalSignature);
  Put16(header,
        entry.zip64 && entry.versionNeeded < kZip64Version ? kZip64Version : entry.versionNeeded);
  Put16(header, entry.flags);
  Put16(header, entry.method);
  Put32(header, entry.dosDateTime);
  Put32(header, 0);  // CRC, put in by EndEntry
  Put32(header, entry.zip64 ? kMax32 : 0);
  Put32(header, entry.zip64 ? kMax32 : 0);
  Put16(header, entry.name.size());
  Put16(header, entry.extra.size() + (entry.zip64 ? 20 : 0));
  header += entry.name;
  header += entry.extra;
  // The room must be set aside now, as the header cannot grow once data follows: 2 + 2 + 8 + 8 =
  // 20 bytes. It comes after the caller's extra data, where PatchLocalHeader looks for it.
  if (entry.zip64) {
    Put16(header, kZip64FieldId);
    Put16(header, 16);
    Put64(header, 0);  // uncompressed and compressed size, put in by EndEntry
    Put64(header, 0);
  }
  inEntry_ = true;
  if (!WriteBytes(header)) {
    return false;
  }
  dataOffset_ = position_;
  return true;
}

bool ArchiveWriter::EndEntry(std::uint32_t crc, std::uint64_t uncompressedSize) {
  if (!inEntry_) {
    return false;
  }
  inEntry_ = false;
  const std::uint64_t end = position_;
  // With a header at 100, a 5-byte name and no extra data, the data starts at 135; an end at 1135
  // gives 1000 bytes. After a failure the position may lie before the data, and 0 avoids a wrapped
  // difference.
  const std::uint64_t compressedSize = end >= dataOffset_ ? end - dataOffset_ : 0;
  // A failed write leaves the entry damaged, whatever comes after.
  const bool damaged = failed_;
  failed_ = false;
  // Without the ZIP64 field reserved in the local header, a size of 0xFFFFFFFF or more has no
  // place there, and the entry is reported as failed.
  const bool fits = entry_.zip64 || (uncompressedSize < kMax32 && compressedSize < kMax32);
  AddDirectoryRecord(crc, compressedSize, uncompressedSize);
  const bool patched = PatchLocalHeader(crc, compressedSize, uncompressedSize);
  // Seek comes first so that it runs even when patching failed; otherwise the next header would
  // land inside this entry.
  return Seek(end) && patched && fits && !damaged;
}

void ArchiveWriter::AddDirectoryRecord(std::uint32_t crc, std::uint64_t compressedSize,
                                       std::uint64_t uncompressedSize) {
  // The ZIP64 fields the values need.
  std::string zip64;
  // Only values whose 32-bit field is 0xFFFFFFFF appear, in this fixed order, because a reader
  // takes them one after another: 5 GiB packed to 1 GiB near the start of the file stores 8 bytes.
  if (uncompressedSize >= kMax32) {
    Put64(zip64, uncompressedSize);
  }
  if (compressedSize >= kMax32) {
    Put64(zip64, compressedSize);
  }
  if (headerOffset_ >= kMax32) {
    Put64(zip64, headerOffset_);
  }
  // A copy, since PatchLocalHeader still computes its offset from the length of entry_.extra.
  std::string extra = entry_.extra;
  std::uint16_t madeBy = entry_.versionMadeBy;
  std::uint16_t needed = entry_.versionNeeded;
  if (!zip64.empty()) {
    Put16(extra, kZip64FieldId);
    Put16(extra, zip64.size());
    extra += zip64;
    madeBy = static_cast<std::uint16_t>((madeBy & 0xFF00) | kZip64Version);
  }
  if ((!zip64.empty() || entry_.zip64) && needed < kZip64Version) {
    needed = kZip64Version;
  }
  Put32(directory_, kDirectorySignature);
  Put16(directory_, madeBy);
  Put16(directory_, needed);
  Put16(directory_, entry_.flags);
  Put16(directory_, entry_.method);
  Put32(directory_, entry_.dosDateTime);
  Put32(directory_, crc);
  Put32(directory_, Field32(compressedSize));
  Put32(directory_, Field32(uncompressedSize));
  Put16(directory_, entry_.name.size());
  Put16(directory_, extra.size());
  Put16(directory_, 0);  // comment
  Put16(directory_, 0);  // disk
  Put16(directory_, 0);  // internal attributes
  Put32(directory_, entry_.externalAttributes);
  Put32(directory_, Field32(headerOffset_));
  directory_ += entry_.name;
  directory_ += extra;
  ++entries_;
}

bool ArchiveWriter::PatchLocalHeader(std::uint32_t crc, std::uint64_t compressedSize,
                                     std::uint64_t uncompressedSize) {
  std::string values;
  Put32(values, crc);
  if (!entry_.zip64) {
    Put32(values, compressedSize);
    Put32(values, uncompressedSize);
  }
  bool ok = Seek(headerOffset_ + kLocalCrcAt) && WriteBytes(values);
  if (ok && entry_.zip64) {
    values.clear();
    Put64(values, uncompressedSize);
    Put64(values, compressedSize);
    // The last 4 bytes skip the field's id and length: with a 5-byte name and no extra data, the
    // sizes lie 30 + 5 + 4 = 39 bytes from the header's start.
    ok = Seek(headerOffset_ + kLocalHeaderSize + entry_.name.size() + entry_.extra.size() + 4) &&
         WriteBytes(values);
  }
  return ok;
}

bool ArchiveWriter::Close() {
  if (stream_ == nullptr) {
    return true;
  }
  bool ok = !inEntry_ || EndEntry(0, 0);
  const std::uint64_t directoryOffset = position_;
  // The write stands before `ok`, so that the rest still goes out and the stream is closed after
  // an earlier failure.
  ok = WriteBytes(directory_) && ok;
  const std::uint64_t directorySize = directory_.size();
  std::string end;
  if (entries_ >= kMax16 || directoryOffset >= kMax32 || directorySize >= kMax32) {
    const std::uint64_t zip64EndOffset = directoryOffset + directorySize;
    Put32(end, kZip64EndSignature);
    // 2 + 2 + 4 + 4 + 4 * 8, leaving out the signature and this field itself.
    Put64(end, 44);  // the size of the rest of the record
    Put16(end, kZip64Version);
    Put16(end, kZip64Version);
    Put32(end, 0);  // this disk
    Put32(end, 0);  // the disk of the directory
    Put64(end, entries_);
    Put64(end, entries_);
    Put64(end, directorySize);
    Put64(end, directoryOffset);
    Put32(end, kZip64LocatorSignature);
    Put32(end, 0);  // the disk of the ZIP64 end record
    Put64(end, zip64EndOffset);
    Put32(end, 1);  // disks
  }
  Put32(end, kEndSignature);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, entries_ >= kMax16 ? kMax16 : entries_);
  Put16(end, entries_ >= kMax16 ? kMax16 : entries_);
  Put32(end, Field32(directorySize));
  Put32(end, Field32(directoryOffset));
  Put16(end, 0);  // comment
  ok = WriteBytes(end) && ok;
  ok = functions_.zclose_file(functions_.opaque, stream_) == 0 && ok;
  // Until the next Open, Close does nothing and answers true, in the destructor too, so a failure
  // is told once.
  stream_ = nullptr;
  directory_.clear();
  directory_.shrink_to_fit();
  return ok;
}

}  // namespace portavo::zip_internal
