// KConfigTransfer: the export pipeline. Writes the configuration files, the
// saved registry branches and the databases of the installation into one ZIP
// archive, followed by the manifest "content.xml" that lists them.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "engine/config_transfer.h"
#include "engine/import_transaction.h"
#include "engine/manifest.h"
#include "engine/scoped_path.h"
#include "logging/logger_interface.h"
#include "platform/system/file_replacement.h"
#include "platform/system/file_system.h"
#include "platform/system/sysroot.h"
#include "util/files.h"
#include "util/format.h"
#include "util/path.h"
#include "util/system_error.h"
#include "util/text.h"
#include "zip/zip_failure.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

// The least time between two reports of the same step, in milliseconds.
constexpr std::uint32_t kProgressInterval = 100;

constexpr wchar_t kTimestampPattern[] = L"%Y%m%d%H%M%S";
constexpr wchar_t kInvalidDateTime[] = L"Invalid DateTime";
constexpr std::size_t kMaxFileNameChars = 259;
constexpr std::size_t kMaxFormattedTime = 256;  // with the terminating zero
// Far more archives of one name than can be written within one second.
constexpr int kMaxNameCounter = 100000;

// The file name of the archive without folder and extension (from its last
// "."), at most the 259 characters of a Windows file name.
std::wstring ArchiveBaseName(std::wstring_view archivePath) {
  std::wstring name = GetFileNamePart(archivePath);
  if (const std::size_t dot = name.rfind(L'.'); dot != std::wstring::npos) {
    name.resize(dot);
  }
  if (name.size() > kMaxFileNameChars) {
    name.resize(kMaxFileNameChars);
  }
  return name;
}

// The folder of `path` with its trailing "/" ("/" for a file at the root);
// empty for a bare name, which lives in the current folder.
std::wstring FolderWithSeparator(std::wstring_view path) {
  const std::size_t at = path.rfind(kPathSeparator);
  return at == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, at + 1));
}

// The manifest text of a file stored below `archiveFolder`: the folder, a
// "\" and the file name, or the bare name for the top level.
std::wstring EntryText(std::wstring archiveFolder, std::wstring_view filePath) {
  AppendBackslash(archiveFolder);
  return NativeToArchivePath(ConcatStrings(archiveFolder, GetFileNamePart(filePath)));
}

// The folder of `path` for the file system calls ("." for a bare name).
std::string NativeFolderOf(const std::wstring& path) {
  const std::wstring folder = FolderWithSeparator(path);
  return folder.empty() ? std::string(".") : WideToUtf8Lenient(folder);
}

// Puts the finished archive in place, durable: renamed over `target`
// (keeping the mode of the file it replaces; a new archive gets 0600, as it
// holds the registry branches and the databases), or, without `replace`,
// under the first free name from `target` on, which is set in `finalPath`.
// On failure `target` is untouched.
SystemStatus PutArchiveInPlace(FileSystem& files, FileReplacement& partial,
                               const std::wstring& target, bool replace, std::wstring* finalPath) {
  FilePlacement placement;
  placement.replace = replace;
  FileStatus old;
  if (replace && files.StatTarget(WideToUtf8Lenient(target), old) == 0 &&
      old.kind == FileKind::kRegular) {
    placement.mode = old.mode;
  }
  if (replace) {
    SystemStatus status = partial.Commit(placement);
    if (status.ok() && finalPath != nullptr) {
      *finalPath = target;
    }
    return status;
  }
  const std::wstring_view extension = L".zip";
  const bool zip = target.ends_with(extension);
  const std::wstring stem = zip ? target.substr(0, target.size() - extension.size()) : target;
  SystemStatus status = SystemStatus::Failed(EEXIST, {});
  for (int counter = 0; status.code == EEXIST && counter <= kMaxNameCounter; ++counter) {
    std::wstring candidate = counter == 0 ? stem : stem + FormatWide(L"_%d", counter);
    if (zip) {
      candidate += extension;
    }
    partial.Rename(WideToUtf8Lenient(GetFileNamePart(candidate)));
    status = partial.Commit(placement);
    if (status.ok() && finalPath != nullptr) {
      *finalPath = candidate;
    }
  }
  return status;
}

