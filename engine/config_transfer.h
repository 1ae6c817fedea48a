// KConfigTransfer: the transfer engine. Binds itself to one installation of
// the directory server, knows which files, registry branches and databases a
// transfer covers, and exports and imports them.
//
// Every message goes through the logger given at construction, with the
// reporting operation ("KConfigTransfer::Init") as source. Not thread-safe:
// the automation object calls it from one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/entry_digest.h"
#include "engine/transfer_item.h"
#include "engine/transfer_observer.h"
#include "platform/registry/registry.h"
#include "platform/system/clock.h"
#include "platform/system/secret.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace portavo {

class CUnzipper;
class CZipper;
class FileLock;
class FileReplacement;
class FileSystem;
class ImportJournal;
class KLoggerInterface;
class ProcessTable;
class ScopedPath;
struct ImportPreview;
struct JournalState;
struct PlannedFile;
struct ZipFailure;

namespace manifest {
struct Group;
}

// How an import treats what the archive does not hold. kMerge (an import)
// leaves it as it is: catalogue files the archive lacks stay, and the
// archive's registry files are loaded over the server's branches. kExact (a
// restore) makes the installation exactly what the archive holds: catalogue
// files the archive lacks are removed, and the server's branches are
// replaced whole by the archive's registry files.
enum class ImportMode { kMerge, kExact };

// The groups of an archive that an import or restore takes: its
// configuration files, its registry files, its databases. What a group not
// taken would change stays exactly as it is (a database is one by its
// destination, whatever group of the manifest lists it); the archive is
// still checked whole, and the backup still holds everything. A restore is
// exact within the groups it takes.
struct ImportGroups {
  bool config = true;
  bool registry = true;
  bool databases = true;

  bool all() const { return config && registry && databases; }
};

// Opens the registry whose server branches an import saves and restores.
using RegistryOpener = std::function<std::unique_ptr<Registry>(RegStatus* status)>;

class KConfigTransfer {
 public:
  // One import being applied inside ImportFinal (engine/import_internal.h).
  struct ImportRun;

  // `logger` and `clock` are not owned and must outlive the engine. The
  // clock gives the manifest's timestamp and the backup's name.
  explicit KConfigTransfer(KLoggerInterface* logger, Clock& clock = SystemClock());

  KConfigTransfer(const KConfigTransfer&) = delete;
  KConfigTransfer& operator=(const KConfigTransfer&) = delete;

  // Binds the engine to the installation in `installFolder`, which gains a
  // trailing "/" unless it is empty or ends in "/" or "\". True when the
  // server executable exists there; its file version becomes the server
  // version. On false ("File not found '%s'." is logged) the new folder is
  // kept and the server version keeps its previous value.
  bool Init(std::wstring_view installFolder);

  // The passphrase of the transfers from now on; empty (the default): none.
  // With one, an export writes every entry encrypted (WinZip AES-256, AE-2);
  // an import or restore opens an encrypted archive with it, refuses one
  // that is not encrypted (it could have been put in the place of the one
  // meant), and encrypts its backup with it. The engine keeps it until it
  // is replaced; the caller drops it when the transfer ends.
  void SetPassphrase(SecretText passphrase) { passphrase_ = std::move(passphrase); }
  const SecretText& passphrase() const { return passphrase_; }

  // The groups the imports, restores and previews take from now on; all of
  // them (the default) until replaced.
  void SetImportGroups(ImportGroups groups) { groups_ = groups; }
  const ImportGroups& importGroups() const { return groups_; }

  // The installation folder as given to the last Init, with its trailing
  // separator; empty before the first Init.
  const std::wstring& installFolder() const { return installFolder_; }
  // "major.minor.build.revision" of the server executable, or empty.
  const std::wstring& serverVersion() const { return serverVersion_; }

