// What each system gives the zip layer: its own backend, zip_files_posix.cpp
// or zip_files_win32.cpp. Everything above it (CZipper, CUnzipper, the
// folder and time helpers of zip/zip_files.h) is written once.
//
// Paths are native wide text: "/" on POSIX; "\" or "/" on Windows, where
// they go to the wide-character API. Errors are errno values on both
// systems (a failed Win32 call is translated). Thread-safe; no shared state.
#pragma once

#include <minizip/ioapi.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/system_status.h"
#include "util/unique_fd.h"

namespace portavo {

class FileReplacement;
struct FileReplacementOptions;

namespace zip_internal {

// The length of the root at the start of `path`: 1 for "/" on POSIX; on
// Windows 1 for "\" (or "/"), 2 for a drive "C:", 3 for "C:\", the whole
// "\\server\share\" of a UNC path. 0 for a relative path.
std::size_t RootLength(std::wstring_view path);

// --- Folders (EnsureFolder)

enum class PathKind { kMissing, kFolder, kOther };
// What has the name `path` (a link is followed); kMissing also when it
// cannot be looked at.
PathKind KindOf(const std::wstring& path);
// Creates the folder `path` (mode 0700 where folders have modes): 0, or the
// errno (EEXIST when the name is taken).
int MakeFolder(const std::wstring& path);

// --- File times (zip/zip_files.h)

// The last-write time of `path` (a link is followed); nothing when it cannot
// be read.
std::optional<std::time_t> LastWriteTime(const std::wstring& path);
// `seconds` as local calendar time into `local`; false, with `local` as it
// was, when it cannot be converted.
bool ToLocalTime(std::time_t seconds, std::tm& local);
// Sets the times of `path` (a link itself, not followed) as ApplyTimeToFile
// does; false when they cannot be set.
bool ApplyTimeToPath(const std::wstring& path, std::time_t seconds);

// --- The source files of an archive (CZipper)

struct SourceFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  // The Windows attributes the archive records: 0x20 (archive), with 0x01
  // when the file is read-only (POSIX: the owner cannot write it).
  std::uint32_t attributes = 0;
};

// Opens the regular file `path` for reading without waiting: a FIFO, a
// pipe, a socket or a device never blocks the open or a read (a link to a
// regular file is followed). 0, or the errno: EISDIR for a folder, ENXIO for
// a socket, EINVAL for anything else that opens but is no regular file.
int OpenSourceFile(const std::wstring& path, SourceFile& file);

// Whether this system's files have a Unix mode and owner for an archive to
// record: POSIX's do; Windows has neither.
bool HasUnixAttributes();

// Reads up to `size` bytes from the descriptor: the count, 0 at the end, -1
// with errno set.
std::int64_t ReadSome(int fd, void* buffer, std::size_t size);

// --- The archive written (CZipper)

// minizip's own file functions of the system for writing an archive: stdio
// on POSIX, the Win32 API on Windows. They take a name as SystemFileName
// gives it, and leave the reason of a failure where SystemError finds it.
void FillSystemFileFunctions(zlib_filefunc64_def& functions);
// Starts the disk's writing of what was written so far to `stream` (a
// stream of FillSystemFileFunctions' open) and returns at once, where the
// system offers that; a hint, whose failure is of no matter.
void StartWriteBack(void* stream);

// minizip's file functions over the static members Open, Read, Write, Tell,
// Seek, Close and Error of `Stream`, which get `opaque` as first argument.
template <typename Stream>
zlib_filefunc64_def FileFunctionsOf(voidpf opaque) {
  zlib_filefunc64_def functions{};
  functions.zopen64_file = &Stream::Open;
  functions.zread_file = &Stream::Read;
  functions.zwrite_file = &Stream::Write;
  functions.ztell64_file = &Stream::Tell;
  functions.zseek64_file = &Stream::Seek;
  functions.zclose_file = &Stream::Close;
  functions.zerror_file = &Stream::Error;
  functions.opaque = opaque;
  return functions;
}

// A path in the form the functions of FillSystemFileFunctions open: UTF-8 on
// POSIX, UTF-16 on Windows.
class SystemFileName {
 public:
  explicit SystemFileName(std::wstring_view path);
  // The name to hand to minizip; lives as long as this object.
  const void* get() const;

 private:
  std::string narrow_;
  std::wstring wide_;
};

// The reason the system left for the last failed call of those functions
// (errno, or on Windows the thread's last error as an errno value); 0 when
// it left none. ClearSystemError clears it before a call.
void ClearSystemError();
int SystemError();

// --- The archive read (CUnzipper)

// Opens the file `path` for reading: the descriptor, or -1 with errno set
// (EISDIR for a folder).
int OpenArchiveFile(const std::wstring& path);
// Reads up to `size` bytes at `offset` without using the descriptor's
// offset, until `size` bytes or the end of the file: the count, -1 with
// errno set.
std::int64_t ReadAtOffset(int fd, std::uint64_t offset, void* buffer, std::size_t size);
// The size of the open file; nothing when it cannot be found out.
std::optional<std::uint64_t> SizeOfFile(int fd);

// --- Extraction (CUnzipper)

// False for a name segment that this system would not take as a plain name
// of a file in a folder. Windows: device names (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, CONIN$, CONOUT$, with or without an extension), a trailing "." or
// space (Windows drops them, so the name would stand for another), and the
// characters it reserves (control characters, < > " | ? *). POSIX takes any
// segment.
bool IsPlainSegment(std::wstring_view segment);

// `name` with every letter that has one replaced by its simple upper-case
// form, as NTFS compares file names (its upcase table, not A-Z alone: "é"
// and "É" name one file there). Unicode's mapping on every system (the C
// library's on POSIX, the system's invariant one on Windows), so that a
// check made on Linux refuses names that would collide on Windows.
// Characters without an upper-case form of one character stay as they are.
std::wstring UpperCaseName(std::wstring_view name);

// The folder in which an entry's file goes, reached from the target folder
// one segment at a time. No link (or junction, or other reparse point) is
// ever followed below the target folder; on Windows each folder reached is
// held open, without sharing its deletion, so that it cannot be renamed or
// replaced by a link until the object goes. Used by one thread.
class TargetFolder {
 public:
  TargetFolder();
  ~TargetFolder();
  TargetFolder(const TargetFolder&) = delete;
  TargetFolder& operator=(const TargetFolder&) = delete;

  // Starts at `folder`, which exists (a link to a folder counts): 0, or the
  // errno (ENOTDIR for anything else than a folder).
  int Open(std::wstring_view folder);
  // Goes into the folder `name` of the folder reached, creating it (mode
  // 0700) when it is missing: 0, or the errno (ELOOP for a link, ENOTDIR for
  // anything else that is no folder).
  int Enter(const std::wstring& name);
  // True when `name` in the folder reached is a folder (a link is not
  // followed).
  bool HoldsFolder(const std::wstring& name) const;
  // Begins the file that is to take the place of `name` in the folder
  // reached (see platform/system/file_replacement.h).
  SystemStatus BeginFile(const std::wstring& name, FileReplacement& file,
                         const FileReplacementOptions& options) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sets the times of the open file `fd` written by an extraction to
// `seconds`: the modification time (POSIX, keeping the access time), the
// last-write and creation times (Windows). False when they cannot be set.
bool ApplyTimeToFile(int fd, std::time_t seconds);

}  // namespace zip_internal
}  // namespace portavo
