// The backups an import leaves in INSTALL/backup: listing them and removing
// the older ones (portavoctl backups), choosing the one a restore takes.
//
// A backup is named VelastoreBackup_YYYYMMDDhhmmss.zip, or
// VelastoreBackup_YYYYMMDDhhmmss_N.zip when the name of that second was
// taken; but the name proves nothing. A file is a backup of this
// installation only when the engine's record of written backups names it and
// the file is the one recorded (engine/backup_record.h), and backups are
// ordered by the record's sequence, the order they were written in. Files
// with a backup's name that are not proven are named as left alone, never
// counted, removed or chosen; nothing else in the folder is touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace portavo {

struct BackupFile {
  std::filesystem::path path;
  std::string stamp;           // YYYYMMDDhhmmss, from the name
  std::uint64_t sequence = 0;  // N of the _N suffix, 0 without one
  std::uintmax_t size = 0;
  std::uint64_t recorded = 0;  // the record's sequence: greater is written later
  std::string written;         // when written, UTC (YYYY-MM-DDThh:mm:ssZ)
  bool encrypted = false;      // with the passphrase of the import that wrote it
};

// A file named like a backup that is not a proven one, and why.
struct LeftAloneFile {
  std::string name;
  std::string reason;
};

struct BackupFolder {
  std::vector<BackupFile> backups;       // newest first
  std::vector<LeftAloneFile> leftAlone;  // by name
};

// A size as the backups and a dry run show it: bytes below 1000, else one
// decimal of kB, MB, GB or TB.
std::string SizeText(std::uintmax_t bytes);

// Whether `name` is a backup's file name; fills stamp and sequence when so.
bool ParseBackupName(const std::string& name, BackupFile& backup);

// The proven backups in `folder`, newest first (by the record's sequence),
// and the files named like backups that are not. A missing folder has none.
// False with `error` when the folder or its record cannot be read.
bool FindBackups(const std::filesystem::path& folder, BackupFolder& found, std::string& error);

// The newest proven backup in `folder`; nothing when there is none or the
// folder cannot be read.
std::optional<BackupFile> NewestBackup(const std::filesystem::path& folder);

// The backup `portavoctl restore` takes: `given` when it names a file (a
// bare name is looked for in INSTALL/backup first: any file may be restored
// by name), else the newest proven backup in INSTALL/backup when `given` is
// empty. Nothing, with `error` saying why, when there is no such file or no
// proven backup.
std::optional<std::filesystem::path> ChooseBackup(const std::filesystem::path& installDir,
                                                  const std::string& given, std::string& error);

// portavoctl backups: lists the proven backups of INSTALL/backup newest
// first (time written, size, name, and "(encrypted)" for an encrypted one)
// on `out`, then names each file left
// alone, and, with `keep`, removes all but the `keep` newest proven backups,
// naming each one removed. Returns the exit code: 0, or 1 with the reason on
// `err` when the installation folder is missing, the folder or its record
// cannot be read or a backup cannot be removed (the others are still
// tried).
int RunBackups(const std::filesystem::path& installDir, std::optional<int> keep, std::ostream& out,
               std::ostream& err);

}  // namespace portavo