  // The file access and the registry of the engine; the machine's unless a
  // test puts others here. Both must outlive the engine.
  void SetFileSystem(FileSystem& files) { files_ = &files; }
  void SetRegistryOpener(RegistryOpener opener) { openRegistry_ = std::move(opener); }
  // The process table in which RecoverInterruptedImports ends the children
  // of dead imports; the machine's unless a test puts another here. Must
  // outlive the engine.
  void SetProcessTable(const ProcessTable& processes) { processes_ = &processes; }

  // Who hears of the progress of the transfers and may ask one to stop;
  // null (the default) for nobody. Must outlive its use.
  void SetObserver(TransferObserver* observer) { observer_ = observer; }
  // Whether the observer asked the running transfer (or the last one) to
  // stop. Export and ImportPrepare start without the request.
  bool cancelRequested() const { return cancelRequested_.load(); }
  // Tells the observer that the transfer is at `step` (see TransferObserver;
  // reports within the same step are dropped while the last is less than
  // 100 ms old, unless `force`; `done` is held to a `total` that is not 0).
  // False, then and from now on, when a stop was asked.
  bool ReportProgress(std::wstring_view step, std::uint64_t done = 0, std::uint64_t total = 0,
                      bool force = false);

  // Writes the configuration of the installation into the ZIP archive
  // `archivePath`: the configuration files, the saved registry branches and
  // the databases, then the manifest "content.xml" as the last entry. The
  // archive is written beside its target under a temporary name and moved
  // over the target only when it is complete, so a failed export leaves
  // whatever was at the target untouched and no temporary file behind. A
  // new archive gets mode 0600 (it holds the registry branches and the
  // databases); one that replaces a file keeps that file's mode. A catalogue
  // file that is not a regular file (a FIFO, a device) is refused without
  // waiting on it. True only when the complete archive is in place.
  bool Export(std::wstring_view archivePath);

  // The folder below the installation folder that holds `filePath` (native
  // separators, no trailing one), compared without regard to letter case;
  // empty for a file directly in the installation folder or outside it.
  std::wstring ArchiveFolderOf(std::wstring_view filePath) const;

  // First stage of an import, while the server still runs: unpacks the
  // archive into a new scratch folder "~mc<owner>-N.tmp" in the installation
  // folder while a second thread writes the backup, checks everything that
  // could fail later, stages each new file whole beside its destination and
  // records the plan in the scratch folder's journal. `scratch` is emptied at once and set to the
  // scratch folder as soon as it exists, so that the caller can remove it
  // whatever follows (AbandonImport when this returned true).
  //
  // Refused (false, with an error that names the entry or the reason, and
  // nothing changed: no staged file and no backup of this import left) when
  // the archive cannot be opened or unpacked (overlapping or damaged entries,
  // too little space), its manifest is missing or refused, a group is
  // missing, an entry is not one of the catalogue's configuration files or
  // databases (matched without regard to the case of A-Z), is listed twice,
  // is not a plain file in the archive, its destination exists and is not a
  // plain file, a registry file is not at the archive's top level or writes
  // anything but valid keys and values of the server's branches, the
  // installation's file system has no room for the backup and the staged
  // files, or the backup cannot be written.
  //
  // With ImportMode::kExact the plan also moves aside every catalogue file
  // the archive lacks (a configuration file that travels, a database), and
  // ImportFinal replaces the server's registry branches whole. An archive
  // without the catalogue's required databases or without a registry file
  // is refused then: every backup holds them, and restoring from it would
  // remove the server's data.
  //
  // Only the groups of importGroups() are staged and applied (a restore
  // removes and replaces only within them); every group is checked.
  //
  // With `unchanged` given, an import that would change nothing (compared as
  // PreviewImport compares) is not prepared: true with `*unchanged` set, no
  // scratch folder and no backup left; the caller has nothing to stop. On
  // any true answer `*unchanged` says which it was.
  bool ImportPrepare(std::wstring_view archivePath, std::wstring& scratch,
                     ImportMode mode = ImportMode::kMerge, bool* unchanged = nullptr);

