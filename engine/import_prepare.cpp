// KConfigTransfer: the import's preparation while the server runs. The
// archive checked and unpacked beside the backup, the manifest read, the
// plan made and its files staged, all recorded in the journal.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "contract/server_contract.h"
#include "engine/archive_authenticity.h"
#include "engine/archive_reading.h"
#include "engine/backup_record.h"
#include "engine/config_transfer.h"
#include "engine/import_internal.h"
#include "engine/import_preview.h"
#include "engine/import_transaction.h"
#include "engine/manifest.h"
#include "logging/logger_interface.h"
#include "platform/registry/registry.h"
#include "platform/system/file_system.h"
#include "util/files.h"
#include "util/path.h"
#include "util/text.h"
#include "zip/unzipper.h"

namespace portavo {

using namespace import_internal;

namespace {

constexpr std::wstring_view kPrepareSource = L"KConfigTransfer::ImportPrepare";
constexpr std::size_t kCopyChunk = 1u << 20;

// The backup an import writes while it unpacks: removed again, with the
// backup folder when the import made it, unless the import goes on.
class BackupOfImport {
 public:
  BackupOfImport(FileSystem& files, std::string folder)
      : files_(files), folder_(std::move(folder)), hadFolder_(Exists(files_, folder_)) {}
  ~BackupOfImport() {
    if (keep) {
      return;
    }
    if (written && !path.empty()) {
      WithdrawBackup(files_, path);
    }
    if (!hadFolder_) {
      files_.RemoveFolder(folder_);
    }
  }
  BackupOfImport(const BackupOfImport&) = delete;
  BackupOfImport& operator=(const BackupOfImport&) = delete;

  bool written = false;
  bool keep = false;
  std::string path;
  bool madeFolder() const { return !hadFolder_; }

 private:
  FileSystem& files_;
  std::string folder_;
  bool hadFolder_;
};

// Copies `from` to the new file `to` through `files`, not flushed: the
// caller flushes it once it has its mode. 0 or the failing step's error
// number; `to` is removed on failure.
int CopyToNewFile(FileSystem& files, const std::string& from, const std::string& to,
                  std::uint32_t mode) {
  UniqueFd in;
  if (const int error = files.OpenRead(from, in); error != 0) {
    return error;
  }
  UniqueFd out;
  if (const int error = files.Create(to, mode, out); error != 0) {
    return error;
  }
  std::vector<char> buffer(kCopyChunk);
  int error = 0;
  for (;;) {
    std::size_t got = 0;
    error = files.Read(in.get(), buffer.data(), buffer.size(), got);
    if (error != 0 || got == 0) {
      break;
    }
    error = files.Write(out.get(), buffer.data(), got);
    if (error != 0) {
      break;
    }
  }
  out.Reset();
  if (error != 0) {
    files.Remove(to);
  }
  return error;
}

// The entry of the archive that would be unpacked over the journal, which
// the import has written into the scratch folder before it unpacks: the
// journal's records decide after a crash whether the import is rolled back,
// and no archive may write them. Names compare without regard to the case
// of A-Z, as Windows finds files.
std::optional<std::wstring> FindEntryOverJournal(CUnzipper& unzipper) {
  const std::wstring journal = ToLowerText(Utf8ToWideLenient(transfer_names::kJournalName));
  for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
    ZipEntryInfo info;
    if (unzipper.GetEntryInfo(info) && ToLowerText(info.name) == journal) {
      return info.name;
    }
  }
  return std::nullopt;
}

// Work run on a second thread beside this one (or at once on this one when
// no thread can be started: one after the other), which wakes a waiting
// thread the moment it ends. The object waits for the work's end when it
// goes.
class BesideThread {
 public:
  explicit BesideThread(std::function<void()> work) : work_(std::move(work)) {
    try {
      thread_.emplace([this] { Run(); });
    } catch (const std::system_error&) {
      Run();
    }
  }
  BesideThread(const BesideThread&) = delete;
  BesideThread& operator=(const BesideThread&) = delete;

  // Waits at most `pause` for the work's end; true once it has ended.
  bool WaitFor(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, pause, [this] { return done_; });
  }

 private:
  void Run() {
    work_();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }

  std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::optional<std::jthread> thread_;  // last: joined before the rest goes
};

}  // namespace

