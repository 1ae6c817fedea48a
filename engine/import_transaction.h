// The pieces of an import that make it one transaction: temporary names that
// say which process wrote them, the journal in the scratch folder, the plan
// of renames, and the rollback that undoes a plan whatever step it reached.
//
// An import stages every new file whole beside its destination while the
// server still runs. After the stop, applying is renames: each old file is
// moved aside, the new one moved in, then the registry branches are loaded.
// The journal records, before each phase begins, what is needed to undo it:
// the server's run record (so that it can be started again), the plan (each
// destination with its staged and aside names) and the saved state of the
// server's registry branches. Rollback reads only the journal and what is on
// disk, so it can run again after a crash in the middle of a rollback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace portavo {

class FileSystem;
class KLoggerInterface;
struct ZipFailure;

namespace transfer_names {

// A scratch folder in the installation folder, holding the unpacked archive
// and the journal.
inline constexpr std::wstring_view kScratchPrefix = L"~mc";
// A new file staged beside its destination.
inline constexpr std::wstring_view kStagedPrefix = L".~pv";
// An old file moved aside while its replacement is put in.
inline constexpr std::wstring_view kAsidePrefix = L".~pa";
// An archive (export or backup) that grows beside its target.
inline constexpr std::wstring_view kPartialArchivePrefix = L".~pz";
// A registry branch saved by the registry tool.
inline constexpr std::wstring_view kSavedBranchPrefix = L"~mr";
// A folder holding "content.xml" while it is written and added.
inline constexpr std::wstring_view kManifestFolderPrefix = L"~mm";
// The journal in the scratch folder.
inline constexpr char kJournalName[] = "transfer.journal";
// The lock file every transfer on the installation holds while it runs.
inline constexpr char kInstallationLockName[] = ".portavo-transfer.lock";

}  // namespace transfer_names

// Whether anything is at the native `path`; a symbolic link counts by
// itself, even when it points nowhere. A path that cannot be looked at is
// taken as absent.
bool Exists(FileSystem& files, const std::string& path);

// The reason of a failed write (an errno value), the lack of space named as
// such.
std::wstring WriteFailureText(int error);

// What went wrong in the ZIP layer, for a message: the kind, the entry, the
// file written or read and the system's reason.
std::wstring DescribeZipFailure(const ZipFailure& failure);

// Why an archive cannot be opened or unpacked, one text per cause: no such
// file, a folder, no ZIP archive, a damaged entry (named), a refused entry
// name, two entries of one name, an unsupported entry; otherwise as
// DescribeZipFailure.
std::wstring ArchiveFailureText(const ZipFailure& failure);

// This process as the writer of temporary files: "<pid>-<start time>", which
// no other process can share while this one runs, nor one that comes later.
std::wstring TransferOwnerTag();

// The environment variable that every process a transfer starts carries,
// set to TransferOwnerTag(): so the processes a dead transfer left running
// can be found and ended before its work is undone.
inline constexpr std::string_view kTransferOwnerVariable = "PORTAVO_TRANSFER_OWNER";

// `prefix` followed by this process's tag and "-": the prefix to hand to
// CreateUniqueTemp so that the name says who wrote it.
std::wstring OwnedPrefix(std::wstring_view prefix);

// A new name `prefix` + tag + "-" + a number + ".tmp" that this process has
// not handed out before; nothing is created.
std::wstring NewOwnedName(std::wstring_view prefix);

// The owner tag in `name` when it has the form `prefix` + tag + "-" + hex
// digits + ".tmp"; nothing otherwise.
std::optional<std::wstring> OwnerTagOf(std::wstring_view name, std::wstring_view prefix);

// Whether the process named by `tag` still runs (the same id and start time).
bool OwnerRuns(std::wstring_view tag);

// Removes the files (and folders) in `folder` named `prefix` + tag + ... whose
// writer has ended, and the files growing beside such a name under a whole-
// file replacement's temporary name ("." + name + "~XXXXXXXX.tmp"): what
// killed transfers (and the registry tool they ran) left there. True when
// any was found.
bool RemoveDeadLeftovers(FileSystem& files, const std::string& folder, std::wstring_view prefix);

// Writes `content` whole into the new file `temporary` (mode 0600), makes it
// durable and renames it over `path`, then flushes the folder: a crash
// leaves the old file or the new one, never a torn one. 0, or the errno
// value of the failed step; the temporary file is removed again then.
int ReplaceFileDurably(FileSystem& files, const std::string& temporary, const std::string& path,
                       std::string_view content);

// One file of the plan: native paths.
struct PlannedFile {
  std::string source;  // the entry in the scratch folder, as unpacked
  std::string destination;
  std::string staged;     // the new file, beside the destination
  std::string aside;      // where the old file goes while the new one moves in
  bool hadOld = false;    // a file was at the destination when the plan was made
  bool database = false;  // of the databases group (else configuration files)
  // An exact import removes the destination: it is moved aside and nothing
  // moves in (source and staged are empty).
  bool remove = false;
};