  // Makes every check ImportPrepare makes before anything changes (each
  // entry's size and CRC, the manifest, the catalogue's names, the registry
  // files' scope and syntax, the destination folders, the room on the
  // installation's file system for the unpacked archive, the backup and
  // the staged files), and changes nothing: it unpacks into a scratch folder
  // of its own, writes no backup and stages nothing, and removes the
  // scratch folder. The manifest's groups are all checked, so that every
  // group's reason is logged. True when an import would be accepted.
  bool VerifyArchive(std::wstring_view archivePath);

  // What an import (kMerge) or a restore (kExact) of `archivePath` would
  // change, worked out by the import's own checks and plan: every refusal
  // of VerifyArchive (and, for a restore, of a restore's plan) is the same
  // refusal, logged the same way. The planned files are compared with the
  // installation's (each read once) and the archive's registry files,
  // loaded over the server's branches as the import loads them (a restore:
  // into branches emptied first), with the registry the engine uses. With
  // `withDiff` each configuration file that changes gets its unified diff.
  // Changes nothing: no journal, no backup, no folder made, and the scratch
  // folder it unpacks into is gone again whatever happens. True with
  // `preview` filled; false, with an error, when the archive is refused or
  // the comparison fails (`preview` then holds no changes).
  bool PreviewImport(std::wstring_view archivePath, ImportMode mode, bool withDiff,
                     ImportPreview& preview);

  // The import around a server stop, as a caller that stops the server
  // drives it; each step's server record is opaque to the engine (how the
  // server ran and how to start it again):
  //
  //   ImportPrepare(archive, scratch, mode)   the server runs; false: refused,
  //                                           nothing changed
  //   ServerStopping(scratch, record)         journaled before the stop;
  //                                           false: the import is abandoned
  //   (the caller stops the server; when it cannot: AbandonImport)
  //   ServerStopped(scratch, record)          journaled after the stop, then
  //   && ImportFinal(scratch)                 the apply (or its rollback)
  //   (the caller starts the server again)
  //   FinishImport(scratch)                   always, whatever went before
  //
  // Once a caller has handed the engine a server record for `scratch`, it
  // calls FinishImport: ImportFinal leaves the old files and the scratch
  // folder to it. Without one (no server to stop), ImportFinal finishes the
  // import itself.
  bool ServerStopping(const std::wstring& scratch, std::string_view record);
  bool ServerStopped(const std::wstring& scratch, std::string_view record);

  // Records in the journal of the prepared import in `scratch` how the
  // server ran and how to start it again (`record`), before it is stopped
  // (`stopped` false) and after. False, with an error, when the journal
  // cannot be written: the import must not go on. From a true answer on,
  // the caller calls FinishImport (see above).
  bool RecordServerState(const std::wstring& scratch, std::string_view record, bool stopped);

  // Gives up a prepared import that was not applied: removes its staged
  // files and the scratch folder. The backup stays.
  void AbandonImport(const std::wstring& scratch);
  // Gives up a prepared import that was cancelled: as AbandonImport, and
  // its backup goes too (with the backup folder when the import made it).
  void DiscardPreparedImport(const std::wstring& scratch);

  // Writes a full export into installation folder +
  // "backup/VelastoreBackup_YYYYMMDDhhmmss.zip" (local time). A name already
  // taken gets a counter before ".zip" ("..._1.zip"); the finished archive
  // is linked to its name, so no backup is ever replaced and no partial one
  // is ever under a backup's name. The result of the export; lastBackupPath()
  // names the archive (or the name it was meant to have).
  // `progress` hears of the bytes packed (it may run on another thread).
  bool CreateBackup(const ByteProgress& progress = {});
  const std::wstring& lastBackupPath() const { return lastBackupPath_; }