bool KConfigTransfer::StageFiles(std::vector<FilePlan>& plans, std::vector<PlannedFile>& staged) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ImportPrepare";
  staged.clear();
  const auto unstage = [&] {
    for (const PlannedFile& file : staged) {
      RemoveStagedFile(*files_, file);
    }
    staged.clear();
  };
  for (const FilePlan& plan : plans) {
    const std::string destination = Utf8(plan.destination);
    const std::string folder = FolderOf(destination);
    PlannedFile file;
    file.source = Utf8(plan.source);
    file.destination = destination;
    file.staged = JoinNativePath(folder, Utf8(NewOwnedName(transfer_names::kStagedPrefix)));
    file.aside = JoinNativePath(folder, Utf8(NewOwnedName(transfer_names::kAsidePrefix)));
    file.hadOld = plan.hadOld;
    file.database = plan.group == &manifest::kDatabases;
    const std::string source = Utf8(plan.source);
    // On the same file system the unpacked file itself becomes the staged
    // one; elsewhere it is copied.
    int error = plan.sameDevice ? files_->Rename(source, file.staged) : EXDEV;
    if (error == EXDEV) {
      error = CopyToNewFile(*files_, source, file.staged, 0600);
    }
    if (error == 0) {
      staged.push_back(file);
      UniqueFd fd;
      error = files_->OpenRead(file.staged, fd);
      if (error == 0) {
        error = files_->SetModeAndOwner(fd.get(), plan.mode, plan.owner, plan.groupId);
      }
      if (error == 0) {
        error = files_->Flush(fd.get());
      }
    }
    if (error != 0) {
      logger_->LogError(kSource, L"Unable to write '%s' for '%s'. Reason: %s", Wide(file.staged),
                        plan.destination, WriteFailureText(error));
      unstage();
      return false;
    }
  }
  // The staged names need not be durable in their folders yet: nothing
  // relies on them before the apply, which flushes each folder after its
  // renames and before the commit. A power cut before then loses at most a
  // staged file, which the rollback does without.
  return true;
}

bool KConfigTransfer::ImportPrepare(std::wstring_view archivePath, std::wstring& scratch,
                                    ImportMode mode, bool* unchanged) {
  return PrepareImport(archivePath, scratch, /*verifyOnly=*/false, mode, nullptr, unchanged);
}

bool KConfigTransfer::VerifyArchive(std::wstring_view archivePath) {
  std::wstring scratch;
  const bool sound = PrepareImport(archivePath, scratch, /*verifyOnly=*/true, ImportMode::kMerge);
  if (!scratch.empty()) {
    DeleteFolderTree(scratch);
  }
  return sound;
}

bool KConfigTransfer::PrepareImport(std::wstring_view archivePath, std::wstring& scratch,
                                    bool verifyOnly, ImportMode mode, VerifiedPlan* verified,
                                    bool* unchanged) {
  scratch.clear();
  cancelRequested_ = false;
  reportedStep_.clear();
  CUnzipper unzipper;
  std::uint64_t announced = 0;
  bool encrypted = false;
  if (!OpenArchiveToUnpack(unzipper, archivePath, announced, encrypted)) {
    return false;
  }
  const std::uint64_t backupSize = CurrentStateSize();
  if (!CheckRoomToUnpack(archivePath, announced, backupSize) || !MakeScratchFolder(scratch)) {
    return false;
  }
  ImportJournal journal(*files_, Utf8(scratch));
  if (const int error = verifyOnly ? 0 : journal.Begin(Utf8(installFolder_)); error != 0) {
    LogJournalFailure(*logger_, kPrepareSource, journal, error);
    return false;
  }
  // The backup is a precondition: without it nothing may change; and a
  // refused import leaves none behind.
  BackupOfImport backup(*files_, Utf8(ConcatStrings(installFolder_, server::kBackupFolder)));
  ExtractedDigests digests;
  const bool unpacked = UnpackBesideBackup(unzipper, scratch, announced + backupSize, verifyOnly,
                                           verified, backup.written, digests);
  if (!verifyOnly) {
    backup.path = Utf8(lastBackupPath_);  // this import's own, to remove if refused
  }
  const ZipFailure failure = unzipper.lastFailure();
  const RecordedModes recorded = unpacked ? RecordedModes::Read(unzipper) : RecordedModes{};
  unzipper.Close();
  if (!CheckUnpacked(archivePath, mode, failure, unpacked, !verifyOnly && !backup.written)) {
    return false;
  }
  if (!ReportProgress(transfer_steps::kCheck)) {
    return RefuseCancelled(archivePath, mode);
  }
  tinyxml2::XMLDocument document;
  if (!ReadImportManifest(archivePath, scratch, document) ||
      !CheckEntryDigests(document.RootElement(), digests, encrypted)) {
    return false;
  }
  if (verifyOnly) {
    return VerifyPlan(scratch, document.RootElement(), recorded, mode, digests, verified);
  }
  // Refused (false), or nothing to do (true; the backup goes with its
  // guard), or on to the staging.
  if (unchanged != nullptr &&
      (!SettleUnchanged(scratch, document.RootElement(), recorded, mode, digests, *unchanged) ||
       *unchanged)) {
    return *unchanged;
  }
  if (!StageAndRecordPlan(archivePath, scratch, document.RootElement(), recorded, mode, journal)) {
    return false;
  }
  backup.keep = true;
  backupFolderMade_ = backup.madeFolder();
  return true;
}

