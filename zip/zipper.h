// CZipper: writes a new ZIP archive file by file.
//
// Every entry is deflated at zlib's default level and named with "\" as the
// folder separator, as the Windows program names them; the name is stored as
// single-byte text (each character up to U+00FF as the byte of that value).
// The entry records the file's last-write time as local time and its Windows
// attributes (0x20 archive, 0x01 read-only when the owner cannot write), so
// the archive reads like one made on Windows. Entries of 4 GiB or more get
// ZIP64 records; smaller ones stay plain ZIP entries every tool reads.
//
// One object is used by one thread. Destruction closes the archive, which
// leaves a valid archive holding the entries added so far.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portavo {

class CZipper {
 public:
  // With an archive path, calls Open with both arguments.
  explicit CZipper(std::optional<std::wstring_view> archivePath = std::nullopt,
                   std::optional<std::wstring_view> rootFolder = std::nullopt);
  virtual ~CZipper();

  CZipper(const CZipper&) = delete;
  CZipper& operator=(const CZipper&) = delete;

  // Closes whatever was open, then creates the archive anew, replacing a file
  // of that name. A relative archive path is taken against the current folder;
  // the full path may have at most 259 characters. The root folder, against
  // which relative source paths are resolved: a non-empty text, with "/"
  // appended unless it ends in "/" or "\"; none: the folder of the archive;
  // an empty text: no root. False when no archive could be created.
  bool Open(std::optional<std::wstring_view> archivePath,
            std::optional<std::wstring_view> rootFolder = std::nullopt);

  // Stores the file at the top level of the archive under its bare name.
  bool AddFile(std::wstring_view sourcePath);
  // Stores the file below `archiveFolder` (native "/" or archive "\"
  // separators, stored with "\"); none or empty: at the top level. Fails for
  // a folder containing ":".
  //
  // Both: a relative source path is taken against the root folder. A missing
  // or unreadable source, or one that is not a regular file, fails before any
  // entry is made. True when the whole file went into a complete entry; on a
  // failure after the entry was begun, the archive keeps a closed (possibly
  // short) entry and stays readable, and the result is false.
  bool AddFileUnder(std::wstring_view sourcePath, std::optional<std::wstring_view> archiveFolder);

  // Writes the central directory and closes the file. True when that worked
  // or nothing was open. The root folder is emptied either way.
  bool Close();

  bool IsOpen() const { return handle_ != nullptr; }
  const std::wstring& rootFolder() const { return rootFolder_; }

 protected:
  // Entries from this many bytes on are written with ZIP64 records. Tests
  // lower it to see ZIP64 records without writing 4 GiB.
  void SetZip64Threshold(std::uint64_t bytes) { zip64Threshold_ = bytes; }

 private:
  bool AddEntry(std::wstring_view sourcePath, const std::wstring& entryName);

  void* handle_ = nullptr;  // minizip zipFile
  std::wstring rootFolder_;
  std::uint64_t zip64Threshold_;
};

}  // namespace portavo