// Logs why the zipper failed, before the step's own message: a full disk or
// another write error with the archive named, or the source that could not
// be read.
void LogZipperFailure(KLoggerInterface& logger, std::wstring_view source, const CZipper& zipper,
                      const std::wstring& archive) {
  const ZipFailure& failure = zipper.lastFailure();
  switch (failure.kind) {
    case ZipFailure::Kind::kNoSpace:
    case ZipFailure::Kind::kWriteFailed:
      logger.LogError(source, L"Unable to write the archive '%s': %s", archive,
                      DescribeZipFailure(failure));
      break;
    case ZipFailure::Kind::kUnreadable:
      if (failure.error == ENOENT) {
        break;  // "Missing file" said so already
      }
      logger.LogError(source, L"Unable to read '%s': %s", failure.path,
                      failure.error == EINVAL ? std::wstring(L"it is not a plain file")
                                              : GetSystemErrorText(failure.error, true));
      break;
    default:
      break;
  }
}

}  // namespace

std::wstring FormatLocalTime(std::int64_t unixSeconds, std::wstring_view pattern) {
  const std::optional<LocalTime> local = ToLocalTime(unixSeconds);
  if (!local || local->year < 100 || local->year > 9999) {
    return kInvalidDateTime;
  }
  std::tm calendar{};
  calendar.tm_year = local->year - 1900;
  calendar.tm_mon = local->month - 1;
  calendar.tm_mday = local->day;
  calendar.tm_hour = local->hour;
  calendar.tm_min = local->minute;
  calendar.tm_sec = local->second;
  calendar.tm_wday = local->dayOfWeek;
  constexpr int kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool leap = (local->year % 4 == 0 && local->year % 100 != 0) || local->year % 400 == 0;
  calendar.tm_yday = kDaysBeforeMonth[(local->month - 1) % 12] + local->day - 1 +
                     (leap && local->month > 2 ? 1 : 0);
  calendar.tm_isdst = -1;
  wchar_t buffer[kMaxFormattedTime];
  const std::wstring format(pattern);
  const std::size_t length = std::wcsftime(buffer, kMaxFormattedTime, format.c_str(), &calendar);
  return std::wstring(buffer, length);
}

std::wstring KConfigTransfer::ArchiveFolderOf(std::wstring_view filePath) const {
  const std::wstring folder = GetFolderPart(filePath);
  const std::size_t n = installFolder_.size();
  if (folder.size() > n &&
      ToLowerText(std::wstring_view(folder).substr(0, n)) == ToLowerText(installFolder_)) {
    return folder.substr(n);
  }
  return {};
}

bool KConfigTransfer::ReportProgress(std::wstring_view step, std::uint64_t done,
                                     std::uint64_t total, bool force) {
  if (observer_ == nullptr || cancelRequested_) {
    return !cancelRequested_;
  }
  const std::uint32_t now = clock_->TickCount();
  if (!force && step == reportedStep_ && now - reportedTick_ < kProgressInterval) {
    return true;
  }
  reportedStep_ = step;
  reportedTick_ = now;
  // A step's total counts the catalogue's files; what is packed also counts
  // the saved registry branches, a few KiB more. No report passes its whole.
  if (total != 0 && done > total) {
    done = total;
  }
  if (!observer_->Progress(step, done, total)) {
    cancelRequested_ = true;
  }
  return !cancelRequested_;
}

bool KConfigTransfer::Export(std::wstring_view archivePath) {
  cancelRequested_ = false;
  reportedStep_.clear();
  const std::uint64_t total = CurrentStateSize();
  std::uint64_t done = 0;
  const bool exported =
      ExportArchive(archivePath, true, nullptr, [this, &done, total](std::uint64_t bytes) {
        done += bytes;
        return ReportProgress(transfer_steps::kPack, done, total);
      });
  if (!exported && cancelRequested_) {
    logger_->LogError(L"KConfigTransfer::Export",
                      L"The export was cancelled; no archive was written to '%s'.", archivePath);
  }
  return exported;
}

