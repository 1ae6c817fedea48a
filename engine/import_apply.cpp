// KConfigTransfer: the import's apply while the server is down, its
// rollback on a failure, and the end of an import.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "contract/server_contract.h"
#include "engine/backup_record.h"
#include "engine/config_transfer.h"
#include "engine/import_internal.h"
#include "engine/import_transaction.h"
#include "engine/manifest.h"
#include "logging/logger_interface.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "platform/system/file_system.h"
#include "util/files.h"
#include "util/format.h"
#include "util/path.h"
#include "util/system_error.h"
#include "util/text.h"
#include "zip/unzipper.h"

namespace portavo {

using namespace import_internal;

bool KConfigTransfer::RecordServerState(const std::wstring& scratch, std::string_view record,
                                        bool stopped) {
  ImportJournal journal(*files_, Utf8(scratch));
  if (const int error = journal.RecordServer(record, stopped); error != 0) {
    logger_->LogError(L"KConfigTransfer::Import",
                      L"Unable to write the import's journal '%s'. Reason: %s",
                      Wide(journal.path()), WriteFailureText(error));
    return false;
  }
  return true;
}

void KConfigTransfer::AbandonImport(const std::wstring& scratch) {
  const std::optional<JournalState> state = ImportJournal::Read(*files_, Utf8(scratch));
  if (state) {
    for (const PlannedFile& file : state->files) {
      RemoveStagedFile(*files_, file);
    }
  }
  DeleteFolderTree(scratch);
}

void KConfigTransfer::DiscardPreparedImport(const std::wstring& scratch) {
  AbandonImport(scratch);
  WithdrawBackup(*files_, Utf8(lastBackupPath_));
  if (backupFolderMade_) {
    files_->RemoveFolder(Utf8(ConcatStrings(installFolder_, server::kBackupFolder)));
  }
}

bool KConfigTransfer::ImportFinal(const std::wstring& scratch) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ImportFinal";
  const std::wstring manifestPath = ManifestPath(scratch);
  tinyxml2::XMLDocument document;
  std::wstring errorText;
  if (!LoadManifest(document, manifestPath, errorText, *files_)) {
    logger_->LogError(kSource, L"%s", errorText);
    return false;
  }
  const bool accepted = CheckManifest(document, *this);
  const tinyxml2::XMLElement* root = document.RootElement();
  if (root == nullptr) {
    logger_->LogError(kSource, L"Missing root-tag in '%s'", manifestPath);
    return false;
  }
  if (!accepted) {
    return false;
  }

  const std::string scratchPath = Utf8(scratch);
  ImportRun run(*files_, scratchPath);
  std::optional<JournalState> state = ImportJournal::Read(*files_, scratchPath);
  std::vector<FilePlan> plans;
  std::vector<std::wstring> registryFiles;
  if (state && state->planned) {
    // Prepared: the registry files, which stay in the scratch folder, are
    // checked once more.
    if (!PlanRegistry(scratch, FindManifestGroup(root, manifest::kRegistry), registryFiles)) {
      AbandonImport(scratch);
      return false;
    }
  } else {
    // Not prepared by ImportPrepare: check and stage everything here.
    if (!state) {
      if (const int error = run.journal.Begin(Utf8(installFolder_)); error != 0) {
        logger_->LogError(kSource, L"Unable to write the import's journal '%s'. Reason: %s",
                          Wide(run.journal.path()), WriteFailureText(error));
        return false;
      }
    }
    std::vector<PlannedFile> staged;
    if (!PlanImport(scratch, root, RecordedModes{}, plans, registryFiles) ||
        !StageFiles(plans, staged)) {
      return false;
    }
    if (const int error = run.journal.RecordPlan(staged, /*exact=*/false); error != 0) {
      logger_->LogError(kSource, L"Unable to write the import's journal '%s'. Reason: %s",
                        Wide(run.journal.path()), WriteFailureText(error));
      for (const PlannedFile& file : staged) {
        RemoveStagedFile(*files_, file);
      }
      return false;
    }
    state = ImportJournal::Read(*files_, scratchPath);
    if (!state) {
      logger_->LogError(kSource, L"Unable to read the import's journal '%s'",
                        Wide(run.journal.path()));
      return false;
    }
  }
  run.state = *state;
  run.registryFiles = registryFiles;
  for (std::size_t i = 0; i < run.state.files.size(); ++i) {
    (run.state.files[i].database ? run.databaseFiles : run.configFiles).push_back(i);
  }

