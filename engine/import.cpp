// KConfigTransfer: the import pipeline, one transaction.
//
// ImportPrepare, while the server runs: unpacks the archive into a scratch
// folder, checks everything that could fail later (the manifest, each entry
// against the catalogue, sources, destinations, registry files, free space),
// stages every new file whole beside its destination, writes the backup and
// records the plan in the scratch folder's journal. ImportFinal, while the
// server is down: saves the server's registry branches, moves the old files
// aside and the new ones in, loads the registry branches, and commits; any
// failure undoes everything it applied. RecoverInterruptedImports finishes,
// on the next Init, what a process that died in the middle left behind.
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

// One import in progress inside ImportFinal: its journal, its state and the
// registry its branches were saved from.
struct KConfigTransfer::ImportRun {
  ImportRun(FileSystem& files, const std::string& scratch) : journal(files, scratch) {}

  ImportJournal journal;
  JournalState state;
  std::unique_ptr<Registry> registry;
  // The plan's entries of each group, as indexes into state.files.
  std::vector<std::size_t> configFiles;
  std::vector<std::size_t> databaseFiles;
  std::vector<std::wstring> registryFiles;
};

namespace {

// The maker and the product's display name; the backup is named after the
// product part of the display name.
constexpr std::wstring_view kMakerName = L"Kelvaro";
constexpr std::wstring_view kProductDisplayName = L"Kelvaro Velastore";
constexpr wchar_t kBackupStampPattern[] = L"_%Y%m%d%H%M%S.zip";
// A new file gets this mode, less the umask, as a copy would.
constexpr std::uint32_t kNewFileMode = 0644;
constexpr std::size_t kCopyChunk = 1u << 20;

std::string Utf8(std::wstring_view text) { return WideToUtf8Lenient(text); }
std::wstring Wide(std::string_view text) { return Utf8ToWideLenient(text); }

// `folder` joined with the relative native `name`.
std::wstring JoinPath(std::wstring folder, std::wstring_view name) {
  AppendBackslash(folder);
  return ConcatStrings(folder, name);
}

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

std::wstring ManifestPath(const std::wstring& scratch) {
  return JoinPath(scratch, manifest::kFileName);
}

std::string FolderOf(const std::string& path) { return FolderOfNativePath(path); }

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

}  // namespace

// One file the import will replace or add: where it comes from in the
// scratch folder, where it goes, what is there now, and the mode and owner
// the staged file gets.
struct KConfigTransfer::FilePlan {
  const manifest::Group* group = nullptr;
  std::wstring source;       // in the scratch folder
  std::wstring destination;  // the catalogue's spelling
  std::uint64_t size = 0;
  bool hadOld = false;
  std::uint32_t mode = 0;
  std::uint32_t owner = 0;
  std::uint32_t groupId = 0;
  bool sameDevice = false;  // can be moved into place instead of copied
};

// What the archive records of each entry's file on Unix, by the entry's
// name ("\" separators, as stored). Empty when there is no archive to ask:
// an ImportFinal of a scratch folder that ImportPrepare did not prepare.
struct KConfigTransfer::RecordedModes {
  struct Entry {
    std::optional<std::uint32_t> mode;
    std::optional<ZipUnixOwner> owner;
  };
  std::map<std::wstring, Entry> entries;

  // Reads them from the directory of the open archive; an entry that cannot
  // be read records nothing.
  static RecordedModes Read(CUnzipper& unzipper) {
    RecordedModes recorded;
    for (bool at = unzipper.GoToFirstEntry(); at; at = unzipper.GoToNextEntry()) {
      ZipEntryInfo info;
      if (unzipper.GetEntryInfo(info) && (info.unixMode || info.unixOwner)) {
        recorded.entries[info.name] = Entry{info.unixMode, info.unixOwner};
      }
    }
    return recorded;
  }
};