bool KConfigTransfer::ExportArchive(std::wstring_view archivePath, bool replace,
                                    std::wstring* finalPath, const ByteProgress& progress) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::Export";
  const std::wstring archive(archivePath);
  exportTarget_ = archive;

  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* root =
      CreateManifest(document, serverVersion_, ArchiveBaseName(archive),
                     FormatLocalTime(clock_->UnixSeconds(), kTimestampPattern));

  // The partial file is declared first so that it is removed after the
  // zipper has closed it.
  FileReplacement partial;
  CZipper zipper;
  zipper.SetProgress(progress);
  // With a passphrase every entry is encrypted, the manifest too: its
  // authentication code then vouches for the list of entries and their
  // digests.
  zipper.SetPassphrase(passphrase_.view());
  OpenPartialArchive(zipper, partial, archive);

  if (!ExportFiles(zipper, root)) {
    return false;
  }
  logger_->LogInfo(kSource, L"Config files successfully added.");
  if (!ExportRegFile(zipper, root)) {
    return false;
  }
  logger_->LogInfo(kSource, L"Registry hive successfully added.");
  if (!ExportDatabase(zipper, root)) {
    return false;
  }
  logger_->LogInfo(kSource, L"Database exports successfully added.");

  if (!AddManifestToArchive(zipper, document, archive)) {
    return false;
  }
  logger_->LogInfo(kSource, L"Archive %s successfully build.", archive);

  if (!zipper.Close()) {
    LogZipperFailure(*logger_, kSource, zipper, archive);
    return false;
  }
  if (const SystemStatus status = PutArchiveInPlace(*files_, partial, archive, replace, finalPath);
      !status.ok()) {
    logger_->LogError(kSource, L"Unable to move '%s' to '%s'. Reason: %s",
                      Utf8ToWideLenient(partial.temporaryPath()), archive,
                      WriteFailureText(status.code));
    return false;
  }
  return true;
}

void KConfigTransfer::OpenPartialArchive(CZipper& zipper, FileReplacement& partial,
                                         const std::wstring& archive) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::Export";
  // The archive is written under a temporary name beside its target and put
  // in place only when complete, so an existing archive survives a failed
  // export. When that file cannot be made (a missing folder, for one), the
  // zipper stays closed and the first file added fails, as the target would.
  // The temporary names say which process writes them, so that what a
  // killed export left beside the same target can be told from what a
  // running one writes, and removed.
  RemoveDeadLeftovers(*files_, NativeFolderOf(archive), transfer_names::kPartialArchivePrefix);
  FileReplacementOptions partialOptions;
  partialOptions.prefix = WideToUtf8Lenient(OwnedPrefix(transfer_names::kPartialArchivePrefix));
  if (const SystemStatus status =
          FileReplacement::Begin(WideToUtf8Lenient(archive), partial, partialOptions);
      !status.ok()) {
    // Said first, so that the failure of the first file has its reason.
    logger_->LogError(kSource, L"Unable to create the archive '%s': %s", archive,
                      WriteFailureText(status.code));
    return;
  }
  // The catalogue paths are full paths already; a relative installation
  // folder must not be applied to them a second time.
  const bool rooted = IsRootedPath(installFolder_);
  // The zipper opens the partial archive by its name.
  partial.CloseForWriterByName();
  if (!zipper.Open(Utf8ToWideLenient(partial.temporaryPath()),
                   rooted ? installFolder_ : std::wstring())) {
    LogZipperFailure(*logger_, kSource, zipper, archive);
  }
}

