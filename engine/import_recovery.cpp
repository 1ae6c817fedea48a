// KConfigTransfer: what imports and exports whose process died left behind,
// finished or undone on the next Init.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contract/server_contract.h"
#include "engine/config_transfer.h"
#include "engine/import_internal.h"
#include "engine/import_transaction.h"
#include "engine/manifest.h"
#include "logging/logger_interface.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#include "platform/system/file_system.h"
#include "util/files.h"
#include "util/path.h"
#include "util/system_error.h"
#include "util/text.h"

namespace portavo {

using namespace import_internal;

namespace {

constexpr std::wstring_view kRecoverySource = L"KConfigTransfer::Init";

// Ends every process in `table` that the dead transfer `owner` (its tag)
// started and that still runs. False, with an error naming the import's
// `scratch` folder, when one cannot be ended.
bool EndChildrenOf(const ProcessTable& table, std::wstring_view owner, const std::string& scratch,
                   KLoggerInterface& logger) {
  // Long enough for a killed process to be gone on a loaded machine; one
  // that is not gone by then is stuck in the system.
  constexpr std::uint32_t kEndLimitMs = 10000;
  const EndedProcesses ended =
      table.EndProcessesWith(kTransferOwnerVariable, Utf8(owner), kEndLimitMs);
  if (ended.complete()) {
    return true;
  }
  logger.LogError(L"KConfigTransfer::Init",
                  L"A process that the import interrupted in '%s' started cannot be ended (%s); "
                  L"the import is left as it is and tried again at the next start.",
                  Wide(scratch),
                  ended.listed ? GetSystemErrorText(ended.error, true)
                               : std::wstring(L"the process table cannot be read"));
  return false;
}

}  // namespace

bool KConfigTransfer::RecoverInterruptedImports(std::vector<std::string>& serverRecords) {
  serverRecords.clear();
  const std::string install = Utf8(installFolder_.empty() ? L"./" : installFolder_);
  bool allResolved = true;
  bool found = false;
  // Scratch folders of imports whose process died: finish or undo them.
  std::vector<std::string> names;
  files_->ListNames(install, names);
  for (const std::string& name : names) {
    const std::optional<std::wstring> owner =
        OwnerTagOf(Wide(name), transfer_names::kScratchPrefix);
    if (!owner || OwnerRuns(*owner)) {
      continue;
    }
    found = true;
    allResolved = RecoverImport(install + name, *owner, serverRecords) && allResolved;
  }
  found = RemoveDeadTransferFiles(install, allResolved) || found;
  if (found) {
    logger_->LogInfo(kRecoverySource, L"Removed what interrupted transfers left in '%s'",
                     installFolder_);
  }
  return allResolved;
}

bool KConfigTransfer::RecoverImport(const std::string& scratch, std::wstring_view owner,
                                    std::vector<std::string>& serverRecords) {
  // A registry tool the dead import started may still wait for the
  // registry, and would load its branch over what a rollback restores:
  // nothing the import started may run on while its work is undone.
  if (!EndChildrenOf(processes_ != nullptr ? *processes_ : SystemProcessTable(), owner, scratch,
                     *logger_)) {
    return false;
  }
  const std::optional<JournalState> state = ImportJournal::Read(*files_, scratch);
  // A journal that is there but cannot be read may be all that knows where
  // old files went: keep it (and every aside file) for a person to look at.
  bool resolved = state || !Exists(*files_, JoinNativePath(scratch, transfer_names::kJournalName));
  if (!resolved) {
    logger_->LogError(kRecoverySource,
                      L"The journal of an interrupted import in '%s' cannot be read; the folder "
                      L"is kept",
                      Wide(scratch));
  }
  if (state) {
    resolved = ResolveImport(scratch, *state, /*rollBack=*/true);
  }
  if (state && state->server) {
    serverRecords.push_back(*state->server);
  }
  if (resolved) {
    DeleteFolderTree(Wide(scratch));
  }
  return resolved;
}

bool KConfigTransfer::RollBackInterrupted(const std::string& scratch, const JournalState& state) {
  RegStatus status = kRegOk;
  std::unique_ptr<Registry> registry =
      state.phase == ImportPhase::kRegistryApplying && openRegistry_ ? openRegistry_(&status)
                                                                     : nullptr;
  if (!RollBackPlan(*files_, registry.get(), state, *logger_, kRecoverySource)) {
    logger_->LogError(kRecoverySource,
                      L"An import interrupted in '%s' could not be rolled back completely; "
                      L"it is tried again at the next start.",
                      Wide(scratch));
    return false;
  }
  ImportJournal(*files_, scratch).RecordRolledBack();
  logger_->LogWarning(kRecoverySource,
                      L"An import interrupted in '%s' was rolled back: the installation's "
                      L"files and registry branches are as they were before it.",
                      Wide(scratch));
  return true;
}

bool KConfigTransfer::RemoveDeadTransferFiles(const std::string& install, bool allResolved) {
  // Files that killed transfers left under their temporary names.
  struct Place {
    std::string folder;
    std::wstring_view prefix;
  };
  std::vector<Place> places = {
      {install, transfer_names::kSavedBranchPrefix},
      {install, transfer_names::kManifestFolderPrefix},
      {install, transfer_names::kPartialArchivePrefix},
      {install + Utf8(server::kBackupFolder), transfer_names::kPartialArchivePrefix},
  };
  TransferList items;
  GetConfigFiles(items);
  GetDatabases(items);
  std::set<std::string> folders;
  for (const TransferItem& item : items) {
    folders.insert(FolderOf(Utf8(item.path)));
  }
  // Old files aside stay while an import is left unresolved: they may be
  // all that can finish it.
  for (const std::string& folder : folders) {
    places.push_back({folder, transfer_names::kStagedPrefix});
    if (allResolved) {
      places.push_back({folder, transfer_names::kAsidePrefix});
    }
  }
  bool found = false;
  for (const Place& place : places) {
    found = RemoveDeadLeftovers(*files_, place.folder, place.prefix) || found;
  }
  return found;
}

}  // namespace portavo