  // Second stage, while the server is down: saves the server's registry
  // branches, then applies the prepared plan (without ImportPrepare it checks
  // and stages the scratch folder's archive itself): configuration files and
  // databases by renames (the old file aside, the new one in), the registry
  // branches through the registry tool. When any step fails, everything
  // applied is undone (files moved back, the branches restored whole) and an
  // error says so after the reason. The old files and the scratch folder go
  // at the end unless the caller handed over a server state for it
  // (RecordServerState): then the caller calls FinishImport once the server
  // runs again.
  bool ImportFinal(const std::wstring& scratch);

  // Ends an import after the server was started again: removes the old
  // files a committed import moved aside (or the staged files of one that
  // was not applied) and the scratch folder.
  void FinishImport(const std::wstring& scratch);

  // Takes the installation's transfer lock (the file kInstallationLockName
  // in the installation folder), which every transfer into or out of the
  // installation holds from its start to its end, and the recovery of
  // interrupted imports too: whatever system root or process they come
  // from, two never overlap. While another holder has it, this waits,
  // reporting the step "wait" (a stop asked then ends the wait), for at
  // most `limit`. True when `lock` holds it; false with an error logged as
  // `source` (cancelled, waited too long, or the lock file cannot be made),
  // and nothing changed. The system releases it when the process ends.
  bool LockInstallation(FileLock& lock, std::wstring_view source,
                        std::chrono::milliseconds limit = kInstallationLockLimit);
  // Takes the lock only when it is free at once; no message.
  bool TryLockInstallation(FileLock& lock);
  static constexpr std::chrono::milliseconds kInstallationLockLimit{10 * 60 * 1000};

  // Finishes what imports that died in the middle (their process killed)
  // left in the installation: an import that was being applied is rolled
  // back, one that had committed is tidied up, and the temporary files of
  // dead transfers (scratch folders, staged and partial files) are removed.
  // Files of a transfer whose process still runs are never touched. Before
  // anything of a dead import is touched, every process it started that
  // still runs (a registry tool waiting for the registry) is ended; when
  // one cannot be ended, that import is left as it is, with an error.
  // `serverRecords` receives the server states those imports recorded, for
  // the caller to start each server again the way it ran. False when a
  // rollback could not be completed or an import was left (it is tried
  // again next time).
  bool RecoverInterruptedImports(std::vector<std::string>& serverRecords);

  // The ten operations a derived engine may replace, in their fixed order.
  // The export steps add their group to the manifest root and their files to
  // the archive; the import steps apply one manifest group of the import
  // ImportFinal applies (false for a missing group); the catalogue
  // operations append to `list` and cannot fail.
  virtual bool ExportFiles(CZipper& zipper, tinyxml2::XMLElement* root);
  virtual bool ExportRegFile(CZipper& zipper, tinyxml2::XMLElement* root);
  // Saves each branch of `items` into the file `saved` holds for it, the
  // tool's runs at the same time; whether each was saved.
  std::vector<bool> SaveBranches(const std::vector<TransferItem>& items,
                                 const std::vector<ScopedPath>& saved);
  virtual bool ExportDatabase(CZipper& zipper, tinyxml2::XMLElement* root);
  // Called by the manifest check with the root's "version" attribute (UTF-8).
  // This engine accepts every value, also an empty one.
  virtual bool IsVersionSupported(std::string_view version);
  // `run` holds the import's plan, its journal and the registry its
  // branches were saved from.
  virtual bool ImportFiles(ImportRun& run, const tinyxml2::XMLElement* group);
  virtual bool ImportRegFile(ImportRun& run, const tinyxml2::XMLElement* group);
  virtual bool ImportDbFile(ImportRun& run, const tinyxml2::XMLElement* group);
  virtual void GetConfigFiles(TransferList& list);
  virtual void GetRegistryHives(TransferList& list);
  virtual void GetDatabases(TransferList& list);

