// Internals of CUnzipper: entry names in code page 437, the ZIP64 extra
// field, and the file functions through which minizip reads an archive.
#pragma once

#include <minizip/ioapi.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zip/unzipper.h"

namespace portavo::zip_internal {

inline constexpr std::uint64_t kZip64Marker = 0xFFFFFFFFu;

// Bytes of code page 437 (the OEM code page of the Windows program) as text.
std::wstring DecodeCodePage437(std::string_view bytes);

// Takes the sizes and the local header offset that the central directory
// leaves at 0xFFFFFFFF from the ZIP64 extra field (id 1) of `extra`, where
// they follow in this order. The system's minizip compares them with
// (unsigned long)-1, which never matches on 64-bit Linux, so it reports
// 0xFFFFFFFF for every size of 4 GiB or more; a minizip that reads them
// itself hands over the true sizes, which this leaves alone.
void ApplyZip64Extra(std::string_view extra, ZipEntryInfo& info);

// True when the system's minizip reads the ZIP64 extra field itself (a
// build that compares with 0xFFFFFFFF, not (unsigned long)-1). Found out
// once, by reading a small archive made for the purpose.
bool MinizipReadsZip64();

// The archive file as minizip reads it. minizip on 64-bit Linux misreads the
// ZIP64 local header offset and takes 0xFFFFFFFF for it; while `remap` is
// set, every position from 0xFFFFFFFF on is moved by `shift`, which leads
// minizip to the local header and data of an entry whose true offset is
// known. Used by one thread.
class ArchiveFile {
 public:
  ArchiveFile() = default;
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // minizip's file functions over this object.
  zlib_filefunc64_def Functions();

  // Points the remapping at an entry whose local header is at `offset`
  // (given by the ZIP64 extra field); EndRemap ends it.
  void RemapTo(std::uint64_t offset);
  void EndRemap() { remap_ = false; }

  // Reads up to `size` bytes where minizip's reading stands, and moves on.
  // The count read, 0 at the end of the file, -1 on an error.
  ssize_t ReadAt(void* buffer, std::size_t size);

 private:
  static voidpf Open(voidpf opaque, const void* name, int mode);
  static uLong Read(voidpf opaque, voidpf stream, void* buffer, uLong size);
  static uLong Write(voidpf opaque, voidpf stream, const void* buffer, uLong size);
  static ZPOS64_T Tell(voidpf opaque, voidpf stream);
  static long Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
  static int Close(voidpf opaque, voidpf stream);
  static int Error(voidpf opaque, voidpf stream);

  int fd_ = -1;
  std::uint64_t position_ = 0;  // where the next read starts in the file
  std::uint64_t applied_ = 0;   // the shift of the last seek
  bool failed_ = false;
  bool remap_ = false;
  std::uint64_t shift_ = 0;
};

}  // namespace portavo::zip_internal
