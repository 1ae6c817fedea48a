// CUnzipper: opens a ZIP archive and extracts its entries into a folder.
//
// Archives come from elsewhere and are treated as hostile. An entry is
// refused, and the extraction fails at it, when its name is rooted, holds a
// ":", a "." or ".." segment, an empty segment, both "/" and "\" as
// separators, or more than 259 bytes, or when its target path would be longer
// than 259 characters; so is an entry encrypted otherwise than with AES
// (traditional PKWARE encryption, for one), one compressed by another method
// than stored or deflated, and a folder entry that carries data (a folder
// and a file at once). Entries encrypted with AES as WinZip does it (AE-1
// and AE-2, AES-128, -192 and -256, the data stored or deflated; see
// zip/winzip_aes.h) are read with the passphrase given (SetPassphrase). On
// Windows a name is also refused when Windows
// would read it as a device (CON, NUL, AUX, PRN, COM1-9, LPT1-9, with or
// without an extension) or as another name (a trailing "." or space), or
// when it holds a character Windows reserves. Nothing is ever written outside
// the target folder: no symbolic link (on Windows no junction or other
// reparse point either) is followed below it (a link where a folder is
// expected is refused). A file entry is written to a temporary file beside its target and
// put in place only when all of its data arrived and passed the CRC check, so
// a damaged entry leaves no file behind and an existing file of that name
// untouched. Extracted files are created with mode 0600, folders with 0700,
// and get the entry's modification time (on Windows as last-write and
// creation time).
//
// Entries of 4 GiB or more and archives past 4 GiB are read in full. The
// system's minizip (Debian's 1.1) misreads the ZIP64 extra field on 64-bit
// Linux, so the sizes and the local header offset are taken from it here and
// minizip reads the archive through file functions of ours that lead it to
// the right place (see zip/unzip_support.h). Whatever goes wrong, an entry
// whose data do not come out at the announced size with the right CRC is
// refused, never extracted wrongly.
//
// Entries whose byte ranges in the file overlap are refused as well, before
// anything is extracted (see CheckEntries): they are how a small archive
// unpacks into gigabytes, many entries inflating the same data. So at most
// the announced sizes are written (see AnnouncedSize), and a caller can check
// free space before unpacking.
//
// So are two entries of one name, also before anything is extracted: names
// are compared with "/" as "\", without a trailing separator, and without
// regard to case, every letter folded as Windows folds file names (not A-Z
// alone), so that what one reader takes for the entry of a name is what
// the extraction writes there, on every system.
//
// An encrypted entry is opened by its password verifier: without a
// passphrase it fails with kind no passphrase, with a passphrase whose
// verifier differs with kind wrong passphrase. Its authentication code is
// checked over all of its data before its file is put in place, and for
// AE-1 its CRC as well. A code that does not match after a verifier that
// did is damage or tampering (a wrong passphrase passes the 2-byte verifier
// once in 65536 times, and then fails here): kind damaged, the entry named,
// no file left. The passphrase and the keys derived for an entry are wiped
// when no longer needed and never appear in a failure record.
//
// While a file entry is extracted or verified, the SHA-256 of its
// uncompressed data is computed (lastEntrySha256), encrypted or not.
//
// Every failing Open, CheckEntries, ExtractAll and ExtractCurrent records why
// it failed (lastFailure; see zip/zip_failure.h), and a successful one clears
// the record. The caller can follow an extraction and stop it (SetProgress).
//
// One object is used by one thread. Destruction closes the archive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto/crypto.h"
#include "zip/unix_attributes.h"
#include "zip/winzip_aes.h"
#include "zip/zip_failure.h"
#include "zip/zip_progress.h"