  // Runs the registry tool once: with `exportKey` it saves the registry
  // branch `keyPath` with everything below it into `filePath`, replacing
  // that file; without, it loads `filePath` into the registry (`keyPath` is
  // not used). Blocks until the tool ends. The tool ends with this process
  // when it is killed meanwhile, and carries this process's owner tag in
  // kTransferOwnerVariable. True exactly when the tool ran and ended with
  // exit code 0; otherwise one warning names the command and the tool's
  // explanation (or why it could not start) and nothing else changes.
  bool ExecuteRegExe(std::wstring_view keyPath, bool exportKey, std::wstring_view filePath);

 protected:
  // For an engine that owns its logger as a member, which is constructed
  // only after the engine: the logger is handed over with UseLogger in the
  // owner's constructor body, before any operation runs.
  explicit KConfigTransfer(Clock& clock);
  // `logger` is not owned and must outlive the engine.
  void UseLogger(KLoggerInterface& logger) { logger_ = &logger; }

  KLoggerInterface& logger() { return *logger_; }
  Clock& clock() { return *clock_; }

  FileSystem& files() { return *files_; }

  // Destroyed only as part of the object that contains it.
  ~KConfigTransfer();

 private:
  // Adds the file `path` to the archive below its folder and lists it in
  // `group` (the manifest's `kind` of entries); on failure logs why, as
  // `source`.
  bool AddFileEntry(CZipper& zipper, tinyxml2::XMLElement* group, const manifest::Group& kind,
                    const std::wstring& path, std::wstring_view source);
  struct FilePlan;
  // What the archive records of its files' Unix mode and owner, by entry.
  struct RecordedModes;
  // A catalogue file as the installation has it, read for a preview.
  struct InstalledFile;
  // A verify's plan, for the preview to compare with the installation:
  // the files it would put in place, the files a restore would remove,
  // the registry files it would load, and the SHA-256 of each unpacked
  // entry. Asked to (`readInstalled`), the verify reads the installation's
  // catalogue files of the groups taken into `installed` while it unpacks
  // (with the bytes of configuration files for a diff: `keepText`). (The
  // element types are complete in engine/import_internal.h, where it is
  // used.)
  struct VerifiedPlan {
    std::vector<FilePlan> files;
    std::vector<PlannedFile> removals;
    std::vector<std::wstring> registryFiles;
    ExtractedDigests digests;
    bool readInstalled = false;
    bool keepText = false;
    std::vector<InstalledFile> installed;
  };