bool KConfigTransfer::AddManifestToArchive(CZipper& zipper, const tinyxml2::XMLDocument& document,
                                           const std::wstring& archive) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::Export";
  ScopedPath manifestFolder;
  if (const auto folder = CreateUniqueTemp(
          installFolder_, OwnedPrefix(transfer_names::kManifestFolderPrefix), TempKind::kFolder)) {
    manifestFolder = ScopedPath(*files_, *folder, ScopedPath::Kind::kFolder);
  }
  std::wstring manifestPath = manifestFolder.path();
  AppendBackslash(manifestPath);
  manifestPath.append(manifest::kFileName);
  std::wstring errorText;
  if (manifestFolder.path().empty() || !SaveManifest(document, manifestPath, errorText)) {
    logger_->LogError(kSource, L"Failed to save archive %s.", manifest::kFileName);
    return false;
  }
  if (!zipper.AddFile(manifestPath)) {
    if (zipper.lastFailure().kind == ZipFailure::Kind::kCancelled) {
      return false;
    }
    LogZipperFailure(*logger_, kSource, zipper, archive);
    logger_->LogError(kSource, L"Couldn't add %s to archive.", manifest::kFileName);
    return false;
  }
  return true;
}

bool KConfigTransfer::ExportFiles(CZipper& zipper, tinyxml2::XMLElement* root) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ExportFiles";
  tinyxml2::XMLElement* group = AddManifestGroup(root, manifest::kFiles);
  TransferList items;
  GetConfigFiles(items);
  for (const TransferItem& item : items) {
    // Entries marked optional are excluded from this step altogether.
    if (!Exists(*files_, WideToUtf8Lenient(item.path)) || item.optional != 0) {
      continue;
    }
    logger_->LogInfo(kSource, L"Add file to archive: <%s>", item.path);
    if (!AddFileEntry(zipper, group, manifest::kFiles, item.path, kSource)) {
      return false;
    }
  }
  return true;
}

bool KConfigTransfer::AddFileEntry(CZipper& zipper, tinyxml2::XMLElement* group,
                                   const manifest::Group& kind, const std::wstring& path,
                                   std::wstring_view source) {
  const std::wstring folder = ArchiveFolderOf(path);
  // The file's mode and owner go with it, so that a restore that re-creates
  // the file gives them back (the zipper records them where files have
  // them). The zipper follows a link to the file, so does this.
  std::optional<ZipUnixAttributes> unixAttributes;
  if (FileStatus status; files_->StatTarget(WideToUtf8Lenient(path), status) == 0 &&
                         status.kind == FileKind::kRegular) {
    unixAttributes = ZipUnixAttributes{status.mode, status.owner, status.group};
  }
  if (!zipper.AddFileUnder(path, folder, unixAttributes)) {
    if (zipper.lastFailure().kind == ZipFailure::Kind::kCancelled) {
      return false;  // asked for: the transfer says so
    }
    LogZipperFailure(*logger_, source, zipper, exportTarget_);
    logger_->LogError(source, L"Failed to zip file '%s'", path);
    return false;
  }
  const std::optional<EntryDigest>& digest = zipper.lastEntrySha256();
  if (!AddManifestEntry(group, kind, EntryText(folder, path), digest ? &*digest : nullptr)) {
    logger_->LogError(source, L"Failed to add file-entry <%s>", path);
    return false;
  }
  return true;
}

bool KConfigTransfer::ExportRegFile(CZipper& zipper, tinyxml2::XMLElement* root) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ExportRegFile";
  TransferList hives;
  GetRegistryHives(hives);
  const std::vector<TransferItem> items(hives.begin(), hives.end());
  tinyxml2::XMLElement* group = AddManifestGroup(root, manifest::kRegistry);
  if (group == nullptr) {
    logger_->LogError(kSource, L"Error on inserting tag <%s>", L"registry");
    return false;
  }
  // Each branch saved into a file of its own, removed at the end whatever
  // happens.
  std::vector<ScopedPath> saved;
  for (const TransferItem& item : items) {
    const auto temp =
        CreateUniqueTemp(installFolder_, OwnedPrefix(transfer_names::kSavedBranchPrefix));
    if (!temp) {
      logger_->LogError(kSource, L"Failed to get temp-file.");
      return false;
    }
    saved.emplace_back(*files_, *temp, ScopedPath::Kind::kFile);
    logger_->LogInfo(kSource, L"Add hive to registry: <%s>", item.path);
  }
  // The tool saves the branches at the same time (each run is mostly the
  // start of a process); they are added in their order.
  const std::vector<bool> done = SaveBranches(items, saved);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!done[i]) {
      if (items[i].optional == 0) {
        // The tool's text says what it could not find, not where it looked.
#ifdef _WIN32
        logger_->LogError(kSource,
                          L"Unable to save the registry branch <%s> from the registry of this "
                          L"machine",
                          items[i].path);
#else
        logger_->LogError(kSource,
                          L"Unable to save the registry branch <%s> from the registry of the "
                          L"system root '%s'",
                          items[i].path, Utf8ToWideLenient(SystemRootPath()));
#endif
        return false;
      }
      continue;
    }
    if (!AddSavedBranch(zipper, group, saved[i].path())) {
      return false;
    }
  }
  return true;
}

