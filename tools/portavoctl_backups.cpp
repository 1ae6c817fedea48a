/*
 * Lists, picks and prunes the archives in a backup folder, going by their file names and not by
 * what they contain. FindBackups walks the folder, has ParseBackupName split each name into a
 * stamp and a sequence, and sorts the matches newest first. The other functions rely on that
 * order: the front element is the default choice, and pruning cuts off the tail. No list is kept
 * between calls, so the folder is read again whenever one is needed.
 */
#include "tools/portavoctl_backups.h"

#include <algorithm>
#include <ostream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "tools/portavoctl_paths.h"

namespace portavo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "VelastoreBackup_";
constexpr std::string_view kSuffix = ".zip";

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs the 14 digits that ParseBackupName checks for; on a much shorter stamp substr would throw.
std::string StampText(const std::string& stamp) {
  return fmt::format("{}-{}-{} {}:{}:{}", stamp.substr(0, 4), stamp.substr(4, 2),
                     stamp.substr(6, 2), stamp.substr(8, 2), stamp.substr(10, 2),
                     stamp.substr(12, 2));
}

// Decimal units, so 999 gives "999 B" and 1234567 gives "1.2 MB".
std::string SizeText(std::uintmax_t bytes) {
  if (bytes < 1000) {
    return fmt::format("{} B", bytes);
  }
  constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // Stops at the last unit, so 5000000000000000 bytes read "5000.0 TB".
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace

// Leaves `backup` untouched unless the whole name fits.
bool ParseBackupName(const std::string& name, BackupFile& backup) {
  std::string_view rest = name;
  if (!rest.starts_with(kPrefix) || !rest.ends_with(kSuffix)) {
    return false;
  }
  // Cannot wrap below zero: the prefix holds no dot, so it and the suffix never overlap in a name
  // that passed both tests.
  rest = rest.substr(kPrefix.size(), rest.size() - kPrefix.size() - kSuffix.size());
  const std::string_view stamp = rest.substr(0, 14);
  if (stamp.size() != 14 || !AllDigits(stamp)) {
    return false;
  }
  std::uint64_t sequence = 0;
  if (rest.size() > 14) {
    const std::string_view number = rest.substr(15);
    // A bare trailing "_" leaves an empty number and is refused. Nine digits at most keep the sum
    // below far from overflowing.
    if (rest[14] != '_' || !AllDigits(number) || number.size() > 9) {
      return false;
    }
    for (const char c : number) {
      sequence = sequence * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  backup.stamp = std::string(stamp);
  backup.sequence = sequence;
  return true;
}

bool FindBackups(const fs::path& folder, std::vector<BackupFile>& backups, std::string& error) {
  backups.clear();
  std::error_code code;
  // A missing folder means no backups, not an error. The link itself is examined, so a dangling
  // one goes on to the iterator, which reports it.
  if (!fs::exists(fs::symlink_status(folder, code))) {
    return true;
  }
  fs::directory_iterator it(folder, code);
  for (; !code && it != fs::directory_iterator(); it.increment(code)) {
    BackupFile backup;
    // Separate from `code`, so that an entry whose status cannot be read is skipped without ending
    // the walk.
    std::error_code statusCode;
    // A link is never taken for a backup: removing it would not free the
    // backup, and what it points at is not ours to remove.
    if (!ParseBackupName(it->path().filename().string(), backup) ||
        !it->is_regular_file(statusCode) || it->is_symlink(statusCode)) {
      continue;
    }
    backup.path = it->path();
    backup.size = it->file_size(statusCode);
    backups.push_back(std::move(backup));
  }
  // Catches both a folder that would not open and a walk that broke off; a partial list must not
  // pass as complete.
  if (code) {
    error = "cannot read the folder '" + folder.string() + "': " + code.message();
    return false;
  }
  // Stamps have equal length, so text order is time order. Sequences compare as numbers: with one
  // stamp, 10 comes before 9.
  std::sort(backups.begin(), backups.end(), [](const BackupFile& a, const BackupFile& b) {
    return a.stamp != b.stamp ? a.stamp > b.stamp : a.sequence > b.sequence;
  });
  return true;
}

// Takes the backup folder itself, not the installation folder. An unreadable folder gives the same
// empty result as one without backups.
std::optional<BackupFile> NewestBackup(const fs::path& folder) {
  std::vector<BackupFile> backups;
  std::string error;
  if (!FindBackups(folder, backups, error) || backups.empty()) {
    return std::nullopt;
  }
  return backups.front();
}

std::optional<fs::path> ChooseBackup(const fs::path& installDir, const std::string& given,
                                     std::string& error) {
  const fs::path folder = installDir / "backup";
  std::error_code code;
  if (given.empty()) {
    std::vector<BackupFile> backups;
    if (!FindBackups(folder, backups, error)) {
      return std::nullopt;
    }
    if (backups.empty()) {
      error = "no backup in " + folder.string() + " to restore";
      return std::nullopt;
    }
    return backups.front().path;
  }
  fs::path path = PathFromUtf8(given);
  // "a.zip" is looked up in the backup folder first, while "./a.zip" is used as a path straight
  // away.
  const bool bare = path == path.filename();
  if (bare && fs::is_regular_file(folder / path, code)) {
    path = folder / path;
  }
  if (!fs::is_regular_file(path, code)) {
    error = "no backup '" + given + "'" +
            (fs::exists(path, code) ? std::string(": it is not a file")
                                    : ": no such file, nor in " + folder.string());
    return std::nullopt;
  }
  return path;
}

int RunBackups(const fs::path& installDir, std::optional<int> keep, std::ostream& out,
               std::ostream& err) {
  std::error_code code;
  // Refused before anything is listed or removed; it also keeps the cast to an unsigned size below
  // valid.
  if (keep && *keep < 1) {
    err << "portavoctl: --keep needs a number of 1 or more\n";
    return 2;
  }
  if (!fs::is_directory(installDir, code)) {
    err << "portavoctl: the installation folder '" << installDir.string()
        << "' does not exist or is not a folder\n";
    return 1;
  }
  const fs::path folder = installDir / "backup";
  std::vector<BackupFile> backups;
  std::string error;
  if (!FindBackups(folder, backups, error)) {
    err << "portavoctl: " << error << "\n";
    return 1;
  }
  if (backups.empty()) {
    out << "no backups in " << folder.string() << "\n";
    return 0;
  }
  out << "backups in " << folder.string() << ", newest first:\n";
  for (const BackupFile& backup : backups) {
    out << fmt::format("  {}  {:>9}  {}\n", StampText(backup.stamp), SizeText(backup.size),
                       backup.path.filename().string());
  }
  int exitCode = 0;
  if (keep && static_cast<std::size_t>(*keep) < backups.size()) {
    // With 5 backups and a keep of 3, the two oldest go.
    for (auto it = backups.begin() + *keep; it != backups.end(); ++it) {
      // False without an error code means the file had already vanished. Either way the loop
      // carries on with the rest.
      if (fs::remove(it->path, code)) {
        out << "removed " << it->path.string() << "\n";
      } else {
        err << "portavoctl: cannot remove '" << it->path.string()
            << "': " << (code ? code.message() : std::string("it is gone")) << "\n";
        exitCode = 1;
      }
    }
  }
  return exitCode;
}

}  // namespace portavo