  // ImportPrepare, or with `verifyOnly` its checks alone (VerifyArchive),
  // then the plan they made into `verified` when that is given. With
  // `unchanged` (not for `verifyOnly`) an import that would change nothing
  // stops there (see ImportPrepare).
  bool PrepareImport(std::wstring_view archivePath, std::wstring& scratch, bool verifyOnly,
                     ImportMode mode, VerifiedPlan* verified = nullptr, bool* unchanged = nullptr);
  // Whether the import checked and unpacked in `scratch` would change
  // nothing (`unchanged`), compared as the preview compares; when it would
  // not, the scratch folder goes and `scratch` is emptied. False, with an
  // error, when it is refused or the comparison fails.
  bool SettleUnchanged(std::wstring& scratch, const tinyxml2::XMLElement* root,
                       const RecordedModes& recorded, ImportMode mode, ExtractedDigests& digests,
                       bool& unchanged);
  // Whether `path` is one of the catalogue's databases (compared as the
  // registry compares names).
  bool IsCatalogueDatabase(const std::wstring& path);
  // Drops from a plan what belongs to a group that importGroups() does not
  // take: the planned files, a restore's removals and the registry files.
  void KeepTakenGroups(std::vector<FilePlan>& plans, std::vector<PlannedFile>& removals,
                       std::vector<std::wstring>& registryFiles);
  // PrepareImport's steps, in their order; each logs why it refuses. The
  // archive opens with the passphrase (OpenWithPassphrase) and none of its
  // entries would be unpacked over the journal.
  bool OpenArchiveToUnpack(CUnzipper& unzipper, std::wstring_view archivePath,
                           std::uint64_t& announced, bool& encrypted);
  // The archive opens, has entries that do not overlap and announces
  // `announced` bytes unpacked.
  bool OpenArchiveToImport(CUnzipper& unzipper, std::wstring_view archivePath,
                           std::uint64_t& announced);
  // The passphrase opens every entry of an encrypted archive (`encrypted`),
  // or none is given for one that is not (engine/archive_authenticity.h).
  bool OpenWithPassphrase(CUnzipper& unzipper, std::wstring_view archivePath, bool& encrypted);
  // Every entry unpacked (`digests`) matches the manifest `root`.
  bool CheckEntryDigests(const tinyxml2::XMLElement* root, const ExtractedDigests& digests,
                         bool encrypted);
  // Room for the unpacked archive and the backup (`backupSize`), each on
  // its own file system.
  bool CheckRoomToUnpack(std::wstring_view archivePath, std::uint64_t announced,
                         std::uint64_t backupSize);
  // A new scratch folder in the installation folder, named for this process.
  bool MakeScratchFolder(std::wstring& scratch);
  // Unpacks the archive into `scratch` while another thread writes the
  // backup (not for `verifyOnly`), reporting both as one count of `total`
  // bytes; for `verifyOnly` that thread reads the installation's files for
  // `verified` when it asks for them. Whether the archive was unpacked;
  // `backupWritten` whether the backup was; `digests` the SHA-256 of each
  // file entry, by name.
  bool UnpackBesideBackup(CUnzipper& unzipper, const std::wstring& scratch, std::uint64_t total,
                          bool verifyOnly, VerifiedPlan* verified, bool& backupWritten,
                          ExtractedDigests& digests);
  // Reports the last count, `total`, of the step being reported (the
  // unpacking when none was).
  void ReportStepEnd(std::uint64_t total);
  // The catalogue files of the groups taken, each read once into
  // `plan.installed` (engine/import_preview.cpp).
  void ReadInstalledFiles(VerifiedPlan& plan);
  // The unpacked manifest, loaded and accepted.
  bool ReadImportManifest(std::wstring_view archivePath, const std::wstring& scratch,
                          tinyxml2::XMLDocument& document);
  // A verify's plan: every group checked, and every reason told; with
  // ImportMode::kExact a restore's removals too. The plan, with the
  // unpacked entries' `digests`, goes into `verified` when that is given.
  bool VerifyPlan(const std::wstring& scratch, const tinyxml2::XMLElement* root,
                  const RecordedModes& recorded, ImportMode mode, ExtractedDigests& digests,
                  VerifiedPlan* verified);
  // PreviewImport's comparisons (engine/import_preview.cpp): the planned
  // and removed files with the installation's, and the server's registry
  // branches now with what the archive's registry files make of them.
  // Each logs why it fails.
  bool PreviewFiles(const std::wstring& scratch, const VerifiedPlan& plan, bool withDiff,
                    ImportPreview& preview);
  bool PreviewRegistry(const VerifiedPlan& plan, ImportMode mode, ImportPreview& preview);
  // Logs that the import of `archivePath` was cancelled before the server
  // was stopped; false.
  bool RefuseCancelled(std::wstring_view archivePath, ImportMode mode);
  // Whether the archive was `unpacked` whole (`failure` tells why not) and
  // the backup is there (not `backupMissing`).
  bool CheckUnpacked(std::wstring_view archivePath, ImportMode mode, const ZipFailure& failure,
                     bool unpacked, bool backupMissing);
  // The import's plan (with an exact import's removals), its room checked,
  // its new files staged and the plan recorded in `journal`; on failure
  // nothing staged remains.
  bool StageAndRecordPlan(std::wstring_view archivePath, const std::wstring& scratch,
                          const tinyxml2::XMLElement* root, const RecordedModes& recorded,
                          ImportMode mode, ImportJournal& journal);
  // Writes the export into `archivePath`, replacing a file there with
  // `replace`; without, the archive takes the first free name from
  // `archivePath` on ("_1" and up before ".zip"), set in `finalPath`.
  // `progress` hears of the bytes packed; false from it stops the export.
  bool ExportArchive(std::wstring_view archivePath, bool replace, std::wstring* finalPath,
                     const ByteProgress& progress);
  // ExportArchive's steps. Opens `zipper` on a new partial file beside
  // `archive`, held by `partial`; when that fails, says why and leaves the
  // zipper closed, so that the first entry fails.
  void OpenPartialArchive(CZipper& zipper, FileReplacement& partial, const std::wstring& archive);
  // Saves the manifest `document` in a folder of its own and adds it.
  bool AddManifestToArchive(CZipper& zipper, const tinyxml2::XMLDocument& document,
                            const std::wstring& archive);
  // Adds the registry branch saved in the file `saved` and lists it in the
  // registry `group` of the manifest.
  bool AddSavedBranch(CZipper& zipper, tinyxml2::XMLElement* group, const std::wstring& saved);

