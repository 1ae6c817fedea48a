/*
 * Lists, prunes and picks the backups in an installation's backup folder. FindBackups does the
 * groundwork: it compares the names in the folder with the record of backups and sorts each one
 * shaped like a backup into the proven ones, newest first, or those left alone with a reason. The
 * other functions rely on that order: the front is the newest, and RunBackups removes from the
 * tail of the proven list only. A backup the user names skips the proof; ChooseBackup then asks
 * only for a regular file.
 */
#include "tools/portavoctl_backups.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "contract/server_contract.h"
#include "engine/backup_record.h"
#include "platform/system/file_system.h"
#include "tools/portavoctl_paths.h"

namespace portavo {

namespace fs = std::filesystem;

namespace {

// "2016-03-02T09:05:03Z" as "2016-03-02 09:05:03 UTC".
std::string WrittenText(std::string written) {
  // The length check comes first, as it makes the positions 10 and 19 valid. Text of another shape
  // is returned unchanged.
  if (written.size() == 20 && written[10] == 'T' && written.back() == 'Z') {
    written[10] = ' ';
    written.replace(19, 1, " UTC");
  }
  return written;
}

constexpr char kNoRecord[] =
    "no record of it: not written by an import of this installation, or before backups were "
    "recorded";

// A path as the file system calls take it (UTF-8 on every system).
std::string Utf8Path(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A scratch folder for the manifests, made when the first is read.
class ManifestScratch {
 public:
  // Gives null when the folder could not be made. A failed attempt is not repeated, because
  // folder_ is set either way. The pointer is good as long as this object lives.
  const std::string* Get() {
    if (!folder_) {
      folder_.emplace();
      text_ = Utf8Path(folder_->path());
    }
    return folder_->path().empty() ? nullptr : &text_;
  }

 private:
  std::optional<PrivateTempFolder> folder_;
  std::string text_;
};

}  // namespace

std::string SizeText(std::uintmax_t bytes) {
  if (bytes < 1000) {
    return fmt::format("{} B", bytes);
  }
  constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // The units are decimal: 1234567 bytes become 1234.567 kB, then 1.234567 MB, printed as "1.2
  // MB". The second condition stops at TB, so larger sizes just get a longer number.
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

bool ParseBackupName(const std::string& name, BackupFile& backup) {
  return ParseBackupName(name, backup.stamp, backup.sequence);
}

// On false, `error` says why and `found` may be half filled, so callers use it only on true.
bool FindBackups(const fs::path& folder, BackupFolder& found, std::string& error) {
  found = {};
  FileSystem& files = SystemFileSystem();
  const std::string folderText = Utf8Path(folder);
  FileStatus status;
  // A folder that does not exist means no backups, not a failure. If Stat itself fails, ListNames
  // below gets to report the problem.
  if (files.Stat(folderText, status) == 0 && status.kind == FileKind::kMissing) {
    return true;
  }
  std::vector<std::string> names;
  if (const int code = files.ListNames(folderText, names); code != 0) {
    error = "cannot read the folder '" + folderText + "': " + std::generic_category().message(code);
    return false;
  }
  std::vector<BackupRecordEntry> entries;
  if (const int code = ReadBackupRecord(files, folderText, entries); code != 0) {
    error = "cannot read the record of backups '" + (folder / backup_record::kFileName).string() +
            "': " + std::generic_category().message(code);
    return false;
  }
  std::map<std::string, BackupRecordEntry> recorded;
  for (BackupRecordEntry& entry : LatestByName(std::move(entries))) {
    // The key is copied from the entry before the entry is moved into the map, as a pair builds
    // its first member first.
    recorded.emplace(entry.name, std::move(entry));
  }
  ManifestScratch scratch;
  for (const std::string& name : names) {
    BackupFile backup;
    if (!ParseBackupName(name, backup)) {
      continue;  // not named like a backup: none of our business
    }
    const auto entry = recorded.find(name);
    if (entry == recorded.end()) {
      found.leftAlone.push_back({name, kNoRecord});
      continue;
    }
    const std::string* scratchFolder = scratch.Get();
    // Without the scratch folder no backup can be proven, so the whole search fails rather than
    // report good backups as unproven.
    if (scratchFolder == nullptr) {
      error = "no private temporary folder to read the backups' manifests in";
      return false;
    }
    // A link is never taken for a backup: removing it would not free the
    // backup, and what it points at is not ours to remove.
    if (const BackupProof proof = ProveBackup(files, folderText, entry->second, *scratchFolder);
        proof != BackupProof::kProven) {
      found.leftAlone.push_back({name, BackupProofText(proof)});
      continue;
    }
    backup.path = folder / PathFromUtf8(name);
    // Size, time and encryption come from the record, which the proof above has just tied to this
    // file.
    backup.size = entry->second.size;
    backup.recorded = entry->second.sequence;
    backup.written = entry->second.written;
    backup.encrypted = entry->second.encrypted;
    found.backups.push_back(std::move(backup));
  }
  // Ordered by the record's sequence, not by the stamp in the name; --keep and the choice of the
  // newest depend on it.
  std::sort(found.backups.begin(), found.backups.end(),
            [](const BackupFile& a, const BackupFile& b) { return a.recorded > b.recorded; });
  return true;
}

std::optional<BackupFile> NewestBackup(const fs::path& folder) {
  BackupFolder found;
  std::string error;
  // A failed search and an empty folder look the same to the caller, since the error text is
  // dropped.
  if (!FindBackups(folder, found, error) || found.backups.empty()) {
    return std::nullopt;
  }
  return found.backups.front();
}

std::optional<fs::path> ChooseBackup(const fs::path& installDir, const std::string& given,
                                     std::string& error) {
  const fs::path folder = installDir / fs::path(server::kBackupFolder);
  std::error_code code;
  if (given.empty()) {
    BackupFolder found;
    if (!FindBackups(folder, found, error)) {
      return std::nullopt;
    }
    if (found.backups.empty()) {
      error = "no backup of this installation in " + folder.string() + " to restore";
      if (!found.leftAlone.empty()) {
        error +=
            " (files named like backups that are not proven ones can be restored by name: "
            "portavoctl backups lists them)";
      }
      return std::nullopt;
    }
    return found.backups.front().path;
  }
  fs::path path = PathFromUtf8(given);
  // True for a name without any folder part. Such a name is looked for in the backup folder first
  // and wins there over a file of the same name in the current folder; any other path is taken as
  // given.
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
  // Zero would remove every backup. Wrong usage exits with 2, failures further down with 1.
  if (keep && *keep < 1) {
    err << "portavoctl: --keep needs a number of 1 or more\n";
    return 2;
  }
  if (!fs::is_directory(installDir, code)) {
    err << "portavoctl: the installation folder '" << installDir.string()
        << "' does not exist or is not a folder\n";
    return 1;
  }
  const fs::path folder = installDir / fs::path(server::kBackupFolder);
  BackupFolder found;
  std::string error;
  if (!FindBackups(folder, found, error)) {
    err << "portavoctl: " << error << "\n";
    return 1;
  }
  const std::vector<BackupFile>& backups = found.backups;
  if (backups.empty()) {
    out << "no backups in " << folder.string() << "\n";
  } else {
    out << "backups in " << folder.string() << ", newest first:\n";
  }
  for (const BackupFile& backup : backups) {
    out << fmt::format("  {}  {:>9}  {}{}\n", WrittenText(backup.written), SizeText(backup.size),
                       backup.path.filename().string(), backup.encrypted ? "  (encrypted)" : "");
  }
  for (const LeftAloneFile& file : found.leftAlone) {
    out << "not a backup of this installation, left alone: " << file.name << " (" << file.reason
        << ")\n";
  }
  int exitCode = 0;
  // *keep is at least 1 here, so the cast cannot wrap. With five backups and --keep 2, the entries
  // 2 to 4 go; with --keep 5 or more, none.
  if (keep && static_cast<std::size_t>(*keep) < backups.size()) {
    for (auto it = backups.begin() + *keep; it != backups.end(); ++it) {
      if (fs::remove(it->path, code)) {
        out << "removed " << it->path.string() << "\n";
      } else {
        // fs::remove also returns false, without an error code, when the file no longer exists.
        // Either way the loop goes on with the older backups and the exit code remembers the
        // failure.
        err << "portavoctl: cannot remove '" << it->path.string()
            << "': " << (code ? code.message() : std::string("it is gone")) << "\n";
        exitCode = 1;
      }
    }
  }
  return exitCode;
}

}  // namespace portavo