namespace {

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
  if (group == nullptr) {
    return false;
  }
  std::vector<std::wstring> names;
  if (!ReadEntryNames(*logger_, source, group, kind, names)) {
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
    const std::wstring folded = FoldRegistryName(NativeToArchivePath(ArchiveToNativePath(name)));
    const TransferItem* match = nullptr;
    for (const TransferItem& item : items) {
      std::wstring archiveName = ArchiveFolderOf(item.path);
      AppendBackslash(archiveName);
      archiveName = NativeToArchivePath(ConcatStrings(archiveName, GetFileNamePart(item.path)));
      if (FoldRegistryName(archiveName) == folded) {
        match = &item;
        break;
      }
    }
    if (match == nullptr) {
      logger_->LogError(source,
                        L"Refused entry <%s>: it is not one of the server's %s that an import "
                        L"may replace",
                        name, &kind == &manifest::kFiles ? L"configuration files" : L"databases");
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

    const std::string destination = Utf8(plan.destination);
    const std::string folder = FolderOf(destination);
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
    } else if (old.kind == FileKind::kMissing) {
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
    } else {
      logger_->LogError(source, L"Refused entry <%s>: '%s' is not a plain file", name,
                        plan.destination);
      return false;
    }
    plans.push_back(std::move(plan));
  }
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
    const std::string destination = Utf8(item.path);
    FileStatus status;
    if (const int error = files_->Stat(destination, status); error != 0) {
      logger_->LogError(kSource, L"Unable to read '%s'. Reason: %s", item.path,
                        GetSystemErrorText(error, true));
      return false;
    }
    if (status.kind == FileKind::kMissing) {
      continue;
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
  }
  return true;
}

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