  // The import's checks and plan: each entry of a file group against the
  // catalogue, its source in `scratch` and its destination; the registry
  // files; all groups of the manifest `root`. Log and return false on the
  // first refusal. A file that the import re-creates takes what `recorded`
  // allows of the archive's mode and owner for it (see PlanGroup). With
  // `makeFolders` a destination's missing folder is made (durably); without
  // (a verify) nothing is changed.
  bool PlanGroup(const std::wstring& scratch, const tinyxml2::XMLElement* group,
                 const manifest::Group& kind, std::wstring_view source,
                 const RecordedModes& recorded, bool makeFolders, std::vector<FilePlan>& plans);
  bool PlanRegistry(const std::wstring& scratch, const tinyxml2::XMLElement* group,
                    std::vector<std::wstring>& registryFiles);
  // PlanGroup's steps for one entry `name`, each logging its refusal as
  // `source`: the catalogue item it replaces (or null); its unpacked file
  // and its destination's folder (made with `makeFolders`); what is at the
  // destination now, or the mode and owner a re-created file gets.
  const TransferItem* MatchCatalogue(const TransferList& items, const std::wstring& name,
                                     const manifest::Group& kind, std::wstring_view source);
  bool PlanSourceAndFolder(FilePlan& plan, const std::wstring& name, std::wstring_view source,
                           bool makeFolders);
  bool PlanDestination(FilePlan& plan, const std::wstring& name, std::wstring_view source,
                       const RecordedModes& recorded);
  bool PlanImport(const std::wstring& scratch, const tinyxml2::XMLElement* root,
                  const RecordedModes& recorded, std::vector<FilePlan>& plans,
                  std::vector<std::wstring>& registryFiles);
  // The bytes of the catalogue's files as they are now: what the backup
  // holds at most.
  std::uint64_t CurrentStateSize();
  // Whether the backup folder `backupPath` exists on another file system
  // than the installation folder `installPath` (a mount of its own).
  bool BackupFolderApart(const std::string& installPath, const std::string& backupPath) const;
  // Whether the installation's file system holds the staged copies (of
  // files unpacked on another device); logs the figures when not.
  bool CheckFreeSpace(const std::vector<FilePlan>& plans);
  // An exact import's removals: every catalogue file that travels and is
  // not in `plans` but exists, with the name it goes aside to. Logs and
  // returns false when the archive lacks a required database or holds no
  // registry file (`registryFiles`), or a destination is not a plain file.
  bool PlanRemovals(const std::vector<FilePlan>& plans,
                    const std::vector<std::wstring>& registryFiles,
                    std::vector<PlannedFile>& removals);
  // The removal of the catalogue `item` (of the databases with `database`)
  // when a file is there, into `removals`.
  bool PlanRemoval(const TransferItem& item, bool database, std::vector<PlannedFile>& removals);
  // Writes each new file whole beside its destination (with the mode and
  // owner of its plan, flushed); on failure nothing staged remains.
  bool StageFiles(std::vector<FilePlan>& plans, std::vector<PlannedFile>& staged);
  // RecoverInterruptedImports' steps. One dead import's scratch folder:
  // its processes ended, its journal resolved (rolled back, tidied up), the
  // server record it holds added to `serverRecords`, and the folder removed;
  // false when it is left for the next start.
  bool RecoverImport(const std::string& scratch, std::wstring_view owner,
                     std::vector<std::string>& serverRecords);
  bool RollBackInterrupted(const std::string& scratch, const JournalState& state);
  // Resolves the import in `scratch` whose journal says `state`, whatever
  // its phase: a committed one loses the old files aside; one rolled back
  // or never applied its staged files; an unfinished one is rolled back
  // with `rollBack` (the recovery of a dead import), and is otherwise (in
  // the process whose own rollback failed) kept with everything that can
  // finish it, as is any import with an old file still aside. True when
  // nothing of it is left to do: the scratch folder may go.
  bool ResolveImport(const std::string& scratch, const JournalState& state, bool rollBack);
  // The temporary files of dead transfers below `install`; the old files
  // aside too when `allResolved`. True when any was found.
  bool RemoveDeadTransferFiles(const std::string& install, bool allResolved);
  // Moves the planned files of one group (`indexes` into run's plan) into
  // place.
  bool ApplyPlannedFiles(const ImportRun& run, const std::vector<std::size_t>& indexes,
                         std::wstring_view source);
  // ImportFinal's steps, in their order; each logs why it fails. The
  // scratch folder's manifest, loaded and accepted: its root, or null.
  const tinyxml2::XMLElement* LoadFinalManifest(const std::wstring& scratch,
                                                tinyxml2::XMLDocument& document);
  // The plan into `run`: the prepared one from the journal, or one made and
  // staged now (PlanUnprepared, the journal `begun` or not).
  bool LoadPlan(const std::wstring& scratch, const tinyxml2::XMLElement* root, ImportRun& run);
  bool PlanUnprepared(const std::wstring& scratch, const tinyxml2::XMLElement* root, bool begun,
                      ImportRun& run);
  // The server's registry branches saved for the rollback and journaled.
  bool SaveServerBranches(const std::wstring& scratch, ImportRun& run);
  // The three apply steps through the virtual table, then the commit.
  bool ApplyPlan(const tinyxml2::XMLElement* root, ImportRun& run);
  // Undoes what ApplyPlan applied and says so after the reason.
  void RollBackApplied(ImportRun& run);
  // A restore's removal of the server's registry branches, in one
  // transaction.
  bool RemoveServerBranches(Registry& registry);

  std::wstring serverVersion_;
  std::wstring installFolder_;
  SecretText passphrase_;
  ImportGroups groups_;
  KLoggerInterface* logger_;
  Clock* clock_;
  FileSystem* files_;
  RegistryOpener openRegistry_;
  const ProcessTable* processes_ = nullptr;  // null: the machine's
  std::wstring lastBackupPath_;
  bool backupFolderMade_ = false;  // by the last ImportPrepare
  std::wstring exportTarget_;      // the archive the running export writes
  // The scratch folder whose import the caller ends with FinishImport.
  std::wstring finishedByCaller_;
  TransferObserver* observer_ = nullptr;
  std::atomic<bool> cancelRequested_{false};  // read by the backup's thread too
  std::wstring reportedStep_;
  std::uint32_t reportedTick_ = 0;
};

// `unixSeconds` as local time (time zone and daylight saving of the system)
// formatted by the wcsftime pattern `pattern`, at most 255 characters;
// "Invalid DateTime" when the time cannot be converted or lies outside the
// years 100 to 9999.
std::wstring FormatLocalTime(std::int64_t unixSeconds, std::wstring_view pattern);

}  // namespace portavo