  // The registry branches as they are now, for the rollback.
  RegStatus openStatus = kRegOk;
  run.registry = openRegistry_ ? openRegistry_(&openStatus) : nullptr;
  std::wstring saveError;
  if (!run.registry) {
    saveError = RegistryErrorText(openStatus);
  }
  if (!run.registry ||
      !SaveServerBranches(*run.registry, *files_, scratchPath, run.state.branches, saveError)) {
    logger_->LogError(kSource, L"Unable to save the server's registry branches: %s", saveError);
    AbandonImport(scratch);
    return false;
  }
  if (const int error = run.journal.RecordBranches(run.state.branches); error != 0) {
    logger_->LogError(kSource, L"Unable to write the import's journal '%s'. Reason: %s",
                      Wide(run.journal.path()), WriteFailureText(error));
    AbandonImport(scratch);
    return false;
  }
  run.state.branchesSaved = true;

  run_ = &run;
  // From here on a stop asked for changes nothing: the import goes through
  // or rolls back on a failure.
  ReportProgress(transfer_steps::kApply);
  bool applied = ImportFiles(scratch, FindManifestGroup(root, manifest::kFiles));
  if (applied) {
    logger_->LogInfo(kSource, L"Config files successfully imported.");
    ReportProgress(transfer_steps::kRegistry);
    applied = ImportRegFile(scratch, FindManifestGroup(root, manifest::kRegistry));
  }
  if (applied) {
    logger_->LogInfo(kSource, L"Registry hive successfully imported.");
    applied = ImportDbFile(scratch, FindManifestGroup(root, manifest::kDatabases));
  }
  if (applied) {
    if (const int error = run.journal.RecordCommit(); error != 0) {
      logger_->LogError(kSource, L"Unable to write the import's journal '%s'. Reason: %s",
                        Wide(run.journal.path()), WriteFailureText(error));
      applied = false;
    }
  }
  run_ = nullptr;

  if (!applied) {
    const bool restored = RollBackPlan(*files_, run.registry.get(), run.state, *logger_, kSource);
    if (restored) {
      run.journal.RecordRolledBack();
      logger_->LogError(kSource,
                        L"The import was rolled back: the installation's files and registry "
                        L"branches are as they were before it.");
    } else {
      logger_->LogError(kSource,
                        L"The import could not be rolled back completely; the backup '%s' holds "
                        L"the configuration from before it.",
                        lastBackupPath_);
    }
    return false;
  }
  logger_->LogInfo(kSource, L"Database successfully imported.");
  if (!run.state.server) {
    // Nobody will start a server from this journal: the old files and the
    // scratch folder go now. Otherwise they go once the server runs again
    // (FinishImport): removing a large file takes time the server need not
    // be down for.
    FinishImport(scratch);
  }
  return true;
}

void KConfigTransfer::FinishImport(const std::wstring& scratch) {
  if (const std::optional<JournalState> state = ImportJournal::Read(*files_, Utf8(scratch))) {
    if (state->registryApplying && !state->committed && !state->rolledBack) {
      // A rollback that could not be completed: the journal, the saved
      // branches and the old files moved aside are all that can finish it
      // (the next Init after this process ends tries again). Nothing goes.
      return;
    }
    if (state->committed) {
      RemoveAsideFiles(*files_, *state);
    } else {
      for (const PlannedFile& file : state->files) {
        // An old file still aside means the rollback did not finish.
        if (!file.aside.empty() && Exists(*files_, file.aside)) {
          return;
        }
      }
      for (const PlannedFile& file : state->files) {
        RemoveStagedFile(*files_, file);
      }
    }
  }
  DeleteFolderTree(scratch);
}

