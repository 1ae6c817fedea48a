// KConfigTransfer: the import's plan. Each archive entry matched against
// the catalogue, its destination, what is there now and the mode the new
// file gets; the registry files checked; the room the import needs.
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "contract/server_contract.h"
#include "engine/config_transfer.h"
#include "engine/import_internal.h"
#include "engine/import_transaction.h"
#include "engine/manifest.h"
#include "logging/logger_interface.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "platform/system/file_system.h"
#include "util/format.h"
#include "util/path.h"
#include "util/system_error.h"
#include "util/text.h"

namespace portavo {

using namespace import_internal;

namespace {

// A new file gets this mode, less the umask, as a copy would.
constexpr std::uint32_t kNewFileMode = 0644;

// True when `path` below `root` lies inside the server's registry branch,
// compared as the registry compares names (A-Z without regard to case) and
// by whole segments.
bool InsideServerBranch(RegistryRoot root, std::wstring_view path) {
  if (root != RegistryRoot::kLocalMachine && root != RegistryRoot::kCurrentUser) {
    return false;
  }
  const std::wstring_view branch = server::kRegistryBranch;
  if (path.size() < branch.size() || !RegistryNamesEqual(path.substr(0, branch.size()), branch)) {
    return false;
  }
  return path.size() == branch.size() || path[branch.size()] == L'\\';
}

// Reads a registry file without applying it and stops at the first key that
// lies outside the server's branches or that the registry could not hold (an
// empty segment, a name past the limits, too deep), and at the first value
// name the registry could not hold.
class RegistryFileGuard final : public RegistryFileSink {
 public:
  RegStatus OnKey(RegistryRoot root, std::wstring_view path) override { return Check(root, path); }
  RegStatus OnDeleteKey(RegistryRoot root, std::wstring_view path) override {
    return Check(root, path);
  }
  RegStatus OnValue(RegistryRoot root, std::wstring_view path,
                    const RegistryValue& value) override {
    if (const RegStatus status = Check(root, path); status != kRegOk) {
      return status;
    }
    return CheckValueName(root, path, value.name);
  }
  RegStatus OnDeleteValue(RegistryRoot root, std::wstring_view path,
                          std::wstring_view name) override {
    if (const RegStatus status = Check(root, path); status != kRegOk) {
      return status;
    }
    return CheckValueName(root, path, name);
  }

  // Why the file is refused; empty while it is not.
  const std::wstring& refusal() const { return refusal_; }

 private:
  std::wstring KeyText(RegistryRoot root, std::wstring_view path) const {
    return ConcatStrings(ConcatStrings(RegistryRootLongName(root), L"\\"), path);
  }

  RegStatus Check(RegistryRoot root, std::wstring_view path) {
    if (!InsideServerBranch(root, path)) {
      refusal_ = FormatWide(L"it writes the key '%s' outside the server's registry branches",
                            KeyText(root, path));
      return kRegAccessDenied;
    }
    if (!IsValidRegistryKeyPath(path)) {
      refusal_ = FormatWide(
          L"the key '%s' cannot be held by the registry (an empty name, a name longer than "
          L"%u characters or more than %u levels)",
          KeyText(root, path).substr(0, 600), static_cast<unsigned>(kMaxKeyNameLength),
          static_cast<unsigned>(kMaxKeyDepth));
      return kRegInvalidParameter;
    }
    return kRegOk;
  }

  RegStatus CheckValueName(RegistryRoot root, std::wstring_view path, std::wstring_view name) {
    if (IsValidRegistryName(name, kMaxValueNameLength)) {
      return kRegOk;
    }
    refusal_ = FormatWide(L"a value name of the key '%s' cannot be held by the registry",
                          KeyText(root, path).substr(0, 600));
    return kRegInvalidParameter;
  }