namespace portavo {

class FileReplacement;

namespace zip_internal {
class ArchiveFile;
class AesEntryCipher;

// Where the stored data of an entry lie, read straight from the file (each
// byte once, into the chunk they are inflated from), and the cipher of
// encrypted data: the data past salt and verifier, without the code.
struct StoredData {
  AesEntryCipher* cipher = nullptr;  // none: plain data
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
}  // namespace zip_internal

// The description of the current entry, from the central directory.
struct ZipEntryInfo {
  // The stored name decoded (UTF-8 when the entry says so, else code page
  // 437, the OEM code page of the Windows program), every "/" replaced by "\".
  std::wstring name;
  std::string comment;  // at most 255 bytes
  std::uint32_t versionMadeBy = 0;
  std::uint32_t versionNeeded = 0;
  std::uint32_t flags = 0;
  std::uint32_t compressionMethod = 0;  // 0 stored, 8 deflated, 99 AES (see aes)
  std::uint32_t dosDateTime = 0;        // local time, date in the high 16 bits
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;  // ZIP64 sizes are read in full
  std::uint64_t uncompressedSize = 0;
  std::uint32_t internalAttributes = 0;
  std::uint32_t externalAttributes = 0;  // Windows attributes in the low bits
  bool isFolder = false;                 // external attribute 0x10
  // What the entry says of the file on Unix (see zip/unix_attributes.h), as
  // it says it, checked for form alone: the mode (type and permission bits,
  // as st_mode has them) of an entry made on Unix, and the owner and group
  // of its field 0x7875; nothing where it records none or a malformed one.
  // Extraction never applies them.
  std::optional<std::uint32_t> unixMode;
  std::optional<ZipUnixOwner> unixOwner;
  // The offset of the entry's local header when the directory defers it to
  // the ZIP64 extra field (an entry past the first 4 GiB); else nothing.
  std::optional<std::uint64_t> zip64HeaderOffset;
  // True when the stored name mixes "/" and "\" (lost by the replacement).
  bool mixedSeparators = false;
  // Of an entry of method 99: its field 0x9901 (AES, and the method of the
  // data inside) when the directory record has one of the right size and
  // vendor; nothing else (such an entry is damaged).
  std::optional<ZipAesField> aes;

  // True for an entry encrypted with AES.
  bool encrypted() const { return compressionMethod == 99; }
};

class CUnzipper {
 public:
  // With an archive path, calls Open.
  explicit CUnzipper(std::optional<std::wstring_view> archivePath = std::nullopt);
  virtual ~CUnzipper();

  CUnzipper(const CUnzipper&) = delete;
  CUnzipper& operator=(const CUnzipper&) = delete;

  // Closes whatever was open, then opens the archive. False for a missing or
  // empty path, a full path longer than 259 characters, or a file that is not
  // a readable ZIP archive: kind unreadable for a file that cannot be opened
  // or read (ENOENT for an empty path, ENAMETOOLONG for one too long), else
  // damaged; `path` is the archive. An archive of no entries (nothing but
  // an end record) opens, and so does one with a comment up to the format's
  // limit of 65535 bytes.
  bool Open(std::optional<std::wstring_view> archivePath);

  // Checks the whole directory without extracting anything. True for an
  // archive of no entries, and when every entry's directory record and local header can
  // be read, no entry is encrypted otherwise than with AES (AE-1 or AE-2,
  // with field 0x9901 in both headers, kind damaged where it is missing,
  // malformed or differs) or compressed by another method than stored or
  // deflated (kind unsupported), the data of every entry lie within
  // the file, no two entries have one name (kind duplicate name, the later
  // one named; see above), and no two entries' byte ranges (local header
  // through the end of the compressed data) overlap; else false with kind
  // damaged (unreadable when reading the file itself failed) and the entry
  // named (of two overlapping entries, the later one in the directory),
  // `path` the archive.
  // CRCs and the data themselves are checked only by the extraction, and
  // so is the passphrase. Keeps the current entry.
  bool CheckEntries();

  // The passphrase that opens encrypted entries: its bytes as given
  // (UTF-8, as 7-Zip takes a passphrase for AES). Empty: none. Kept, across
  // Close and Open, until replaced (the old one is wiped) or the object
  // ends.
  void SetPassphrase(std::string_view passphrase);

