// The backups an import leaves in INSTALL/backup: listing them and removing
// the older ones (portavoctl backups).
//
// A backup is a plain file named VelastoreBackup_YYYYMMDDhhmmss.zip, or
// VelastoreBackup_YYYYMMDDhhmmss_N.zip when the name of that second was
// taken; nothing else in the folder is ever counted or removed.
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
  std::string stamp;           // YYYYMMDDhhmmss
  std::uint64_t sequence = 0;  // N of the _N suffix, 0 without one
  std::uintmax_t size = 0;
};

// Whether `name` is a backup's file name; fills stamp and sequence when so.
bool ParseBackupName(const std::string& name, BackupFile& backup);

// The backups in `folder`, newest first (by stamp, then by sequence). A
// missing folder has none. False with `error` when the folder cannot be read.
bool FindBackups(const std::filesystem::path& folder, std::vector<BackupFile>& backups,
                 std::string& error);

// The newest backup in `folder`; nothing when there is none or the folder
// cannot be read.
std::optional<BackupFile> NewestBackup(const std::filesystem::path& folder);

// The backup `portavoctl restore` takes: `given` when it names a file (a
// bare name is looked for in INSTALL/backup first), else the newest backup
// in INSTALL/backup when `given` is empty. Nothing, with `error` saying why,
// when there is no such file or no backup.
std::optional<std::filesystem::path> ChooseBackup(const std::filesystem::path& installDir,
                                                  const std::string& given, std::string& error);

// portavoctl backups: lists INSTALL/backup newest first (time, size, name)
// on `out` and, with `keep`, removes all but the `keep` newest, naming each
// one removed. Returns the exit code: 0, or 1 with the reason on `err` when
// the installation folder is missing, the folder cannot be read or a backup
// cannot be removed (the others are still tried).
int RunBackups(const std::filesystem::path& installDir, std::optional<int> keep, std::ostream& out,
               std::ostream& err);

}  // namespace portavo