bool KConfigTransfer::ApplyPlannedFiles(const std::vector<std::size_t>& indexes,
                                        std::wstring_view source) {
  if (run_ == nullptr) {
    logger_->LogError(source, L"No import is being applied");
    return false;
  }
  std::set<std::string> folders;
  for (const std::size_t index : indexes) {
    const PlannedFile& file = run_->state.files[index];
    if (file.remove) {
      // A restore: the backup did not hold this file.
      logger_->LogInfo(source, L"Remove file: <%s>", Wide(file.destination));
      if (const int error = files_->Rename(file.destination, file.aside); error != 0) {
        logger_->LogError(source, L"Unable to move '%s' aside to '%s'. Reason: %s",
                          Wide(file.destination), Wide(file.aside), WriteFailureText(error));
        return false;
      }
      folders.insert(FolderOf(file.destination));
      continue;
    }
    logger_->LogInfo(source, L"Import file: <%s>", Wide(file.source));
    if (file.hadOld) {
      if (const int error = files_->Rename(file.destination, file.aside); error != 0) {
        logger_->LogError(source, L"Unable to move '%s' aside to '%s'. Reason: %s",
                          Wide(file.destination), Wide(file.aside), WriteFailureText(error));
        return false;
      }
    }
    if (const int error = files_->Rename(file.staged, file.destination); error != 0) {
      logger_->LogError(source, L"Unable to move '%s' to '%s'. Reason: %s", Wide(file.staged),
                        Wide(file.destination), WriteFailureText(error));
      return false;
    }
    folders.insert(FolderOf(file.destination));
  }
  for (const std::string& folder : folders) {
    if (const int error = files_->FlushFolder(folder); error != 0) {
      logger_->LogError(source, L"Unable to write the folder '%s'. Reason: %s", Wide(folder),
                        WriteFailureText(error));
      return false;
    }
  }
  return true;
}

bool KConfigTransfer::ImportFiles(const std::wstring&, const tinyxml2::XMLElement* group) {
  if (group == nullptr) {
    return false;
  }
  return ApplyPlannedFiles(run_ != nullptr ? run_->configFiles : std::vector<std::size_t>(),
                           L"KConfigTransfer::ImportFiles");
}

bool KConfigTransfer::ImportDbFile(const std::wstring&, const tinyxml2::XMLElement* group) {
  if (group == nullptr) {
    return false;
  }
  return ApplyPlannedFiles(run_ != nullptr ? run_->databaseFiles : std::vector<std::size_t>(),
                           L"KConfigTransfer::ImportDbFile");
}

bool KConfigTransfer::ImportRegFile(const std::wstring&, const tinyxml2::XMLElement* group) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ImportRegFile";
  if (group == nullptr) {
    return false;
  }
  if (run_ == nullptr) {
    logger_->LogError(kSource, L"No import is being applied");
    return false;
  }
  if (run_->registryFiles.empty() && !run_->state.exact) {
    return true;
  }
  // From here on a rollback restores the saved branches.
  if (const int error = run_->journal.RecordRegistryApplying(); error != 0) {
    logger_->LogError(kSource, L"Unable to write the import's journal '%s'. Reason: %s",
                      Wide(run_->journal.path()), WriteFailureText(error));
    return false;
  }
  run_->state.registryApplying = true;
  if (run_->state.exact) {
    // A restore replaces the branches whole: what the archive's files do not
    // write is gone.
    Registry& registry = *run_->registry;
    const RegStatus status = registry.RunInTransaction([&registry]() -> RegStatus {
      for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
        const RegStatus removed = registry.DeleteKey(root, server::kRegistryBranch);
        if (removed != kRegOk && removed != kRegNotFound) {
          return removed;
        }
      }
      return kRegOk;
    });
    if (status != kRegOk) {
      logger_->LogError(kSource, L"Unable to remove the server's registry branches '%s': %s",
                        server::kRegistryBranch, RegistryErrorText(status));
      return false;
    }
    logger_->LogInfo(kSource, L"Removed the server's registry branches <%s>",
                     server::kRegistryBranch);
  }
  for (const std::wstring& path : run_->registryFiles) {
    logger_->LogInfo(kSource, L"Import hive: <%s>", path);
    if (!ExecuteRegExe(L"", false, path)) {
      logger_->LogError(kSource, L"Unable to load the registry file '%s'", path);
      return false;
    }
  }
  return true;
}

}  // namespace portavo