  std::wstring refusal_;
};

// True when the registry file `path` from an archive writes and deletes only
// keys of the server's branches that the registry can hold. Otherwise an
// error names the file and why, and false.
bool CheckRegistryFile(KLoggerInterface& logger, std::wstring_view source,
                       const std::wstring& path) {
  std::ifstream in(Utf8(path), std::ios::binary);
  if (!in) {
    logger.LogError(source, L"Reg-file '%s' cannot be read: %s", path,
                    GetSystemErrorText(-1, true));
    return false;
  }
  RegistryFileGuard guard;
  const RegistryFileResult result = ReadRegistryFile(in, guard);
  if (!guard.refusal().empty()) {
    logger.LogError(source, L"Reg-file '%s' refused: %s", path, guard.refusal());
    return false;
  }
  if (!result.ok()) {
    logger.LogError(source, L"Reg-file '%s' refused: line %u: %s", path,
                    static_cast<unsigned>(result.line), result.message);
    return false;
  }
  return true;
}

// The entry names of `group`, in document order, as the manifest writes
// them (archive separators). An entry without text is passed over. A name
// that is not valid UTF-8 or could lead out of the folder it is applied to
// is refused with an error naming it.
bool ReadEntryNames(KLoggerInterface& logger, std::wstring_view source,
                    const tinyxml2::XMLElement* group, const manifest::Group& kind,
                    std::vector<std::wstring>& names) {
  for (const tinyxml2::XMLElement* entry = group->FirstChildElement(kind.entryName);
       entry != nullptr; entry = entry->NextSiblingElement(kind.entryName)) {
    const char* text = entry->GetText();
    if (text == nullptr || *text == '\0') {
      continue;
    }
    std::wstring name;
    if (!Utf8ToWide(text, name)) {
      logger.LogError(source, L"Refused entry <%s>: the name is not valid UTF-8",
                      Utf8ToWideLenient(text));
      return false;
    }
    if (!IsSafeRelativeName(name)) {
      logger.LogError(source,
                      L"Refused entry <%s>: only a relative path below the installation folder "
                      L"may be imported",
                      name);
      return false;
    }
    names.push_back(std::move(name));
  }
  return true;
}

// The file type and permission bits of a mode as st_mode holds them.
constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kRegularFileType = 0100000;
constexpr std::uint32_t kPermissionBits = 0777;

// The mode and owner of a file that an import re-creates: one that the
// installation no longer has, so there is no file whose mode and owner it
// could keep. The archive is input from outside; of what it records, only
// this is taken:
// - The mode's permission bits 0777, when the recorded type is a regular
//   file (or none is given, as some writers store the bits alone). Never
//   setuid, setgid or sticky, whatever the archive says: a hostile archive
//   must not make a program that runs as its owner. A mode of another type
//   (a link, a folder, a device) is not one of a file: the entry records no
//   usable mode then. Without one, 0644 less the umask, as a copy would.
// - The owner and group, only when this process could give the file to
//   them anyway: when it runs as root (an exact restore by the
//   administrator gives each file back to its user). Any other process
//   can give a file to no other user than itself, so it keeps its own ids,
//   which is also what it gets for an archive that records no owner. So an
//   archive never gives a file to another user than the one it records,
//   and to none but the importing user unless the import runs as root.
void ModeOfRecreatedFile(const std::optional<std::uint32_t>& recordedMode,
                         const std::optional<ZipUnixOwner>& recordedOwner,
                         const FileStatus& defaults, std::uint32_t& mode, std::uint32_t& owner,
                         std::uint32_t& group) {
  const std::uint32_t type = recordedMode ? *recordedMode & kFileTypeMask : 0;
  if (recordedMode && (type == kRegularFileType || type == 0)) {
    mode = *recordedMode & kPermissionBits;
  } else {
    mode = defaults.mode & kNewFileMode;
  }
  const bool root = defaults.owner == 0;
  if (recordedOwner && root) {
    owner = recordedOwner->owner;
    group = recordedOwner->group;
  } else {
    owner = defaults.owner;
    group = defaults.group;
  }
}

}  // namespace

bool KConfigTransfer::PlanGroup(const std::wstring& scratch, const tinyxml2::XMLElement* group,
                                const manifest::Group& kind, std::wstring_view source,
                                const RecordedModes& recorded, bool makeFolders,
                                std::vector<FilePlan>& plans) {
  std::vector<std::wstring> names;
  if (group == nullptr || !ReadEntryNames(*logger_, source, group, kind, names)) {
    return false;
  }
  // The catalogue of this group, by archive name.
  TransferList items;
  if (&kind == &manifest::kFiles) {
    GetConfigFiles(items);
  } else {
    GetDatabases(items);
  }
  for (const std::wstring& name : names) {
    const TransferItem* match = MatchCatalogue(items, name, kind, source);
    if (match == nullptr) {
      return false;
    }
    for (const FilePlan& planned : plans) {
      if (FoldRegistryName(planned.destination) == FoldRegistryName(match->path)) {
        logger_->LogError(source, L"Refused entry <%s>: the archive lists it more than once", name);
        return false;
      }
    }
    FilePlan plan;
    plan.group = &kind;
    plan.source = JoinPath(scratch, ArchiveToNativePath(name));
    plan.destination = match->path;
    if (!PlanSourceAndFolder(plan, name, source, makeFolders) ||
        !PlanDestination(plan, name, source, recorded)) {
      return false;
    }
    plans.push_back(std::move(plan));
  }
  return true;
}

const TransferItem* KConfigTransfer::MatchCatalogue(const TransferList& items,
                                                    const std::wstring& name,
                                                    const manifest::Group& kind,
                                                    std::wstring_view source) {
  const std::wstring folded = FoldRegistryName(NativeToArchivePath(ArchiveToNativePath(name)));
  for (const TransferItem& item : items) {
    std::wstring archiveName = ArchiveFolderOf(item.path);
    AppendBackslash(archiveName);
    archiveName = NativeToArchivePath(ConcatStrings(archiveName, GetFileNamePart(item.path)));
    if (FoldRegistryName(archiveName) == folded) {
      return &item;
    }
  }
  logger_->LogError(source,
                    L"Refused entry <%s>: it is not one of the server's %s that an import "
                    L"may replace",
                    name, &kind == &manifest::kFiles ? L"configuration files" : L"databases");
  return nullptr;
}

bool KConfigTransfer::PlanSourceAndFolder(FilePlan& plan, const std::wstring& name,
                                          std::wstring_view source, bool makeFolders) {
  FileStatus from;
  if (files_->Stat(Utf8(plan.source), from) != 0 || from.kind == FileKind::kMissing) {
    logger_->LogError(source, L"File '%s' not found", plan.source);
    return false;
  }
  if (from.kind != FileKind::kRegular) {
    logger_->LogError(source, L"Refused entry <%s>: it is not a plain file in the archive", name);
    return false;
  }
  plan.size = from.size;

  const std::string folder = FolderOf(Utf8(plan.destination));
  const bool madeFolder = !Exists(*files_, folder);
  if (makeFolders) {
    int made = files_->MakeFolder(folder, 0755);
    // A new folder must be durable in its parent before anything is moved
    // into it: a power cut could otherwise take the imported files with it.
    if (made == 0 && madeFolder) {
      made = files_->FlushFolder(FolderOf(folder));
    }
    if (const int error = made; error != 0) {
      logger_->LogError(source, L"Unable to create the folder '%s' for '%s'. Reason: %s",
                        Wide(folder), plan.destination, WriteFailureText(error));
      return false;
    }
  }
  // A folder a verify does not make would be made on the disk of the
  // nearest folder above it that is there.
  std::string existing = folder;
  while (!makeFolders && !Exists(*files_, existing) && FolderOf(existing) != existing) {
    existing = FolderOf(existing);
  }
  FileStatus folderStatus;
  files_->StatTarget(existing, folderStatus);
  plan.sameDevice = folderStatus.device == from.device;
  return true;
}

bool KConfigTransfer::PlanDestination(FilePlan& plan, const std::wstring& name,
                                      std::wstring_view source, const RecordedModes& recorded) {
  const std::string destination = Utf8(plan.destination);
  FileStatus old;
  if (const int error = files_->StatTarget(destination, old); error != 0) {
    logger_->LogError(source, L"Unable to read '%s'. Reason: %s", plan.destination,
                      GetSystemErrorText(error, true));
    return false;
  }
  if (old.kind == FileKind::kRegular) {
    plan.hadOld = true;
    plan.mode = old.mode;
    plan.owner = old.owner;
    plan.groupId = old.group;
    return true;
  }
  if (old.kind != FileKind::kMissing) {
    logger_->LogError(source, L"Refused entry <%s>: '%s' is not a plain file", name,
                      plan.destination);
    return false;
  }
  FileStatus link;
  if (files_->Stat(destination, link) == 0 && link.kind != FileKind::kMissing) {
    logger_->LogError(source, L"Refused entry <%s>: '%s' is a link to nothing", name,
                      plan.destination);
    return false;
  }
  // The entry whose file was unpacked as the source.
  const auto entry = recorded.entries.find(NativeToArchivePath(ArchiveToNativePath(name)));
  const RecordedModes::Entry none;
  const RecordedModes::Entry& what = entry == recorded.entries.end() ? none : entry->second;
  ModeOfRecreatedFile(what.mode, what.owner, files_->NewFileDefaults(), plan.mode, plan.owner,
                      plan.groupId);
  return true;
}

bool KConfigTransfer::PlanRegistry(const std::wstring& scratch, const tinyxml2::XMLElement* group,
                                   std::vector<std::wstring>& registryFiles) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ImportRegFile";
  if (group == nullptr) {
    return false;
  }
  std::vector<std::wstring> names;
  if (!ReadEntryNames(*logger_, kSource, group, manifest::kRegistry, names)) {
    return false;
  }
  for (const std::wstring& name : names) {
    if (name.find_first_of(L"\\/") != std::wstring::npos) {
      logger_->LogError(
          kSource, L"Refused entry <%s>: a registry file lies at the top of the archive", name);
      return false;
    }
    for (const std::wstring& listed : registryFiles) {
      if (FoldRegistryName(GetFileNamePart(listed)) == FoldRegistryName(name)) {
        logger_->LogError(kSource, L"Refused entry <%s>: the archive lists it more than once",
                          name);
        return false;
      }
    }
    std::wstring path = JoinPath(scratch, name);
    FileStatus status;
    if (files_->Stat(Utf8(path), status) != 0 || status.kind == FileKind::kMissing) {
      logger_->LogError(kSource, L"Reg-file '%s' not found", path);
      return false;
    }
    if (status.kind != FileKind::kRegular) {
      logger_->LogError(kSource, L"Refused entry <%s>: it is not a plain file in the archive",
                        name);
      return false;
    }
    if (!CheckRegistryFile(*logger_, kSource, path)) {
      return false;
    }
    registryFiles.push_back(std::move(path));
  }
  return true;
}

