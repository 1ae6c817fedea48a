// KConfigTransfer: the import's apply while the server is down, its
// rollback on a failure, and the end of an import.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "contract/server_contract.h"
#include "engine/backup_record.h"
#include "engine/config_transfer.h"
#include "engine/import_internal.h"
#include "engine/import_transaction.h"
#include "engine/manifest.h"
#include "logging/logger_interface.h"
#include "platform/registry/registry.h"
#include "platform/system/file_system.h"
#include "util/files.h"
#include "util/path.h"
#include "util/text.h"

namespace portavo {

using namespace import_internal;

namespace {

// Carries an import out as a sequence of steps written to a journal in the scratch folder, so that
// a failure at one step can be undone from what the journal names. ImportFinal loads the manifest
// and the plan into an ImportRun, saves the registry branches, then moves config files, registry
// and database files into place and records the commit. Each step reads the plan and phase from
// that shared ImportRun. FinishImport or AbandonImport clears up afterwards. A caller that stops
// the server reports it through ServerStopping and ServerStopped before ImportFinal, and this
// leaves FinishImport to that caller.
constexpr std::wstring_view kFinalSource = L"KConfigTransfer::ImportFinal";
constexpr std::wstring_view kRegSource = L"KConfigTransfer::ImportRegFile";

}  // namespace

// Besides writing the journal, a success stores the scratch path in finishedByCaller_, which
// ImportFinal compares to decide whether it calls FinishImport itself. A failed write leaves the
// member as it was.
bool KConfigTransfer::RecordServerState(const std::wstring& scratch, std::string_view record,
                                        bool stopped) {
  ImportJournal journal(*files_, Utf8(scratch));
  if (const int error = journal.RecordServer(record, stopped); error != 0) {
    LogJournalFailure(*logger_, L"KConfigTransfer::Import", journal, error);
    return false;
  }
  finishedByCaller_ = scratch;
  return true;
}

// Called before the server goes down, so a journal failure can still end the import: the staged
// files and the scratch folder are removed before false is returned.
bool KConfigTransfer::ServerStopping(const std::wstring& scratch, std::string_view record) {
  if (!RecordServerState(scratch, record, /*stopped=*/false)) {
    AbandonImport(scratch);
    return false;
  }
  return true;
}

// Unlike ServerStopping, a failure here abandons nothing: the staged files and the scratch folder
// stay, and the caller has to act on the false.
bool KConfigTransfer::ServerStopped(const std::wstring& scratch, std::string_view record) {
  return RecordServerState(scratch, record, /*stopped=*/true);
}

// Meant for an import that has not moved anything yet: it removes staged files but puts no old
// file back. Once ApplyPlan has started, the way back is RollBackApplied.
void KConfigTransfer::AbandonImport(const std::wstring& scratch) {
  if (finishedByCaller_ == scratch) {
    finishedByCaller_.clear();
  }
  // The journal names the staged files, so it has to be read before the scratch folder is deleted
  // with it. Without a readable journal only the folder goes.
  const std::optional<JournalState> state = ImportJournal::Read(*files_, Utf8(scratch));
  if (state) {
    for (const PlannedFile& file : state->files) {
      RemoveStagedFile(*files_, file);
    }
  }
  DeleteFolderTree(scratch);
}

// Goes further than AbandonImport: the backup at lastBackupPath_ is withdrawn too, and the backup
// folder is removed if backupFolderMade_ is set. The backup is withdrawn first because it would
// otherwise still be in that folder.
void KConfigTransfer::DiscardPreparedImport(const std::wstring& scratch) {
  AbandonImport(scratch);
  WithdrawBackup(*files_, Utf8(lastBackupPath_));
  if (backupFolderMade_) {
    files_->RemoveFolder(Utf8(ConcatStrings(installFolder_, server::kBackupFolder)));
  }
}

bool KConfigTransfer::ImportFinal(const std::wstring& scratch) {
  // The document owns the elements that root and the groups found under it point to, so it must
  // live until ApplyPlan has returned.
  tinyxml2::XMLDocument document;
  const tinyxml2::XMLElement* root = LoadFinalManifest(scratch, document);
  if (root == nullptr) {
    return false;
  }
  ImportRun run(*files_, Utf8(scratch));
  // Neither call touches the installed files or the registry branches, so a failure here returns
  // without a rollback.
  if (!LoadPlan(scratch, root, run) || !SaveServerBranches(scratch, run)) {
    return false;
  }
  // From here on a stop asked for changes nothing: the import goes through
  // or rolls back on a failure.
  if (!ApplyPlan(root, run)) {
    RollBackApplied(run);
    return false;
  }
  logger_->LogInfo(kFinalSource, L"Database successfully imported.");
  if (finishedByCaller_ != scratch) {
    // No server to start again: the old files and the scratch folder go
    // now. Otherwise they go once the server runs again (FinishImport):
    // removing a large file takes time the server need not be down for.
    FinishImport(scratch);
  }
  return true;
}

// The returned root points into the caller's document. Null stands for every failure: an
// unreadable manifest, a missing root or a manifest that CheckManifest rejects.
const tinyxml2::XMLElement* KConfigTransfer::LoadFinalManifest(const std::wstring& scratch,
                                                               tinyxml2::XMLDocument& document) {
  const std::wstring manifestPath = ManifestPath(scratch);
  std::wstring errorText;
  if (!LoadManifest(document, manifestPath, errorText, *files_)) {
    logger_->LogError(kFinalSource, L"%s", errorText);
    return nullptr;
  }
  // The result is held back until the root has been tested, so a document without a root gets its
  // own log line before the function returns.
  const bool accepted = CheckManifest(document, *this);
  const tinyxml2::XMLElement* root = document.RootElement();
  if (root == nullptr) {
    logger_->LogError(kFinalSource, L"Missing root-tag in '%s'", manifestPath);
    return nullptr;
  }
  return accepted ? root : nullptr;
}

// Fills run.state from the journal in one of two ways. A phase past kBegun means the files are
// already planned, and just the registry files are planned again. With no journal, or one at
// kBegun, PlanUnprepared does the planning now and the journal is read a second time.
bool KConfigTransfer::LoadPlan(const std::wstring& scratch, const tinyxml2::XMLElement* root,
                               ImportRun& run) {
  std::optional<JournalState> state = ImportJournal::Read(*files_, Utf8(scratch));
  if (state && state->phase != ImportPhase::kBegun) {
    // Prepared: the registry files, which stay in the scratch folder, are
    // checked once more, when the import takes them.
    if (state->registry &&
        !PlanRegistry(scratch, FindManifestGroup(root, manifest::kRegistry), run.registryFiles)) {
      AbandonImport(scratch);
      return false;
    }
  } else if (!PlanUnprepared(scratch, root, state.has_value(), run)) {
    return false;
  } else if (state = ImportJournal::Read(*files_, Utf8(scratch)); !state) {
    logger_->LogError(kFinalSource, L"Unable to read the import's journal '%s'",
                      Wide(run.journal.path()));
    return false;
  }
  run.state = *state;
  // Splits the plan by index, keeping its order, because config files go in before the registry
  // and database files after it. With files marked database, config, database, databaseFiles
  // becomes 0, 2 and configFiles becomes 1.
  for (std::size_t i = 0; i < run.state.files.size(); ++i) {
    (run.state.files[i].database ? run.databaseFiles : run.configFiles).push_back(i);
  }
  return true;
}

bool KConfigTransfer::PlanUnprepared(const std::wstring& scratch, const tinyxml2::XMLElement* root,
                                     bool begun, ImportRun& run) {
  // A journal that is already at kBegun is not begun again; the 0 skips straight to planning.
  if (const int error = begun ? 0 : run.journal.Begin(Utf8(installFolder_)); error != 0) {
    LogJournalFailure(*logger_, kFinalSource, run.journal, error);
    return false;
  }
  std::vector<FilePlan> plans;
  std::vector<PlannedFile> staged;
  if (!PlanImport(scratch, root, RecordedModes{}, plans, run.registryFiles) ||
      !StageFiles(plans, staged)) {
    return false;
  }
  // The plan is recorded as not exact, so ImportRegFile loads the registry files over the existing
  // branches instead of removing those first.
  if (const int error = run.journal.RecordPlan(staged, /*exact=*/false); error != 0) {
    LogJournalFailure(*logger_, kFinalSource, run.journal, error);
    // The journal could not take the plan, so a later AbandonImport would not find these files in
    // it. They are removed from the local list while it still exists.
    RemoveStagedFiles(*files_, staged);
    return false;
  }
  return true;
}

// Opens the registry into run.registry, which ImportRegFile and the rollback use later, and saves
// the branches before anything is changed. As no file has been moved yet, a failure needs
// AbandonImport and no rollback.
bool KConfigTransfer::SaveServerBranches(const std::wstring& scratch, ImportRun& run) {
  // The registry branches as they are now, for the rollback.
  RegStatus openStatus = kRegOk;
  run.registry = openRegistry_ ? openRegistry_(&openStatus) : nullptr;
  std::wstring saveError;
  if (!run.registry) {
    saveError = RegistryErrorText(openStatus);
  }
  // The portavo:: qualifier is needed: inside this member function the plain name would find the
  // member and hide the free function.
  if (!run.registry || !portavo::SaveServerBranches(*run.registry, *files_, Utf8(scratch),
                                                    run.state.branches, saveError)) {
    logger_->LogError(kFinalSource, L"Unable to save the server's registry branches: %s",
                      saveError);
    AbandonImport(scratch);
    return false;
  }
  if (const int error = run.journal.RecordBranches(run.state.branches); error != 0) {
    LogJournalFailure(*logger_, kFinalSource, run.journal, error);
    AbandonImport(scratch);
    return false;
  }
  // Keeps the phase in memory in step with the journal, since RollBackPlan is given run.state and
  // does not get the journal.
  run.state.phase = ImportPhase::kBranchesSaved;
  return true;
}

// The order is config files, registry, database files, commit. Any false, also one from
// RecordCommit, makes ImportFinal roll back, so an import counts as done only when the commit is
// in the journal.
bool KConfigTransfer::ApplyPlan(const tinyxml2::XMLElement* root, ImportRun& run) {
  ReportProgress(transfer_steps::kApply);
  if (!ImportFiles(run, FindManifestGroup(root, manifest::kFiles))) {
    return false;
  }
  logger_->LogInfo(kFinalSource, L"Config files successfully imported.");
  ReportProgress(transfer_steps::kRegistry);
  if (!ImportRegFile(run, FindManifestGroup(root, manifest::kRegistry))) {
    return false;
  }
  if (run.state.registry) {
    logger_->LogInfo(kFinalSource, L"Registry hive successfully imported.");
  }
  if (!ImportDbFile(run, FindManifestGroup(root, manifest::kDatabases))) {
    return false;
  }
  if (const int error = run.journal.RecordCommit(); error != 0) {
    LogJournalFailure(*logger_, kFinalSource, run.journal, error);
    return false;
  }
  return true;
}

void KConfigTransfer::RollBackApplied(ImportRun& run) {
  if (RollBackPlan(*files_, run.registry.get(), run.state, *logger_, kFinalSource)) {
    // Recorded only after a complete rollback. After an incomplete one the journal keeps its
    // earlier phase, by which ResolveImport can tell that the old files and saved branches are
    // still needed.
    run.journal.RecordRolledBack();
    logger_->LogError(kFinalSource,
                      L"The import was rolled back: the installation's files and registry "
                      L"branches are as they were before it.");
  } else {
    logger_->LogError(kFinalSource,
                      L"The import could not be rolled back completely; the backup '%s' holds "
                      L"the configuration from before it.",
                      lastBackupPath_);
  }
}

// Serves both outcomes: after a commit the old files go, after a complete rollback the staged
// ones. If ResolveImport returns false, the scratch folder stays with its journal. With no
// readable journal there is nothing to resolve and the folder is deleted.
void KConfigTransfer::FinishImport(const std::wstring& scratch) {
  if (finishedByCaller_ == scratch) {
    finishedByCaller_.clear();
  }
  const std::optional<JournalState> state = ImportJournal::Read(*files_, Utf8(scratch));
  if (state && !ResolveImport(Utf8(scratch), *state, /*rollBack=*/false)) {
    return;
  }
  DeleteFolderTree(scratch);
}

// True means the scratch folder is no longer needed. With rollBack set, an import that was planned
// but not committed is undone through RollBackInterrupted; without it, such an import is cleared
// up only if no rollback is left unfinished.
bool KConfigTransfer::ResolveImport(const std::string& scratch, const JournalState& state,
                                    bool rollBack) {
  switch (state.phase) {
    case ImportPhase::kCommitted:
      RemoveAsideFiles(*files_, state);
      return true;
    case ImportPhase::kPlanned:
    case ImportPhase::kBranchesSaved:
    case ImportPhase::kRegistryApplying:
      if (rollBack) {
        return RollBackInterrupted(scratch, state);
      }
      if (state.phase == ImportPhase::kRegistryApplying) {
        // A rollback that could not be completed: the journal, the saved
        // branches and the old files moved aside are all that can finish it
        // (the next Init after this process ends tries again). Nothing goes.
        return false;
      }
      break;
    case ImportPhase::kBegun:
    case ImportPhase::kRolledBack:
      break;
  }
  // In this process an old file still aside means its rollback did not
  // finish: it is left for the recovery.
  if (!rollBack &&
      std::any_of(state.files.begin(), state.files.end(), [this](const PlannedFile& file) {
        // One old file still aside is enough to keep everything. For example, at kBranchesSaved
        // with two replaced files of which one is back in place, the other's aside file exists, so
        // the result is false and no staged file is removed.
        return !file.aside.empty() && Exists(*files_, file.aside);
      })) {
    return false;
  }
  RemoveStagedFiles(*files_, state.files);
  return true;
}

// Works by renames in up to two steps per file. A replaced file is moved aside and the staged one
// takes its place; a new file needs the second step alone, a removed file the first alone. A
// failure returns at once and leaves the earlier moves as they are, for RollBackApplied to undo.
bool KConfigTransfer::ApplyPlannedFiles(const ImportRun& run,
                                        const std::vector<std::size_t>& indexes,
                                        std::wstring_view source) {
  std::set<std::string> folders;
  for (const std::size_t index : indexes) {
    const PlannedFile& file = run.state.files[index];
    if (file.remove) {
      // A restore: the backup did not hold this file.
      logger_->LogInfo(source, L"Remove file: <%s>", Wide(file.destination));
    } else {
      logger_->LogInfo(source, L"Import file: <%s>", Wide(file.source));
    }
    if (file.remove || file.hadOld) {
      // The old file has to leave before the staged one arrives: it is what a rollback puts back,
      // and the destination must be free for the next rename.
      if (const int error = files_->Rename(file.destination, file.aside); error != 0) {
        logger_->LogError(source, L"Unable to move '%s' aside to '%s'. Reason: %s",
                          Wide(file.destination), Wide(file.aside), WriteFailureText(error));
        return false;
      }
    }
    if (!file.remove) {
      if (const int error = files_->Rename(file.staged, file.destination); error != 0) {
        logger_->LogError(source, L"Unable to move '%s' to '%s'. Reason: %s", Wide(file.staged),
                          Wide(file.destination), WriteFailureText(error));
        return false;
      }
    }
    folders.insert(FolderOf(file.destination));
  }
  // Flushes the folders so that the renames are on disk before the import goes on to its next step
  // and finally records the commit. The set holds each folder once: three files in two folders
  // give two flushes.
  for (const std::string& folder : folders) {
    if (const int error = files_->FlushFolder(folder); error != 0) {
      logger_->LogError(source, L"Unable to write the folder '%s'. Reason: %s", Wide(folder),
                        WriteFailureText(error));
      return false;
    }
  }
  return true;
}

// The group is only tested for presence, so a manifest without it fails the import. The files
// themselves come from the plan in run.
bool KConfigTransfer::ImportFiles(ImportRun& run, const tinyxml2::XMLElement* group) {
  return group != nullptr &&
         ApplyPlannedFiles(run, run.configFiles, L"KConfigTransfer::ImportFiles");
}

bool KConfigTransfer::ImportDbFile(ImportRun& run, const tinyxml2::XMLElement* group) {
  return group != nullptr &&
         ApplyPlannedFiles(run, run.databaseFiles, L"KConfigTransfer::ImportDbFile");
}

bool KConfigTransfer::ImportRegFile(ImportRun& run, const tinyxml2::XMLElement* group) {
  if (group == nullptr) {
    return false;
  }
  // An exact plan goes on even with no registry files, because its branches still have to be
  // removed. A plan that is not exact and has no files would change nothing, so it returns before
  // the phase is raised.
  if (!run.state.registry || (run.registryFiles.empty() && !run.state.exact)) {
    return true;
  }
  // From here on a rollback restores the saved branches.
  if (const int error = run.journal.RecordRegistryApplying(); error != 0) {
    LogJournalFailure(*logger_, kRegSource, run.journal, error);
    return false;
  }
  run.state.phase = ImportPhase::kRegistryApplying;
  if (run.state.exact && !RemoveServerBranches(*run.registry)) {
    return false;
  }
  // The files are loaded one after another, so a failure on the second leaves the first one's
  // values in the registry. The phase set above makes the rollback restore the branches.
  for (const std::wstring& path : run.registryFiles) {
    logger_->LogInfo(kRegSource, L"Import hive: <%s>", path);
    if (!ExecuteRegExe(L"", false, path)) {
      logger_->LogError(kRegSource, L"Unable to load the registry file '%s'", path);
      return false;
    }
  }
  return true;
}

bool KConfigTransfer::RemoveServerBranches(Registry& registry) {
  // A restore replaces the branches whole: what the archive's files do not
  // write is gone.
  const RegStatus status = registry.RunInTransaction([&registry]() -> RegStatus {
    for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
      const RegStatus removed = registry.DeleteKey(root, server::kRegistryBranch);
      // A branch that does not exist under one root is no failure. If the local machine delete
      // returns kRegOk and the current user one kRegNotFound, the result is kRegOk; another status
      // ends the loop and is returned.
      if (removed != kRegOk && removed != kRegNotFound) {
        return removed;
      }
    }
    return kRegOk;
  });
  if (status != kRegOk) {
    logger_->LogError(kRegSource, L"Unable to remove the server's registry branches '%s': %s",
                      server::kRegistryBranch, RegistryErrorText(status));
    return false;
  }
  logger_->LogInfo(kRegSource, L"Removed the server's registry branches <%s>",
                   server::kRegistryBranch);
  return true;
}

}  // namespace portavo
