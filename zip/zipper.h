// CZipper: writes a new ZIP archive file by file.
//
// Every entry is deflated by the deflate of the build (zip/deflate_codec.h:
// ISA-L, at level 1 or 3 by what the entry holds, or zlib at its default
// level 6; see ChooseEffort in zipper.cpp) and named with "\" as the
// folder separator, as the Windows program names them; the name is stored as
// single-byte text (each character up to U+00FF as the byte of that value).
// The entry records the file's last-write time as local time and its Windows
// attributes (0x20 archive, 0x01 read-only when the owner cannot write or,
// on Windows, the file is read-only), so
// the archive reads like one made on Windows. On POSIX a caller may add the
// file's mode and owner (AddFileUnder; see zip/unix_attributes.h): that
// entry then says it was made on Unix, as Info-ZIP's zip says. Entries of
// 4 GiB or more get ZIP64 records; smaller ones stay plain ZIP entries every
// tool reads.
//
// With a passphrase (SetPassphrase), every entry added from then on is
// encrypted with AES-256 as WinZip does it, AE-2 (zip/winzip_aes.h): method
// 99, field 0x9901 in both headers, general purpose bit 0, version needed
// 5.1, CRC 0, a random salt of its own; its data are deflated, then
// encrypted, on the way to the archive, and a ZIP64 entry stays one.
// Without a passphrase, entries are written as they always were. The
// passphrase and the keys derived for an entry are wiped when no longer
// needed, and never appear in a failure record.
//
// While an entry is added, the SHA-256 of its data (the file as read) is
// computed (lastEntrySha256), so that a caller can record it without
// reading the file again.
//
// Every failing Open, AddFile, AddFileUnder and Close records why it failed
// (lastFailure; see zip/zip_failure.h): kind unreadable with the errno and the
// source path when a source file could not be opened or read, kind no space
// or write failed with the errno and the archive path when the archive could
// not be created or written, kind cancelled when the progress function
// (SetProgress) asked to stop. A successful call clears the record.
//
// One object is used by one thread. Destruction closes the archive, which
// leaves a valid archive holding the entries added so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto/crypto.h"
#include "zip/unix_attributes.h"
#include "zip/zip_failure.h"
#include "zip/zip_progress.h"

namespace portavo {

namespace zip_internal {
struct ArchiveEntry;
class EntryDeflation;
enum class DeflationOutcome;
}  // namespace zip_internal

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
  // entry is made; the source is opened without waiting, so a FIFO without a
  // writer, a socket or a device is refused at once (a link to a regular file
  // is followed). True when the whole file went into a complete entry; on a
  // failure after the entry was begun, the archive keeps a closed (possibly
  // short) entry and stays readable, and the result is false.
  //
  // `unixAttributes`: the mode (permission bits) and owner to record for the
  // file, as the caller read them. Recorded only where files have them
  // (POSIX); on Windows the entry is written as without them, so that an
  // archive of the Windows program stays what it was.
  bool AddFileUnder(std::wstring_view sourcePath, std::optional<std::wstring_view> archiveFolder,
                    const std::optional<ZipUnixAttributes>& unixAttributes = std::nullopt);

  // Writes the central directory and closes the file. True when that worked
  // or nothing was open. The root folder is emptied either way.
  bool Close();

  // While AddFile or AddFileUnder copies a source file, `progress` is called
  // after each chunk read and deflated, with the source bytes it held (see
  // zip/zip_progress.h); an empty source makes no call. When it returns
  // false the add stops at once and fails with kind cancelled, leaving a
  // closed, short entry that no extraction accepts (its deflate stream never
  // ends), as any add that fails midway does; the archive can still be
  // closed. Empty (the default): no reporting. The function stays set across
  // Close and Open until it is replaced.
  void SetProgress(Progress progress) { progress_ = std::move(progress); }

  // The passphrase that encrypts every entry added from now on: its bytes
  // as given (UTF-8, as 7-Zip takes a passphrase for AES). Empty: entries
  // are written plain again. Kept, across Close and Open, until replaced
  // (the old one is wiped) or the object ends.
  void SetPassphrase(std::string_view passphrase);

  // The SHA-256 of the data of the entry the last AddFile or AddFileUnder
  // added; nothing when it failed.
  const std::optional<crypto::Sha256::Digest>& lastEntrySha256() const { return lastSha256_; }

  bool IsOpen() const;
  const std::wstring& rootFolder() const { return rootFolder_; }

  // Why the last Open, AddFile, AddFileUnder or Close failed; kind none after
  // a success.
  const ZipFailure& lastFailure() const { return failure_; }

 protected:
  // Entries from this many bytes on are written with ZIP64 records. Tests
  // lower it to see ZIP64 records without writing 4 GiB.
  void SetZip64Threshold(std::uint64_t bytes) { zip64Threshold_ = bytes; }

 private:
  // The file functions, which keep the errno of a failed write, and the
  // archive writer over them.
  struct Output;
  // The deflater and the read buffer, made once for all entries.
  struct Deflation;

  bool AddEntry(std::wstring_view sourcePath, const std::wstring& entryName,
                const std::optional<ZipUnixAttributes>& unixAttributes);
  // The entry's header fields but its level's flags: name, time, attributes
  // (the owner's field and the mode where asked), the method, ZIP64.
  void DescribeEntry(const std::wstring& entryName, std::wstring_view source,
                     std::uint32_t attributes, std::uint64_t size,
                     const std::optional<ZipUnixAttributes>& unixAttributes,
                     zip_internal::ArchiveEntry& entry) const;
  // Records the failure an entry's deflation ended in; true when it wrote
  // the entry's data.
  bool TakeOutcome(zip_internal::DeflationOutcome outcome, int readError,
                   const std::wstring& entryName, std::wstring_view source);
  // Ends the entry begun (the checksums, an encrypted entry's code, its
  // sizes and CRC), also after a failure (`ok` false), so that the archive
  // stays readable; true when the entry is whole.
  bool FinishEntry(zip_internal::EntryDeflation& deflation, bool ok, const std::wstring& entryName);
  // Derives the entry's keys under a new salt and writes the salt and the
  // verifier; records a failure.
  bool BeginEncryptedEntry(std::wstring_view entryName,
                           const std::function<bool(const unsigned char*, std::size_t)>& write);
  // Records a failure; always false.
  bool Fail(ZipFailure::Kind kind, int error, std::wstring_view entry, std::wstring_view path);
  // Records a failure to write the archive, by the errno of the write.
  bool FailWrite(std::wstring_view entry);

  // The archive's file and the writer of its ZIP structure.
  std::unique_ptr<Output> output_;
  std::unique_ptr<Deflation> deflation_;
  std::wstring archivePath_;  // full path of the open archive
  std::wstring rootFolder_;
  std::uint64_t zip64Threshold_;
  Progress progress_;
  ZipFailure failure_;
  crypto::SecretBytes passphrase_;
  std::optional<crypto::Sha256::Digest> lastSha256_;
};

}  // namespace portavo