bool KConfigTransfer::ImportPrepare(std::wstring_view archivePath, std::wstring& scratch,
                                    ImportMode mode) {
  return PrepareImport(archivePath, scratch, /*verifyOnly=*/false, mode);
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
                                    bool verifyOnly, ImportMode mode) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ImportPrepare";
  scratch.clear();
  cancelRequested_ = false;
  reportedStep_.clear();
  const auto cancelled = [&] {
    logger_->LogError(kSource,
                      L"The %s of '%s' was cancelled before the server was stopped; "
                      L"nothing was changed.",
                      mode == ImportMode::kExact ? L"restore" : L"import", archivePath);
    return false;
  };
  CUnzipper unzipper;
  if (!unzipper.Open(archivePath)) {
    logger_->LogError(kSource, L"Unable to open the archive '%s': %s", archivePath,
                      ArchiveFailureText(unzipper.lastFailure()));
    return false;
  }
  if (unzipper.EntryCount() == 0) {
    logger_->LogError(kSource, L"Unable to unpack the archive '%s': it holds no entries",
                      archivePath);
    return false;
  }
  // Checked before anything is written: entries whose data overlap (a small
  // archive that would unpack into gigabytes), and room for what the
  // directory announces.
  if (!unzipper.CheckEntries()) {
    logger_->LogError(kSource, L"Unable to unpack the archive '%s': %s", archivePath,
                      ArchiveFailureText(unzipper.lastFailure()));
    return false;
  }
  std::uint64_t free = 0;
  const std::optional<std::uint64_t> announced = unzipper.AnnouncedSize();
  if (!announced) {
    logger_->LogError(kSource,
                      L"Unable to unpack the archive '%s': it is damaged (its entries announce "
                      L"more than 16 EiB)",
                      archivePath);
    return false;
  }
  const std::uint64_t backupSize = CurrentStateSize();
  const std::string installPath = Utf8(installFolder_.empty() ? L"." : installFolder_);
  const std::string backupPath = Utf8(ConcatStrings(installFolder_, server::kBackupFolder));
  // The backup folder may be a file system of its own (a mount for
  // backups): then each side is checked against its own room.
  const bool backupApart = BackupFolderApart(installPath, backupPath);
  const std::uint64_t backupHere = backupApart ? 0 : backupSize;
  if (files_->FreeSpace(installPath, free) == 0 &&
      (*announced > free || backupHere > free - *announced)) {
    if (backupHere == 0) {
      logger_->LogError(kSource,
                        L"Not enough space on the device of '%s' to unpack the archive '%s': "
                        L"%llu bytes needed, %llu free",
                        installFolder_, archivePath, static_cast<unsigned long long>(*announced),
                        static_cast<unsigned long long>(free));
      return false;
    }
    logger_->LogError(
        kSource,
        L"Not enough space on the device of '%s' to unpack the archive '%s' and "
        L"write the backup: %llu bytes needed (the archive %llu, the backup %llu), "
        L"%llu free",
        installFolder_, archivePath, static_cast<unsigned long long>(*announced + backupSize),
        static_cast<unsigned long long>(*announced), static_cast<unsigned long long>(backupSize),
        static_cast<unsigned long long>(free));
    return false;
  }
  if (backupApart && files_->FreeSpace(backupPath, free) == 0 && backupSize > free) {
    logger_->LogError(kSource,
                      L"Not enough space on the device of '%s' to write the backup: %llu bytes "
                      L"needed, %llu free",
                      Wide(backupPath), static_cast<unsigned long long>(backupSize),
                      static_cast<unsigned long long>(free));
    return false;
  }

  // The folder is created at once under its unique name, so no other
  // process can take the name between choosing and using it; the name says
  // which process runs the import.
  SystemStatus notCreated;
  const std::optional<std::wstring> folder = CreateUniqueTemp(
      installFolder_, OwnedPrefix(transfer_names::kScratchPrefix), TempKind::kFolder, &notCreated);
  if (!folder) {
    logger_->LogError(kSource, L"Unable to create a scratch folder in '%s'. Reason: %s",
                      installFolder_, WriteFailureText(notCreated.code));
    return false;
  }
  scratch = *folder;
  ImportJournal journal(*files_, Utf8(scratch));
  if (const int error = verifyOnly ? 0 : journal.Begin(Utf8(installFolder_)); error != 0) {
    logger_->LogError(kSource, L"Unable to write the import's journal '%s'. Reason: %s",
                      Wide(journal.path()), WriteFailureText(error));
    return false;
  }
  // The backup of the current state and the unpacking of the archive read
  // and write different files, so they run at the same time. The backup is
  // a precondition: without it nothing may change; and a refused import
  // leaves none behind.
  const std::string backupFolder = Utf8(ConcatStrings(installFolder_, server::kBackupFolder));
  BackupOfImport backup(*files_, backupFolder);
  bool unpacked = false;
  {
    // Both count their bytes; this thread reports them, the backup's only
    // learns from the count whether to go on.
    const std::uint64_t total = *announced + backupSize;
    std::atomic<std::uint64_t> packed{0};
    std::atomic<bool> backupDone{false};
    std::atomic<bool> unpackFailed{false};  // the backup is of no use any more
    std::uint64_t extracted = 0;
    const ByteProgress backupProgress = [this, &packed, &unpackFailed](std::uint64_t bytes) {
      packed += bytes;
      return !cancelRequested_.load() && !unpackFailed.load();
    };
    unzipper.SetProgress([this, &packed, &extracted, total](std::uint64_t bytes) {
      extracted += bytes;
      return ReportProgress(transfer_steps::kUnpack, extracted + packed.load(), total);
    });
    std::optional<std::jthread> backupThread;
    if (verifyOnly) {
      backupDone = true;  // nothing to back up: nothing will change
    } else {
      try {
        backupThread.emplace([this, &backup, &backupProgress, &backupDone] {
          backup.written = CreateBackup(backupProgress);
          backupDone = true;
        });
      } catch (const std::system_error&) {
        // No second thread: one after the other.
        backup.written = CreateBackup(backupProgress);
        backupDone = true;
      }
    }
    unpacked = unzipper.ExtractAll(scratch);
    unpackFailed = !unpacked;
    while (!backupDone) {
      ReportProgress(transfer_steps::kBackup, extracted + packed.load(), total);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The last count of the step, which the rate limit may have held back:
    // a progress line must not stop short of where the step ended.
    if (unpacked && (verifyOnly || backup.written)) {
      const std::wstring step =
          reportedStep_.empty() ? std::wstring(transfer_steps::kUnpack) : reportedStep_;
      ReportProgress(step, total, total, /*force=*/true);
    }
  }
  if (!verifyOnly) {
    backup.path = Utf8(lastBackupPath_);  // this import's own, to remove if refused
  }
  const ZipFailure failure = unzipper.lastFailure();
  const RecordedModes recorded = unpacked ? RecordedModes::Read(unzipper) : RecordedModes{};
  unzipper.Close();
  if (!unpacked) {
    if (failure.kind == ZipFailure::Kind::kCancelled) {
      return cancelled();
    }
    logger_->LogError(kSource, L"Unable to unpack the archive '%s': %s", archivePath,
                      ArchiveFailureText(failure));
    return false;
  }
  if (!verifyOnly && !backup.written && cancelRequested_) {
    return cancelled();
  }
  if (!verifyOnly && !backup.written) {
    logger_->LogError(kSource,
                      L"The import stopped before anything changed: the backup of the current "
                      L"configuration could not be written to '%s'",
                      lastBackupPath_);
    return false;
  }

  if (!ReportProgress(transfer_steps::kCheck)) {
    return cancelled();
  }
  tinyxml2::XMLDocument document;
  std::wstring errorText;
  if (!Exists(*files_, Utf8(ManifestPath(scratch)))) {
    logger_->LogError(kSource,
                      L"The archive '%s' has no manifest %s at its top level: it is not a "
                      L"transfer archive",
                      archivePath, manifest::kFileName);
    return false;
  }
  if (!LoadManifest(document, ManifestPath(scratch), errorText, *files_)) {
    logger_->LogError(kSource, L"The archive '%s' has no usable manifest %s: %s", archivePath,
                      manifest::kFileName, errorText);
    return false;
  }
  if (!CheckManifest(document, *this)) {
    logger_->LogError(kSource,
                      L"The manifest of the archive '%s' is refused: its root must be <%s> with "
                      L"an \"%s\" attribute and a \"%s\" this server accepts",
                      archivePath, Utf8ToWideLenient(manifest::kRootName),
                      Utf8ToWideLenient(manifest::kArchiveAttribute),
                      Utf8ToWideLenient(manifest::kVersionAttribute));
    return false;
  }
  std::vector<FilePlan> plans;
  std::vector<std::wstring> registryFiles;
  if (verifyOnly) {
    // Every group is checked, so that every reason is told at once.
    bool sound = true;
    for (const manifest::Group* kind :
         {&manifest::kFiles, &manifest::kRegistry, &manifest::kDatabases}) {
      if (FindManifestGroup(document.RootElement(), *kind) == nullptr) {
        logger_->LogError(kSource, L"Missing group <%s> in '%s'", Utf8ToWideLenient(kind->name),
                          ManifestPath(scratch));
        sound = false;
      }
    }
    if (!sound) {
      return false;
    }
    const tinyxml2::XMLElement* root = document.RootElement();
    sound = PlanGroup(scratch, FindManifestGroup(root, manifest::kFiles), manifest::kFiles,
                      L"KConfigTransfer::ImportFiles", recorded, /*makeFolders=*/false, plans);
    sound =
        PlanRegistry(scratch, FindManifestGroup(root, manifest::kRegistry), registryFiles) && sound;
    sound = PlanGroup(scratch, FindManifestGroup(root, manifest::kDatabases), manifest::kDatabases,
                      L"KConfigTransfer::ImportDbFile", recorded, /*makeFolders=*/false, plans) &&
            sound;
    return sound && CheckFreeSpace(plans);
  }
  const bool exact = mode == ImportMode::kExact;
  std::vector<PlannedFile> removals;
  if (!PlanImport(scratch, document.RootElement(), recorded, plans, registryFiles) ||
      (exact && !PlanRemovals(plans, registryFiles, removals)) || !CheckFreeSpace(plans)) {
    return false;
  }
  std::vector<PlannedFile> staged;
  if (!StageFiles(plans, staged)) {
    return false;
  }
  staged.insert(staged.end(), removals.begin(), removals.end());
  if (!ReportProgress(transfer_steps::kCheck)) {
    for (const PlannedFile& file : staged) {
      RemoveStagedFile(*files_, file);
    }
    return cancelled();
  }
  if (const int error = journal.RecordPlan(staged, exact); error != 0) {
    logger_->LogError(kSource, L"Unable to write the import's journal '%s'. Reason: %s",
                      Wide(journal.path()), WriteFailureText(error));
    for (const PlannedFile& file : staged) {
      RemoveStagedFile(*files_, file);
    }
    return false;
  }
  backup.keep = true;
  backupFolderMade_ = backup.madeFolder();
  return true;
}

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