bool KConfigTransfer::OpenArchiveToUnpack(CUnzipper& unzipper, std::wstring_view archivePath,
                                          std::uint64_t& announced, bool& encrypted) {
  if (!OpenArchiveToImport(unzipper, archivePath, announced) ||
      !OpenWithPassphrase(unzipper, archivePath, encrypted)) {
    return false;
  }
  if (const std::optional<std::wstring> entry = FindEntryOverJournal(unzipper)) {
    logger_->LogError(kPrepareSource,
                      L"Unable to unpack the archive '%s': the entry <%s> is refused: the import "
                      L"keeps its journal under that name",
                      archivePath, *entry);
    return false;
  }
  return true;
}

bool KConfigTransfer::OpenArchiveToImport(CUnzipper& unzipper, std::wstring_view archivePath,
                                          std::uint64_t& announced) {
  // Checked before anything is written: entries whose data overlap (a small
  // archive that would unpack into gigabytes), and room for what the
  // directory announces.
  switch (OpenTransferArchive(unzipper, archivePath, &announced)) {
    case ArchiveOpenFault::kNone:
      return true;
    case ArchiveOpenFault::kUnopened:
      logger_->LogError(kPrepareSource, L"Unable to open the archive '%s': %s", archivePath,
                        ArchiveFailureText(unzipper.lastFailure()));
      return false;
    case ArchiveOpenFault::kNoEntries:
      logger_->LogError(kPrepareSource, L"Unable to unpack the archive '%s': it holds no entries",
                        archivePath);
      return false;
    case ArchiveOpenFault::kBadEntries:
      logger_->LogError(kPrepareSource, L"Unable to unpack the archive '%s': %s", archivePath,
                        ArchiveFailureText(unzipper.lastFailure()));
      return false;
    case ArchiveOpenFault::kTooLarge:
      logger_->LogError(kPrepareSource,
                        L"Unable to unpack the archive '%s': it is damaged (its entries announce "
                        L"more than 16 EiB)",
                        archivePath);
      return false;
  }
  return false;
}

bool KConfigTransfer::OpenWithPassphrase(CUnzipper& unzipper, std::wstring_view archivePath,
                                         bool& encrypted) {
  const PassphraseOutcome outcome = CheckArchivePassphrase(unzipper, passphrase_.view());
  encrypted = outcome.check == PassphraseCheck::kOpened;
  switch (outcome.check) {
    case PassphraseCheck::kPlain:
    case PassphraseCheck::kOpened:
      return true;
    case PassphraseCheck::kNeeded:
      logger_->LogError(kPrepareSource, L"%s", Utf8ToWideLenient(archive_texts::kNeedsPassphrase));
      return false;
    case PassphraseCheck::kWrong:
      logger_->LogError(kPrepareSource, L"%s", Utf8ToWideLenient(archive_texts::kWrongPassphrase));
      return false;
    case PassphraseCheck::kNotEncrypted:
      logger_->LogError(kPrepareSource,
                        L"The archive '%s' is not encrypted, but a passphrase was given for it: "
                        L"an archive without encryption may have been put in the place of the "
                        L"one meant, so it is refused. Give no passphrase to take it as it is.",
                        archivePath);
      return false;
    case PassphraseCheck::kEntryMismatch:
      logger_->LogError(kPrepareSource, L"%s", EntryMismatchText(outcome.entry));
      return false;
    case PassphraseCheck::kFailed:
      break;
  }
  logger_->LogError(kPrepareSource, L"Unable to unpack the archive '%s': %s", archivePath,
                    ArchiveFailureText(unzipper.lastFailure()));
  return false;
}

