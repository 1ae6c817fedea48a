// The record of the backups an installation's imports wrote: the file
// "backups.record" in the backup folder, one line a backup, kept by the
// engine. It is what makes a file a backup: names can be given by anyone
// and local-time names go backwards with the clock, so the order of the
// backups and the question which files are backups at all are answered here.
//
// A line holds, separated by tabs: a sequence number one greater than any
// before it (never taken from a clock), the time written (UTC,
// "YYYY-MM-DDThh:mm:ssZ"), the file's size, the "archive" and "timestamp"
// attributes of the backup's own manifest, and the bare file name; then
// "encrypted" for a backup encrypted with the passphrase of the import that
// wrote it (a line without it is one of a backup in the clear). A line
// is added only once the backup has its final name; the record is rewritten
// whole under a temporary name and renamed into place, its folder flushed.
// A line that cannot be read (a torn last line, a name with a separator or
// "..") is passed over. A file is a backup only when a line names it, it is
// a plain file of the recorded size, and its manifest carries the recorded
// attributes (ProveBackup); of an encrypted backup, whose manifest opens
// only with the passphrase, that its manifest is there and encrypted.
//
// Only the engine writes the record. Removing a backup by hand (or by
// portavoctl backups --keep) leaves its line; a line whose file is gone
// names no backup. Writers take turns: every backup is written by a
// transfer that holds the installation's lock. Were two to write at the
// same moment, a line could be lost, which leaves that backup unproven,
// never another file proven.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/file_system.h"

namespace portavo {

namespace backup_record {

// The record's name in the backup folder.
inline constexpr char kFileName[] = "backups.record";
// A record larger than this is not read (a line is about 150 bytes).
inline constexpr std::uint64_t kMaxSize = 64u << 20;

}  // namespace backup_record

struct BackupRecordEntry {
  std::uint64_t sequence = 0;
  std::string written;  // UTC, YYYY-MM-DDThh:mm:ssZ
  std::uint64_t size = 0;
  std::string archive;    // the manifest's "archive"
  std::string timestamp;  // the manifest's "timestamp"
  std::string name;       // the file's bare name in the backup folder
  bool encrypted = false;
};

// The name of an import's backup, before the local time the import began:
// the product part of the server's display name and "Backup"
// ("VelastoreBackup"). The file is BASE_YYYYMMDDhhmmss.zip, or
// BASE_YYYYMMDDhhmmss_N.zip when that name was taken.
std::wstring BackupNameBase();
// The part of the name after the base, for FormatLocalTime.
inline constexpr wchar_t kBackupStampPattern[] = L"_%Y%m%d%H%M%S.zip";

// Whether `name` is named as a backup is (which proves nothing: see above);
// when so, `stamp` gets its YYYYMMDDhhmmss and `sequence` the N of its _N
// (0 without one, at most 9 digits).
bool ParseBackupName(std::string_view name, std::string& stamp, std::uint64_t& sequence);

// `unixSeconds` as YYYY-MM-DDThh:mm:ssZ.
std::string UtcTimeText(std::int64_t unixSeconds);

// Whether `name` may be a recorded backup's name: a bare file name (no "/",
// "\", tab, control character, nor "." or "..") that is `archive` followed
// by ".zip" or by "_N.zip".
bool IsRecordableName(std::string_view name, std::string_view archive);

// The readable lines of the record in `folder`, in the record's order; none
// when there is no record. 0, or the errno of a record that exists but
// cannot be read (EFBIG when it is larger than backup_record::kMaxSize).
int ReadBackupRecord(FileSystem& files, const std::string& folder,
                     std::vector<BackupRecordEntry>& entries);

// For each name, the line with the greatest sequence (a name written again
// after its first file was removed), newest first.
std::vector<BackupRecordEntry> LatestByName(std::vector<BackupRecordEntry> entries);

// Adds `entry` to the record in `folder`, its sequence set to one more than
// the greatest in the record, and makes it durable. 0, or the errno of the
// failure: the record is then as it was. EINVAL when the entry's name is
// not one IsRecordableName accepts.
int AppendBackupRecord(FileSystem& files, const std::string& folder, BackupRecordEntry& entry);

// Records the backup just put in place at the native `path`, written at
// `unixSeconds`: its size and manifest are read back from the file (the
// manifest unpacked in a folder of its own made in `scratchParent`) and its
// line appended. False, with `error` saying why, when the backup cannot be
// read back or the record cannot be written; the file is left as it is.
// An encrypted backup is read with `passphrase`, and recorded as encrypted.
bool RecordWrittenBackup(FileSystem& files, const std::string& path, std::int64_t unixSeconds,
                         const std::string& scratchParent, std::wstring& error,
                         std::string_view passphrase = {});

// Removes the backup at the native `path`, then its lines from the record
// in its folder (the record itself when no line is left). 0, or the errno
// of the first step that failed; a line left behind names a file that is
// gone, which is no backup.
int WithdrawBackup(FileSystem& files, const std::string& path);

// The manifest attributes of the archive at the native `path`: its
// content.xml is unpacked into `scratchFolder` (an existing folder) and
// removed again. False, with `error` saying why, when the archive or its
// manifest cannot be read or the manifest has no root <Velastore> with a
// non-empty "archive". An encrypted manifest is read with `passphrase`.
bool ReadArchiveManifest(FileSystem& files, const std::string& path,
                         const std::string& scratchFolder, std::string& archive,
                         std::string& timestamp, std::wstring& error,
                         std::string_view passphrase = {});

enum class BackupProof {
  kProven,
  kNotPlainFile,     // a link, a folder, or gone
  kSizeDiffers,      // not the file that was recorded
  kNoManifest,       // its manifest cannot be read
  kManifestDiffers,  // its manifest is another archive's
};

// Whether the file `entry` names in `folder` is that backup. `scratchFolder`
// as for ReadArchiveManifest.
BackupProof ProveBackup(FileSystem& files, const std::string& folder,
                        const BackupRecordEntry& entry, const std::string& scratchFolder);

// Why a file is not the recorded backup, for a message ("" for kProven).
const char* BackupProofText(BackupProof proof);

}  // namespace portavo