bool KConfigTransfer::PlanImport(const std::wstring& scratch, const tinyxml2::XMLElement* root,
                                 const RecordedModes& recorded, std::vector<FilePlan>& plans,
                                 std::vector<std::wstring>& registryFiles) {
  for (const manifest::Group* kind :
       {&manifest::kFiles, &manifest::kRegistry, &manifest::kDatabases}) {
    if (FindManifestGroup(root, *kind) == nullptr) {
      logger_->LogError(L"KConfigTransfer::ImportPrepare", L"Missing group <%s> in '%s'",
                        Utf8ToWideLenient(kind->name), ManifestPath(scratch));
      return false;
    }
  }
  return PlanGroup(scratch, FindManifestGroup(root, manifest::kFiles), manifest::kFiles,
                   L"KConfigTransfer::ImportFiles", recorded, /*makeFolders=*/true, plans) &&
         PlanRegistry(scratch, FindManifestGroup(root, manifest::kRegistry), registryFiles) &&
         PlanGroup(scratch, FindManifestGroup(root, manifest::kDatabases), manifest::kDatabases,
                   L"KConfigTransfer::ImportDbFile", recorded, /*makeFolders=*/true, plans);
}

bool KConfigTransfer::IsCatalogueDatabase(const std::wstring& path) {
  TransferList databases;
  GetDatabases(databases);
  const std::wstring folded = FoldRegistryName(path);
  return std::any_of(databases.begin(), databases.end(), [&folded](const TransferItem& item) {
    return FoldRegistryName(item.path) == folded;
  });
}