bool KConfigTransfer::CheckEntryDigests(const tinyxml2::XMLElement* root,
                                        const ExtractedDigests& digests, bool encrypted) {
  if (const std::optional<std::wstring> entry = FindDigestMismatch(root, digests, encrypted)) {
    logger_->LogError(kPrepareSource, L"%s", EntryMismatchText(*entry));
    return false;
  }
  return true;
}

bool KConfigTransfer::CheckRoomToUnpack(std::wstring_view archivePath, std::uint64_t announced,
                                        std::uint64_t backupSize) {
  const std::string installPath = Utf8(installFolder_.empty() ? L"." : installFolder_);
  const std::string backupPath = Utf8(ConcatStrings(installFolder_, server::kBackupFolder));
  // The backup folder may be a file system of its own (a mount for
  // backups): then each side is checked against its own room.
  const bool backupApart = BackupFolderApart(installPath, backupPath);
  const std::uint64_t backupHere = backupApart ? 0 : backupSize;
  std::uint64_t free = 0;
  if (files_->FreeSpace(installPath, free) == 0 &&
      (announced > free || backupHere > free - announced)) {
    if (backupHere == 0) {
      logger_->LogError(kPrepareSource,
                        L"Not enough space on the device of '%s' to unpack the archive '%s': "
                        L"%llu bytes needed, %llu free",
                        installFolder_, archivePath, static_cast<unsigned long long>(announced),
                        static_cast<unsigned long long>(free));
      return false;
    }
    logger_->LogError(
        kPrepareSource,
        L"Not enough space on the device of '%s' to unpack the archive '%s' and "
        L"write the backup: %llu bytes needed (the archive %llu, the backup %llu), "
        L"%llu free",
        installFolder_, archivePath, static_cast<unsigned long long>(announced + backupSize),
        static_cast<unsigned long long>(announced), static_cast<unsigned long long>(backupSize),
        static_cast<unsigned long long>(free));
    return false;
  }
  if (backupApart && files_->FreeSpace(backupPath, free) == 0 && backupSize > free) {
    logger_->LogError(kPrepareSource,
                      L"Not enough space on the device of '%s' to write the backup: %llu bytes "
                      L"needed, %llu free",
                      Wide(backupPath), static_cast<unsigned long long>(backupSize),
                      static_cast<unsigned long long>(free));
    return false;
  }
  return true;
}

bool KConfigTransfer::MakeScratchFolder(std::wstring& scratch) {
  // The folder is created at once under its unique name, so no other
  // process can take the name between choosing and using it; the name says
  // which process runs the import.
  SystemStatus notCreated;
  const std::optional<std::wstring> folder = CreateUniqueTemp(
      installFolder_, OwnedPrefix(transfer_names::kScratchPrefix), TempKind::kFolder, &notCreated);
  if (!folder) {
    logger_->LogError(kPrepareSource, L"Unable to create a scratch folder in '%s'. Reason: %s",
                      installFolder_, WriteFailureText(notCreated.code));
    return false;
  }
  scratch = *folder;
  return true;
}

