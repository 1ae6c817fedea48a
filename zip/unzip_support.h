// Internals of CUnzipper: entry names in code page 437, the ZIP64 extra
// field, and the file functions through which minizip reads an archive.
#pragma once

#include <minizip/ioapi.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.h"
#include "zip/unzipper.h"
#include "zip/zip_files_backend.h"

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

// True when the minizip linked reads the ZIP64 extra field itself (a build
// that compares with 0xFFFFFFFF, not (unsigned long)-1, as minizip does where
// long has 32 bits, and later versions everywhere). Found out once, by
// reading a small archive made for the purpose from memory.
bool MinizipReadsZip64();

// The end record of an archive (end of central directory), as found by
// FindEndRecord.
struct EndRecord {
  std::uint64_t offset = 0;  // of its signature in the file
  bool empty = false;        // it announces no entries and an empty directory
};
inline constexpr std::size_t kEndRecordSize = 22;  // without the comment

// Looks for the end record of the archive `path` the way the format places
// it: the last signature in the file whose comment length reaches exactly
// to the end of the file, the comment at most 65535 bytes. minizip looks
// only in the last 65535 bytes, out of which a comment of more than 65513
// bytes pushes the record, and never at the very start of the file, where
// an archive of no entries has it. Nothing when there is none or the file
// cannot be read.
std::optional<EndRecord> FindEndRecord(const std::wstring& path);

// The archive file as minizip reads it. minizip on 64-bit Linux misreads the
// ZIP64 local header offset and takes 0xFFFFFFFF for it; while `remap` is
// set, every position from 0xFFFFFFFF on is moved by `shift`, which leads
// minizip to the local header and data of an entry whose true offset is
// known. Used by one thread.
class ArchiveFile {
 public:
  ArchiveFile() = default;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // minizip's file functions over this object. The name they open is a
  // `const std::wstring*`, the archive's native path.
  zlib_filefunc64_def Functions();

  // Points the remapping at an entry whose local header is at `offset`
  // (given by the ZIP64 extra field); EndRemap ends it.
  void RemapTo(std::uint64_t offset);
  void EndRemap() { remap_ = false; }

  // Reads up to `size` bytes where minizip's reading stands, and moves on.
  // The count read, 0 at the end of the file, -1 on an error. minizip reads
  // headers a byte or two at a time (and a hostile extra field length makes
  // it read tens of thousands of them), so reads shorter than the window
  // below are served from a window of the file read ahead.
  std::int64_t ReadAt(void* buffer, std::size_t size);
  // Reads up to `size` bytes at `offset` in the file, leaving minizip's
  // reading where it stands. The count read, -1 on an error.
  std::int64_t ReadFrom(std::uint64_t offset, void* buffer, std::size_t size);

  // Where the last seek of minizip led in the file (after any remapping);
  // nothing when there was none since ForgetLastSeek. Opening an entry
  // seeks to its local header and reads on from there, so right after
  // unzOpenCurrentFile this is the header's true offset; so it is when the
  // opening fails for the entry's method, which is checked after the seek.
  std::optional<std::uint64_t> lastSeek() const { return lastSeek_; }
  void ForgetLastSeek() { lastSeek_.reset(); }
  // The true offset in the file of `position` as minizip counts it.
  std::uint64_t TrueOffset(std::uint64_t position) const {
    return remap_ && position >= kZip64Marker ? position + shift_ : position;
  }
  // The size of the file; nothing when it cannot be found out.
  std::optional<std::uint64_t> FileSize() const;

  // Makes the file end at `size` for every read and seek (the archive's
  // comment hidden behind its end record, so that minizip finds the
  // record); before the file is opened.
  void EndAt(std::uint64_t size) { end_ = size; }

  // The errno of the last failed open or read of the file, 0 when none
  // failed: it tells an unreadable archive from a damaged one.
  int error() const { return error_; }
  void ClearError() { error_ = 0; }

 private:
  template <typename Stream>
  friend zlib_filefunc64_def FileFunctionsOf(voidpf opaque);

  static voidpf Open(voidpf opaque, const void* name, int mode);
  static uLong Read(voidpf opaque, voidpf stream, void* buffer, uLong size);
  static uLong Write(voidpf opaque, voidpf stream, const void* buffer, uLong size);
  static ZPOS64_T Tell(voidpf opaque, voidpf stream);
  static long Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
  static int Close(voidpf opaque, voidpf stream);
  static int Error(voidpf opaque, voidpf stream);

  static constexpr std::size_t kWindowSize = 4096;

  // Reads the window at `offset`; false on an error.
  bool FillWindow(std::uint64_t offset);
  // Reads from the file at `offset` until `size` bytes or the end of the
  // file; the count read, -1 on an error.
  std::int64_t ReadFile(std::uint64_t offset, char* buffer, std::size_t size);

  UniqueFd fd_;
  std::vector<char> window_;
  std::uint64_t windowStart_ = 0;
  bool windowAtEnd_ = false;    // the file ends where the window ends
  std::uint64_t position_ = 0;  // where the next read starts in the file
  std::uint64_t applied_ = 0;   // the shift of the last seek
  std::optional<std::uint64_t> lastSeek_;
  int error_ = 0;
  bool remap_ = false;
  std::uint64_t shift_ = 0;
  std::optional<std::uint64_t> end_;  // see EndAt
};

}  // namespace portavo::zip_internal