// The saved state of one server registry branch.
struct SavedBranch {
  RegistryRoot root = RegistryRoot::kLocalMachine;
  std::string file;  // registry file with the whole branch; empty when absent
  bool existed = false;
};

// How far an import came, as its journal says. Each record moves the
// import on, and is written (durably) before the step it announces:
//
//   record       from                        to                 written by
//   begin        -                           kBegun             Begin: ImportPrepare, or
//                                                                 ImportFinal of an unprepared
//                                                                 scratch folder
//   server       (any; the phase stays)      -                  RecordServer: RecordServerState
//   plan         kBegun                      kPlanned           RecordPlan: ImportPrepare, or
//                                                                 ImportFinal as for begin
//   branches     kPlanned                    kBranchesSaved     RecordBranches: ImportFinal,
//                                                                 before the first rename
//   registry     kBranchesSaved              kRegistryApplying  RecordRegistryApplying:
//                                                                 ImportRegFile
//   commit       kBranchesSaved or           kCommitted         RecordCommit: ImportFinal
//                kRegistryApplying
//   rolled-back  kPlanned to                 kRolledBack        RecordRolledBack: ImportFinal's
//                kRegistryApplying                                rollback, the recovery
//
// A commit record outweighs a rolled-back one after it (a commit whose
// write was reported failed, then rolled back): the import counts as
// committed. KConfigTransfer::ResolveImport resolves every phase.
enum class ImportPhase {
  kBegun,             // nothing planned: nothing to undo
  kPlanned,           // new files staged beside their destinations
  kBranchesSaved,     // the server's registry branches saved; files may be renamed
  kRegistryApplying,  // the registry branches being loaded: a rollback restores them
  kCommitted,         // applied whole; old files may still be aside
  kRolledBack,        // undone whole; staged files may remain
};

// Whether an import in `phase` had begun to apply its plan and neither
// committed nor was rolled back: only a rollback ends it.
inline bool IsUnfinished(ImportPhase phase) {
  return phase == ImportPhase::kPlanned || phase == ImportPhase::kBranchesSaved ||
         phase == ImportPhase::kRegistryApplying;
}

// What a journal says about its import.
struct JournalState {
  std::string owner;
  std::string installFolder;
  // The last server record the caller journaled (opaque to the engine), and
  // whether the server had been stopped by then.
  std::optional<std::string> server;
  bool serverStopped = false;
  ImportPhase phase = ImportPhase::kBegun;
  // The import replaces the server's registry branches whole and removes
  // the catalogue's files the archive lacks (a restore).
  bool exact = false;
  // The import loads (a restore: replaces) the server's registry branches;
  // false when it leaves them as they are (its groups lack the registry).
  bool registry = true;
  std::vector<PlannedFile> files;
  std::vector<SavedBranch> branches;
};

// The journal of one import, a file of one JSON record per line in the
// scratch folder. Each record is flushed to disk before the step it
// announces begins.
class ImportJournal {
 public:
  ImportJournal(FileSystem& files, std::string scratchFolder);

  // The first record: who runs the import and on which installation.
  int Begin(std::string_view installFolder);
  // How the server ran and how to start it again (opaque to the engine);
  // `stopped` once it has been stopped.
  int RecordServer(std::string_view record, bool stopped);
  int RecordPlan(const std::vector<PlannedFile>& files, bool exact, bool registry = true);
  int RecordBranches(const std::vector<SavedBranch>& branches);
  int RecordRegistryApplying();
  int RecordCommit();
  int RecordRolledBack();

  // The state the journal in `scratchFolder` records; nothing when there is
  // no journal or its first record cannot be read. A torn last line (a crash
  // while it was written) is ignored.
  static std::optional<JournalState> Read(FileSystem& files, const std::string& scratchFolder);

  const std::string& path() const { return path_; }

 private:
  int Append(const std::string& line);

  FileSystem& files_;
  std::string path_;
};

// Undoes what `state` planned, from whatever step it reached: every old file
// moved back (a removed one too; a new file that had no old one removed),
// every staged file
// removed, and, when the registry was being loaded, the server's branches
// restored whole from their saved state (keys and values the import added
// removed). Each step that fails is logged with `source` and the rest still
// runs. True when everything was restored.
bool RollBackPlan(FileSystem& files, Registry* registry, const JournalState& state,
                  KLoggerInterface& logger, std::wstring_view source);

// Removes the staged file of `file`, when it has one.
void RemoveStagedFile(FileSystem& files, const PlannedFile& file);

// Removes the aside files of a committed plan. True when all are gone.
bool RemoveAsideFiles(FileSystem& files, const JournalState& state);

// Saves each server branch (HKLM and HKCU) of `registry` into a registry file
// in `folder`, or records that it does not exist. False (with `error` set to
// the reason) when a branch that exists cannot be saved.
bool SaveServerBranches(Registry& registry, FileSystem& files, const std::string& folder,
                        std::vector<SavedBranch>& branches, std::wstring& error);

}  // namespace portavo