bool KConfigTransfer::UnpackBesideBackup(CUnzipper& unzipper, const std::wstring& scratch,
                                         std::uint64_t total, bool verifyOnly,
                                         VerifiedPlan* verified, bool& backupWritten,
                                         ExtractedDigests& digests) {
  // The backup of the current state and the unpacking of the archive read
  // and write different files, so they run at the same time. Both count
  // their bytes; this thread reports them, the backup's only learns from
  // the count whether to go on.
  std::atomic<std::uint64_t> packed{0};
  std::atomic<bool> unpackFailed{false};  // the backup is of no use any more
  std::uint64_t extracted = 0;
  const ByteProgress backupProgress = [this, &packed, &unpackFailed](std::uint64_t bytes) {
    packed += bytes;
    return !cancelRequested_.load() && !unpackFailed.load();
  };
  // An import keeps the unpacked files as its staged ones: each is made
  // durable as its unpacking ends, on this thread while the backup goes on,
  // so that staging them later finds little left to flush.
  unzipper.SetDurable(!verifyOnly);
  unzipper.SetProgress([this, &packed, &extracted, total](std::uint64_t bytes) {
    extracted += bytes;
    return ReportProgress(transfer_steps::kUnpack, extracted + packed.load(), total);
  });
  // A verify backs nothing up (nothing will change); a preview reads the
  // installation's files meanwhile instead.
  BesideThread beside([this, verifyOnly, verified, &backupProgress, &backupWritten] {
    if (!verifyOnly) {
      backupWritten = CreateBackup(backupProgress);
    } else if (verified != nullptr && verified->readInstalled) {
      ReadInstalledFiles(*verified);
    }
  });
  const bool unpacked =
      unzipper.ExtractAll(scratch, [&unzipper, &digests](const ZipEntryInfo& info) {
        if (const std::optional<EntryDigest>& digest = unzipper.lastEntrySha256()) {
          digests.emplace_back(info.name, *digest);
        }
      });
  unpackFailed = !unpacked;
  // The end of the backup wakes this thread at once; meanwhile it reports
  // the progress every 20 ms.
  for (bool done = beside.WaitFor(std::chrono::milliseconds(0)); !done;
       done = beside.WaitFor(std::chrono::milliseconds(20))) {
    if (!verifyOnly) {
      ReportProgress(transfer_steps::kBackup, extracted + packed.load(), total);
    }
  }
  if (unpacked && (verifyOnly || backupWritten)) {
    ReportStepEnd(total);
  }
  unzipper.SetProgress({});  // it counted into this frame's locals
  unzipper.SetDurable(false);
  return unpacked;
}

void KConfigTransfer::ReportStepEnd(std::uint64_t total) {
  // The rate limit may have held the last count back: a progress line must
  // not stop short of where the step ended.
  const std::wstring step =
      reportedStep_.empty() ? std::wstring(transfer_steps::kUnpack) : reportedStep_;
  ReportProgress(step, total, total, /*force=*/true);
}

bool KConfigTransfer::ReadImportManifest(std::wstring_view archivePath, const std::wstring& scratch,
                                         tinyxml2::XMLDocument& document) {
  std::wstring errorText;
  if (!Exists(*files_, Utf8(ManifestPath(scratch)))) {
    logger_->LogError(kPrepareSource,
                      L"The archive '%s' has no manifest %s at its top level: it is not a "
                      L"transfer archive",
                      archivePath, manifest::kFileName);
    return false;
  }
  if (!LoadManifest(document, ManifestPath(scratch), errorText, *files_)) {
    logger_->LogError(kPrepareSource, L"The archive '%s' has no usable manifest %s: %s",
                      archivePath, manifest::kFileName, errorText);
    return false;
  }
  if (!CheckManifest(document, *this)) {
    logger_->LogError(kPrepareSource,
                      L"The manifest of the archive '%s' is refused: its root must be <%s> with "
                      L"an \"%s\" attribute and a \"%s\" this server accepts",
                      archivePath, Utf8ToWideLenient(manifest::kRootName),
                      Utf8ToWideLenient(manifest::kArchiveAttribute),
                      Utf8ToWideLenient(manifest::kVersionAttribute));
    return false;
  }
  return true;
}