  // True when some entry is encrypted with AES; nothing when nothing is open or the
  // directory cannot be read. Keeps the current entry; records no failure.
  std::optional<bool> HasEncryptedEntries();

  // Whether the passphrase opens the current entry, by its password
  // verifier alone (the data are not read): true for an entry that is not
  // encrypted or whose verifier matches; else false with kind no
  // passphrase, wrong passphrase, damaged (a malformed entry) or unreadable.
  bool CheckPassphrase();

  // The SHA-256 of the uncompressed data of the file entry the last
  // ExtractCurrent (also within ExtractAll) or VerifyCurrentEntry read
  // whole and checked; nothing when it failed or was a folder.
  const std::optional<crypto::Sha256::Digest>& lastEntrySha256() const { return lastSha256_; }

  // The sum of the uncompressed sizes that the directory announces, which
  // bounds what ExtractAll writes; for checking free space before unpacking.
  // 0 for an archive of no entries. Nothing when nothing is open, the
  // directory cannot be read, or the sum does not fit in 64 bits. Keeps the
  // current entry; records no failure.
  std::optional<std::uint64_t> AnnouncedSize();

  // Checks the entries (CheckEntries), then extracts every entry, in archive
  // order, below `targetFolder` (native path, created when missing), keeping
  // the folder structure of the names. False when nothing is open, the check
  // fails or an entry is encrypted and no passphrase is set (kind no
  // passphrase; nothing is extracted then, and the target folder is not
  // created),
  // or an entry fails; the entries already extracted then stay, later ones are
  // not extracted.
  // `extracted`, when given, hears of each entry once it is in place, with
  // its description (lastEntrySha256 then holds its digest).
  bool ExtractAll(std::optional<std::wstring_view> targetFolder,
                  const std::function<void(const ZipEntryInfo&)>& extracted = {});

  // True when an open archive was closed without error; false when nothing
  // was open.
  bool Close();

  bool IsOpen() const { return handle_ != nullptr || empty_; }

  // Entry by entry. EntryCount is 0 when nothing is open, the archive has no
  // entries or its directory cannot be read.
  std::uint64_t EntryCount();
  bool GoToFirstEntry();
  bool GoToNextEntry();  // false at the end
  bool GetEntryInfo(ZipEntryInfo& info);
  // Extracts the current entry below `targetFolder`, by the rules above. It
  // does not compare the entry with the others: a caller going entry by entry
  // calls CheckEntries first. An encrypted entry is opened as above.
  bool ExtractCurrent(std::wstring_view targetFolder);

  // While ExtractAll or ExtractCurrent writes a file entry, `progress` is
  // called after each chunk written, with the uncompressed bytes it held (see
  // zip/zip_progress.h); folders and empty files make no call. When it
  // returns false the entry stops at once and fails with kind cancelled: its
  // temporary file is removed, as at any other failure of an entry, even
  // when all of its data were written; an existing file of its name stays
  // untouched and later entries are not extracted. Empty (the default): no
  // reporting. The function stays set across Close and Open until it is
  // replaced.
  void SetProgress(Progress progress) { progress_ = std::move(progress); }

  // Whether the data of each file that ExtractAll or ExtractCurrent writes
  // are made durable as it is put in place, at the end of its own writing:
  // for a caller that keeps the files (the import stages them by renaming,
  // and makes their new names durable then; the names they land under are
  // not flushed). False (the default): they are scratch copies, not
  // flushed. Stays set across Close and Open.
  void SetDurable(bool durable) { durable_ = durable; }

  // Why the last Open, CheckEntries, ExtractAll or ExtractCurrent failed;
  // kind none after a success.
  const ZipFailure& lastFailure() const { return failure_; }

 protected:
  // Reads the data of the current entry and checks them as ExtractCurrent
  // does (announced size, CRC, authentication code), writing them nowhere, reporting them to the
  // progress function as if written; records the failure.
  // Tests use it to read back entries of several GiB without the disk space
  // an extraction takes.
  bool VerifyCurrentEntry();