std::vector<bool> KConfigTransfer::SaveBranches(const std::vector<TransferItem>& items,
                                                const std::vector<ScopedPath>& saved) {
  std::vector<char> done(items.size(), 0);
  {
    std::vector<std::jthread> runs;
    for (std::size_t i = 1; i < items.size(); ++i) {
      const auto run = [this, &items, &saved, &done, i] {
        done[i] = ExecuteRegExe(items[i].path, true, saved[i].path()) ? 1 : 0;
      };
      try {
        runs.emplace_back(run);
      } catch (const std::system_error&) {
        run();  // no thread: this one runs it
      }
    }
    if (!items.empty()) {
      done[0] = ExecuteRegExe(items[0].path, true, saved[0].path()) ? 1 : 0;
    }
  }  // every run has ended here
  return std::vector<bool>(done.begin(), done.end());
}

bool KConfigTransfer::AddSavedBranch(CZipper& zipper, tinyxml2::XMLElement* group,
                                     const std::wstring& saved) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ExportRegFile";
  tinyxml2::XMLElement* hive = group->InsertNewChildElement(manifest::kRegistry.entryName);
  if (hive == nullptr) {
    logger_->LogError(kSource, L"Error inserting tag <%s>", L"hive");
    return false;
  }
  if (!zipper.AddFile(saved)) {
    const ZipFailure& failure = zipper.lastFailure();
    if (failure.kind == ZipFailure::Kind::kCancelled) {
      return false;
    }
    LogZipperFailure(*logger_, kSource, zipper, exportTarget_);
    logger_->LogError(kSource, L"%s", GetSystemErrorText(failure.error, true));
    logger_->LogError(kSource, L"Error adding file '%s' to archive.", saved);
    return false;
  }
  if (const std::optional<EntryDigest>& digest = zipper.lastEntrySha256()) {
    hive->SetAttribute(manifest::kSha256Attribute, DigestText(*digest).c_str());
  }
  std::string name;
  if (!WideToUtf8(GetFileNamePart(saved), name) || hive->InsertNewText(name.c_str()) == nullptr) {
    logger_->LogError(kSource, L"Failed to add hive-entry <%s>", saved);
    return false;
  }
  return true;
}

bool KConfigTransfer::ExportDatabase(CZipper& zipper, tinyxml2::XMLElement* root) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ExportDatabase";
  tinyxml2::XMLElement* group = AddManifestGroup(root, manifest::kDatabases);
  TransferList items;
  GetDatabases(items);
  if (group == nullptr) {
    logger_->LogError(kSource, L"Error on inserting tag <%s>", L"databases");
    return false;
  }
  for (const TransferItem& item : items) {
    if (Exists(*files_, WideToUtf8Lenient(item.path))) {
      logger_->LogInfo(kSource, L"Add file to archive: <%s>", item.path);
    } else if (item.optional != 0) {
      logger_->LogDebug(kSource, L"Skipping optional file: <%s>", item.path);
      continue;
    } else {
      // Adding it fails next, which fails the export.
      logger_->LogError(kSource, L"Missing file: <%s>", item.path);
    }
    if (!AddFileEntry(zipper, group, manifest::kDatabases, item.path, kSource)) {
      return false;
    }
  }
  return true;
}

}  // namespace portavo