void KConfigTransfer::KeepTakenGroups(std::vector<FilePlan>& plans,
                                      std::vector<PlannedFile>& removals,
                                      std::vector<std::wstring>& registryFiles) {
  if (groups_.all()) {
    return;
  }
  // A database is one by where it goes, whichever group lists it: a group
  // of configuration files must not change a database byte.
  std::erase_if(plans, [this](const FilePlan& plan) {
    const bool taken = plan.group == &manifest::kDatabases ? groups_.databases : groups_.config;
    return !taken || (IsCatalogueDatabase(plan.destination) && !groups_.databases);
  });
  std::erase_if(removals, [this](const PlannedFile& removal) {
    return !(removal.database ? groups_.databases : groups_.config);
  });
  if (!groups_.registry) {
    registryFiles.clear();
  }
}

bool KConfigTransfer::PlanRemovals(const std::vector<FilePlan>& plans,
                                   const std::vector<std::wstring>& registryFiles,
                                   std::vector<PlannedFile>& removals) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ImportPrepare";
  removals.clear();
  if (registryFiles.empty()) {
    logger_->LogError(kSource,
                      L"Refused for a restore: the archive holds no registry file, which every "
                      L"backup holds; restoring from it would remove the server's registry "
                      L"branches");
    return false;
  }
  const auto planned = [&plans](const std::wstring& path) {
    return std::any_of(plans.begin(), plans.end(), [&path](const FilePlan& plan) {
      return FoldRegistryName(plan.destination) == FoldRegistryName(path);
    });
  };
  // What an export carries: the configuration files that are not excluded,
  // and every database.
  TransferList configFiles;
  GetConfigFiles(configFiles);
  TransferList databases;
  GetDatabases(databases);
  std::vector<std::pair<TransferItem, bool>> carried;  // the item, a database
  for (const TransferItem& item : configFiles) {
    if (item.optional == 0) {
      carried.emplace_back(item, false);
    }
  }
  for (const TransferItem& item : databases) {
    if (item.optional == 0 && !planned(item.path)) {
      logger_->LogError(kSource,
                        L"Refused for a restore: the archive does not hold the database <%s>, "
                        L"which every backup holds; restoring from it would remove the database",
                        item.path);
      return false;
    }
    carried.emplace_back(item, true);
  }
  for (const auto& [item, database] : carried) {
    if (planned(item.path)) {
      continue;
    }
    if (!PlanRemoval(item, database, removals)) {
      return false;
    }
  }
  return true;
}

