// ArchiveWriter: the records of a ZIP archive (local headers, the central
// directory, ZIP64's fields and end records) around entry data that the
// caller writes straight to the file as it makes them: no copy of the data
// on their way and no pass over them but the caller's.
//
// The archive reads as one written by minizip: each local header is
// followed by the entry's name, its extra fields and, for an entry begun as
// ZIP64, a ZIP64 field (0x0001) holding both sizes; the header's CRC and
// sizes are put in once the entry ends (no data descriptor), a ZIP64 entry
// keeping 0xFFFFFFFF in its 32-bit size fields. A directory record carries
// ZIP64 fields for the values that need them (uncompressed size, compressed
// size, offset of the local header, in that order, after the entry's own
// extra fields) and then says version 4.5 in the low byte of "made by" and
// in "version needed"; the ZIP64 end record and its locator are written when
// the entries, the directory's size or its offset need them.
//
// All file access goes through minizip's file functions given to Open
// (whose wrapper keeps the reason of a failure). One object is used by one
// thread.
#pragma once

#include <minizip/ioapi.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace portavo::zip_internal {

// What the records of one entry say besides its sizes and CRC.
struct ArchiveEntry {
  std::string name;  // the bytes stored
  std::uint32_t dosDateTime = 0;
  std::uint16_t versionMadeBy = 0;  // the host in the high byte
  std::uint16_t versionNeeded = 20;
  std::uint16_t flags = 0;
  std::uint16_t method = 8;
  std::uint32_t externalAttributes = 0;
  std::string extra;   // the same extra fields in both headers
  bool zip64 = false;  // ZIP64 local header: for data of 4 GiB or more
};

class ArchiveWriter {
 public:
  ArchiveWriter() = default;
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Creates the archive `name` (in the form `functions` open), replacing a
  // file of that name. False when it could not be created.
  bool Open(const zlib_filefunc64_def& functions, const void* name);
  bool IsOpen() const { return stream_ != nullptr; }

  // Writes the local header of a new entry; its data follow.
  bool BeginEntry(const ArchiveEntry& entry);
  // Writes `size` bytes of the entry's data as they are.
  bool Write(const void* data, std::size_t size);
  // Ends the entry: its CRC and sizes go into its local header and its
  // directory record is kept for Close. The record is kept also when the
  // header could not be completed (the result is then false), so that the
  // archive stays readable up to the entry. False as well for an entry not
  // begun as ZIP64 whose sizes need it.
  bool EndEntry(std::uint32_t crc, std::uint64_t uncompressedSize);

  // Writes the directory and the end records and closes the file; an entry
  // still open is ended first, with CRC and size 0. True when nothing was
  // open.
  bool Close();

 private:
  // Appends the entry's record to the directory, with the ZIP64 fields its
  // values need.
  void AddDirectoryRecord(std::uint32_t crc, std::uint64_t compressedSize,
                          std::uint64_t uncompressedSize);
  // Writes the CRC and sizes into the entry's local header (its ZIP64
  // field for a ZIP64 entry); the position is left there.
  bool PatchLocalHeader(std::uint32_t crc, std::uint64_t compressedSize,
                        std::uint64_t uncompressedSize);
  bool WriteBytes(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }
  bool Seek(std::uint64_t offset);
  // Notes a failed write or seek.
  void Failed();

  zlib_filefunc64_def functions_{};
  voidpf stream_ = nullptr;
  std::uint64_t position_ = 0;  // where the next byte goes
  bool failed_ = false;         // a write or seek of the open entry failed
  // The open entry.
  bool inEntry_ = false;
  ArchiveEntry entry_;
  std::uint64_t headerOffset_ = 0;
  std::uint64_t dataOffset_ = 0;
  // The directory records so far.
  std::string directory_;
  std::uint64_t entries_ = 0;
};

}  // namespace portavo::zip_internal