 private:
  // Copies the data of the current entry into `out` (nowhere for null); on a
  // failure records it, with `target` as its path.
  bool CopyCurrentEntry(const ZipEntryInfo& info, FileReplacement* out, const std::wstring& target);
  // Extracts the current entry into `file` (begun at its target), gives it
  // the entry's time and puts it in place; records a failure.
  bool WriteEntryFile(const ZipEntryInfo& info, FileReplacement& file,
                      const std::wstring& targetPath);
  // The byte range [first, second) of the current entry in the file, from
  // its local header through its compressed data; records a failure.
  bool EntryRange(const ZipEntryInfo& info, std::uint64_t fileSize,
                  std::pair<std::uint64_t, std::uint64_t>& range);
  // GetEntryInfo, except that a name that is too long or flagged UTF-8 but
  // not valid UTF-8 sets `nameRefused` (with what could be read of it in
  // `info.name`) instead of failing.
  bool ReadEntryInfo(ZipEntryInfo& info, bool& nameRefused);
  // Reads every entry of the directory by the count it announces, refuses
  // what RefusedKind refuses, and hands each to `visit` with its index;
  // false (the failure recorded) at the first that cannot be read or that
  // `visit` refuses. The current entry stays.
  bool WalkDirectory(const std::function<bool(ZipEntryInfo&, std::uint64_t)>& visit);
  // The walk itself: true when every entry was visited, false when `visit`
  // stopped it, none at the first entry that cannot be read (nothing
  // recorded). The current entry stays.
  std::optional<bool> ForEachEntry(const std::function<bool(ZipEntryInfo&, std::uint64_t)>& visit);
  // Records the failure of reading the directory (at `entry`); false.
  bool DirectoryFailure(std::wstring_view entry);
  // Where the parts of an encrypted entry lie in the file.
  struct AesPlace {
    std::uint64_t header = 0;  // its local header
    std::uint64_t data = 0;    // its salt, then the verifier and the rest
  };
  // Finds the local header of the current entry, encrypted (`info`), and
  // checks it against the directory; records a failure.
  bool FindAesPlace(const ZipEntryInfo& info, std::uint64_t fileSize, AesPlace& place);
  // Derives the keys of the current entry, encrypted, into `cipher` and
  // checks its verifier; records a failure (`target` as its path).
  bool OpenAesEntry(const ZipEntryInfo& info, zip_internal::AesEntryCipher& cipher, AesPlace& place,
                    const std::wstring& target);
  // Derives the keys of the current entry, encrypted, and finds its data;
  // records a failure (`target` as its path).
  bool OpenEncryptedData(const ZipEntryInfo& info, const std::wstring& target,
                         zip_internal::StoredData& stored);
  // Opens the current entry, plain, in minizip and finds its data; records
  // a failure. The caller closes it in minizip after the copy.
  bool OpenPlainData(const ZipEntryInfo& info, const std::wstring& target,
                     zip_internal::StoredData& stored);
  // The failure of reading the archive: unreadable when reading the file
  // failed, else damaged with `path`.
  bool ReadFailure(std::wstring_view entry, std::wstring_view path);
  // Records a failure; always false.
  bool Fail(ZipFailure::Kind kind, int error, std::wstring_view entry = {},
            std::wstring_view path = {});

  // The inflater and the read buffer, kept from one entry to the next.
  struct Inflation;

  void* handle_ = nullptr;  // minizip unzFile
  bool empty_ = false;      // an archive of no entries is open, without minizip
  std::unique_ptr<zip_internal::ArchiveFile> file_;  // what minizip reads through
  std::wstring archivePath_;                         // full path of the open archive
  std::unique_ptr<Inflation> inflation_;
  Progress progress_;
  bool durable_ = false;
  ZipFailure failure_;
  crypto::SecretBytes passphrase_;
  // The first encrypted entry the last CheckEntries met; empty when none.
  std::wstring firstEncrypted_;
  std::optional<crypto::Sha256::Digest> lastSha256_;
};

}  // namespace portavo