bool KConfigTransfer::PlanRemoval(const TransferItem& item, bool database,
                                  std::vector<PlannedFile>& removals) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ImportPrepare";
  const std::string destination = Utf8(item.path);
  FileStatus status;
  if (const int error = files_->Stat(destination, status); error != 0) {
    logger_->LogError(kSource, L"Unable to read '%s'. Reason: %s", item.path,
                      GetSystemErrorText(error, true));
    return false;
  }
  if (status.kind == FileKind::kMissing) {
    return true;
  }
  if (status.kind != FileKind::kRegular && status.kind != FileKind::kLink) {
    logger_->LogError(kSource, L"Refused for a restore: '%s' is not a plain file", item.path);
    return false;
  }
  PlannedFile removal;
  removal.destination = destination;
  removal.aside =
      JoinNativePath(FolderOf(destination), Utf8(NewOwnedName(transfer_names::kAsidePrefix)));
  removal.hadOld = true;
  removal.database = database;
  removal.remove = true;
  removals.push_back(std::move(removal));
  return true;
}

std::uint64_t KConfigTransfer::CurrentStateSize() {
  // The backup is at most the size of what it holds: the catalogue's files
  // as they are now (registry branches are small beside them).
  // A file listed in both groups (userdatabase.db) counts once.
  std::uint64_t size = 0;
  TransferList items;
  GetConfigFiles(items);
  GetDatabases(items);
  std::set<std::wstring> counted;
  for (const TransferItem& item : items) {
    FileStatus status;
    if (counted.insert(FoldRegistryName(item.path)).second &&
        files_->StatTarget(Utf8(item.path), status) == 0 && status.kind == FileKind::kRegular) {
      size += status.size;
    }
  }
  return size;
}

bool KConfigTransfer::CheckFreeSpace(const std::vector<FilePlan>& plans) {
  // The backup is written by now; files unpacked on another device than
  // their destination are copied next to it, so each destination's file
  // system needs room for the copies staged there.
  struct Copies {
    std::string folder;  // one destination folder on the device
    std::uint64_t bytes = 0;
  };
  std::map<std::uint64_t, Copies> byDevice;
  for (const FilePlan& plan : plans) {
    FileStatus folder;
    const std::string path = FolderOf(Utf8(plan.destination));
    if (!plan.sameDevice && files_->StatTarget(path, folder) == 0) {
      Copies& copies = byDevice[folder.device];
      if (copies.folder.empty()) {
        copies.folder = path;
      }
      copies.bytes += plan.size;
    }
  }
  for (const auto& [device, copies] : byDevice) {
    std::uint64_t free = 0;
    // A room that cannot be read is left to the writes themselves to tell.
    if (files_->FreeSpace(copies.folder, free) == 0 && copies.bytes > free) {
      logger_->LogError(L"KConfigTransfer::ImportPrepare",
                        L"Not enough space on the device of '%s' for the import: %llu bytes "
                        L"needed for the staged files, %llu free",
                        Wide(copies.folder), static_cast<unsigned long long>(copies.bytes),
                        static_cast<unsigned long long>(free));
      return false;
    }
  }
  return true;
}

bool KConfigTransfer::BackupFolderApart(const std::string& installPath,
                                        const std::string& backupPath) const {
  FileStatus install;
  FileStatus backup;
  return files_->Stat(installPath, install) == 0 && files_->Stat(backupPath, backup) == 0 &&
         backup.kind == FileKind::kFolder && install.kind == FileKind::kFolder &&
         backup.device != install.device;
}

}  // namespace portavo