bool KConfigTransfer::VerifyPlan(const std::wstring& scratch, const tinyxml2::XMLElement* root,
                                 const RecordedModes& recorded, ImportMode mode,
                                 ExtractedDigests& digests, VerifiedPlan* verified) {
  // Every group is checked, so that every reason is told at once.
  bool sound = true;
  for (const manifest::Group* kind :
       {&manifest::kFiles, &manifest::kRegistry, &manifest::kDatabases}) {
    if (FindManifestGroup(root, *kind) == nullptr) {
      logger_->LogError(kPrepareSource, L"Missing group <%s> in '%s'",
                        Utf8ToWideLenient(kind->name), ManifestPath(scratch));
      sound = false;
    }
  }
  if (!sound) {
    return false;
  }
  VerifiedPlan unused;
  VerifiedPlan& plan = verified != nullptr ? *verified : unused;
  std::vector<FilePlan>& plans = plan.files;
  sound = PlanGroup(scratch, FindManifestGroup(root, manifest::kFiles), manifest::kFiles,
                    L"KConfigTransfer::ImportFiles", recorded, /*makeFolders=*/false, plans);
  sound = PlanRegistry(scratch, FindManifestGroup(root, manifest::kRegistry), plan.registryFiles) &&
          sound;
  sound = PlanGroup(scratch, FindManifestGroup(root, manifest::kDatabases), manifest::kDatabases,
                    L"KConfigTransfer::ImportDbFile", recorded, /*makeFolders=*/false, plans) &&
          sound;
  // A restore refuses what it refuses once the plan stands, as
  // StageAndRecordPlan does.
  sound = sound &&
          (mode != ImportMode::kExact || PlanRemovals(plans, plan.registryFiles, plan.removals));
  plan.digests = std::move(digests);
  if (sound) {
    KeepTakenGroups(plans, plan.removals, plan.registryFiles);
  }
  return sound && CheckFreeSpace(plans);
}

bool KConfigTransfer::SettleUnchanged(std::wstring& scratch, const tinyxml2::XMLElement* root,
                                      const RecordedModes& recorded, ImportMode mode,
                                      ExtractedDigests& digests, bool& unchanged) {
  unchanged = false;
  VerifiedPlan plan;
  ImportPreview preview;
  if (!VerifyPlan(scratch, root, recorded, mode, digests, &plan) ||
      !PreviewFiles(scratch, plan, /*withDiff=*/false, preview) ||
      !PreviewRegistry(plan, mode, preview)) {
    return false;
  }
  unchanged = !preview.changed();
  if (unchanged) {
    DeleteFolderTree(scratch);
    scratch.clear();
  }
  return true;
}

bool KConfigTransfer::RefuseCancelled(std::wstring_view archivePath, ImportMode mode) {
  logger_->LogError(kPrepareSource,
                    L"The %s of '%s' was cancelled before the server was stopped; "
                    L"nothing was changed.",
                    mode == ImportMode::kExact ? L"restore" : L"import", archivePath);
  return false;
}

bool KConfigTransfer::CheckUnpacked(std::wstring_view archivePath, ImportMode mode,
                                    const ZipFailure& failure, bool unpacked, bool backupMissing) {
  if (!unpacked) {
    if (failure.kind == ZipFailure::Kind::kCancelled) {
      return RefuseCancelled(archivePath, mode);
    }
    logger_->LogError(kPrepareSource, L"Unable to unpack the archive '%s': %s", archivePath,
                      ArchiveFailureText(failure));
    return false;
  }
  if (backupMissing) {
    if (cancelRequested_) {
      return RefuseCancelled(archivePath, mode);
    }
    logger_->LogError(kPrepareSource,
                      L"The import stopped before anything changed: the backup of the current "
                      L"configuration could not be written to '%s'",
                      lastBackupPath_);
    return false;
  }
  return true;
}

bool KConfigTransfer::StageAndRecordPlan(std::wstring_view archivePath, const std::wstring& scratch,
                                         const tinyxml2::XMLElement* root,
                                         const RecordedModes& recorded, ImportMode mode,
                                         ImportJournal& journal) {
  const bool exact = mode == ImportMode::kExact;
  std::vector<FilePlan> plans;
  std::vector<std::wstring> registryFiles;
  std::vector<PlannedFile> removals;
  std::vector<PlannedFile> staged;
  if (!PlanImport(scratch, root, recorded, plans, registryFiles) ||
      (exact && !PlanRemovals(plans, registryFiles, removals))) {
    return false;
  }
  KeepTakenGroups(plans, removals, registryFiles);
  if (!CheckFreeSpace(plans) || !StageFiles(plans, staged)) {
    return false;
  }
  staged.insert(staged.end(), removals.begin(), removals.end());
  if (!ReportProgress(transfer_steps::kCheck)) {
    RemoveStagedFiles(*files_, staged);
    return RefuseCancelled(archivePath, mode);
  }
  if (const int error = journal.RecordPlan(staged, exact, groups_.registry); error != 0) {
    LogJournalFailure(*logger_, kPrepareSource, journal, error);
    RemoveStagedFiles(*files_, staged);
    return false;
  }
  return true;
}

}  // namespace portavo