bool KConfigTransfer::CreateBackup(const ByteProgress& progress) {
  std::wstring product(kProductDisplayName);
  if (product.starts_with(kMakerName)) {
    product = TrimWhiteSpace(std::wstring_view(product).substr(kMakerName.size()));
  }
  const std::wstring backupFolder = ConcatStrings(installFolder_, server::kBackupFolder);
  // An existing folder is fine. A folder that cannot be made is named with
  // its own reason (a full disk, say), not the missing folder's that the
  // export would give.
  const bool newFolder = !Exists(*files_, Utf8(backupFolder));
  const int folderError = files_->MakeFolder(Utf8(backupFolder), 0755);

  std::wstring name =
      TrimWhiteSpace(FormatWide(L"%s\\%s%s", server::kBackupFolder, product, L"Backup"));
  for (wchar_t& c : name) {
    if (c == L' ') {
      c = L'_';
    }
  }
  const std::wstring base = ConcatStrings(installFolder_, ArchiveToNativePath(name));
  const std::wstring stamp = FormatLocalTime(clock_->UnixSeconds(), kBackupStampPattern);
  lastBackupPath_ = ConcatStrings(base, stamp);
  if (folderError != 0) {
    logger_->LogError(L"KConfigTransfer::CreateBackup",
                      L"Unable to create the backup folder '%s'. Reason: %s", backupFolder,
                      WriteFailureText(folderError));
    return false;
  }
  // A new folder is made durable in its parent first: a power cut after the
  // import could otherwise take the folder, and the backup with it.
  if (const int error =
          newFolder ? files_->FlushFolder(Utf8(installFolder_.empty() ? L"." : installFolder_)) : 0;
      error != 0) {
    logger_->LogError(L"KConfigTransfer::CreateBackup",
                      L"Unable to write the folder '%s'. Reason: %s", installFolder_,
                      WriteFailureText(error));
    return false;
  }
  // The archive takes the first free name from this one on; it never
  // replaces a file.
  if (!ExportArchive(lastBackupPath_, /*replace=*/false, &lastBackupPath_, progress)) {
    return false;
  }
  // The name says nothing a user could not give a file of his own: only the
  // record makes it a backup, one that is counted and chosen. Unrecorded, it
  // is no backup, and the import must not go on without one.
  std::wstring error;
  if (!RecordWrittenBackup(*files_, Utf8(lastBackupPath_), clock_->UnixSeconds(),
                           Utf8(installFolder_), error)) {
    logger_->LogError(L"KConfigTransfer::CreateBackup",
                      L"Unable to add the backup '%s' to the record of backups '%s': %s",
                      lastBackupPath_, JoinPath(backupFolder, Wide(backup_record::kFileName)),
                      error);
    WithdrawBackup(*files_, Utf8(lastBackupPath_));
    return false;
  }
  return true;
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

namespace {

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
  constexpr std::wstring_view kSource = L"KConfigTransfer::Init";
  serverRecords.clear();
  const std::string install = Utf8(installFolder_.empty() ? L"./" : installFolder_);
  bool allResolved = true;
  bool found = false;

  const auto listNames = [this](const std::string& folder) {
    std::vector<std::string> names;
    files_->ListNames(folder, names);
    return names;
  };
  // Scratch folders of imports whose process died: finish or undo them.
  for (const std::string& name : listNames(install)) {
    const std::optional<std::wstring> owner =
        OwnerTagOf(Wide(name), transfer_names::kScratchPrefix);
    if (!owner || OwnerRuns(*owner)) {
      continue;
    }
    found = true;
    const std::string scratch = install + name;
    // A registry tool the dead import started may still wait for the
    // registry, and would load its branch over what a rollback restores:
    // nothing the import started may run on while its work is undone.
    if (!EndChildrenOf(processes_ != nullptr ? *processes_ : SystemProcessTable(), *owner, scratch,
                       *logger_)) {
      allResolved = false;
      continue;
    }
    const std::optional<JournalState> state = ImportJournal::Read(*files_, scratch);
    // A journal that is there but cannot be read may be all that knows where
    // old files went: keep it (and every aside file) for a person to look at.
    bool resolved =
        state || !Exists(*files_, JoinNativePath(scratch, transfer_names::kJournalName));
    if (!resolved) {
      logger_->LogError(kSource,
                        L"The journal of an interrupted import in '%s' cannot be read; the folder "
                        L"is kept",
                        Wide(scratch));
    }
    if (state && state->planned && !state->committed && !state->rolledBack) {
      RegStatus status = kRegOk;
      std::unique_ptr<Registry> registry =
          state->registryApplying && openRegistry_ ? openRegistry_(&status) : nullptr;
      resolved = RollBackPlan(*files_, registry.get(), *state, *logger_, kSource);
      if (resolved) {
        ImportJournal(*files_, scratch).RecordRolledBack();
        logger_->LogWarning(kSource,
                            L"An import interrupted in '%s' was rolled back: the installation's "
                            L"files and registry branches are as they were before it.",
                            Wide(scratch));
      } else {
        logger_->LogError(kSource,
                          L"An import interrupted in '%s' could not be rolled back completely; "
                          L"it is tried again at the next start.",
                          Wide(scratch));
      }
    } else if (state && state->committed) {
      RemoveAsideFiles(*files_, *state);
    } else if (state && state->planned) {
      for (const PlannedFile& file : state->files) {
        RemoveStagedFile(*files_, file);
      }
    }
    if (state && state->server) {
      serverRecords.push_back(*state->server);
    }
    if (resolved) {
      DeleteFolderTree(Wide(scratch));
    } else {
      allResolved = false;
    }
  }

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
  for (const std::string& folder : folders) {
    places.push_back({folder, transfer_names::kStagedPrefix});
    if (allResolved) {
      places.push_back({folder, transfer_names::kAsidePrefix});
    }
  }
  for (const Place& place : places) {
    found = RemoveDeadLeftovers(*files_, place.folder, place.prefix) || found;
  }
  if (found) {
    logger_->LogInfo(kSource, L"Removed what interrupted transfers left in '%s'", installFolder_);
  }
  return allResolved;
}

}  // namespace portavo
