// KConfigTransfer: the preview of an import or a restore. The import's own
// checks and plan (PrepareImport with verifyOnly), compared with the
// installation's files and the server's registry branches before the
// scratch folder goes; and the preview as JSON.
#include "engine/import_preview.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contract/server_contract.h"
#include "engine/config_transfer.h"
#include "engine/import_internal.h"
#include "engine/import_transaction.h"
#include "engine/manifest.h"
#include "engine/registry_json.h"
#include "engine/unified_diff.h"
#include "logging/logger_interface.h"
#include "platform/crypto/crypto.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "platform/system/file_system.h"
#include "util/files.h"
#include "util/path.h"
#include "util/system_error.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace portavo {

using namespace import_internal;
using nlohmann::json;

namespace {

constexpr std::wstring_view kPreviewSource = L"KConfigTransfer::PreviewImport";
// A file larger than this is named in a diff, not shown.
constexpr std::uint64_t kMaxDiffSize = 1u << 20;
constexpr std::size_t kReadChunk = 1u << 20;

// --- Files -----------------------------------------------------------------

// Reads `path` once through `files`, hashing it, and keeps its bytes with
// `keep`. 0, or the error number of the step that failed.
int ReadFileSide(FileSystem& files, const std::string& path, bool keep, FileSide& side) {
  side = FileSide{};
  UniqueFd fd;
  if (const int error = files.OpenRead(path, fd); error != 0) {
    return error;
  }
  crypto::Sha256 sha;
  std::vector<char> buffer(kReadChunk);
  std::string kept;
  for (;;) {
    std::size_t got = 0;
    if (const int error = files.Read(fd.get(), buffer.data(), buffer.size(), got); error != 0) {
      return error;
    }
    if (got == 0) {
      break;
    }
    if (!sha.Update(crypto::Bytes(reinterpret_cast<const unsigned char*>(buffer.data()), got))) {
      return EIO;
    }
    side.size += got;
    if (keep && side.size <= kMaxDiffSize) {
      kept.append(buffer.data(), got);
    }
  }
  if (!sha.ok() || !sha.Final(side.digest)) {
    return EIO;
  }
  if (keep && side.size <= kMaxDiffSize) {
    side.bytes = std::move(kept);
  }
  return 0;
}

// The diff of a configuration file's change into `change`, or why there is
// none. A side that does not exist is empty text, and named /dev/null.
void AttachDiff(const std::optional<FileSide>& before, const std::optional<FileSide>& after,
                PreviewChange& change) {
  static const std::string kNothing;
  const auto bytesOf = [](const std::optional<FileSide>& side) -> const std::string* {
    return !side ? &kNothing : side->bytes ? &*side->bytes : nullptr;
  };
  const std::string* old = bytesOf(before);
  const std::string* now = bytesOf(after);
  if (old == nullptr || now == nullptr) {
    change.diffOmitted = DiffOmission::kTooLarge;
  } else if (!IsText(*old) || !IsText(*now)) {
    change.diffOmitted = DiffOmission::kBinary;
  } else {
    std::string path = WideToUtf8Lenient(change.path);
    std::replace(path.begin(), path.end(), '\\', '/');
    change.diff = UnifiedDiff(*old, *now, before ? "a/" + path : "/dev/null",
                              after ? "b/" + path : "/dev/null");
  }
}

// Records a file of the plan: unchanged when both sides are there and
// alike, else a change with what each side has.
void AddFileResult(ImportPreview& preview, PreviewKind kind, PreviewAction action,
                   std::wstring path, const std::optional<FileSide>& before,
                   const std::optional<FileSide>& after, bool withDiff) {
  if (before && after && before->size == after->size && before->digest == after->digest) {
    preview.unchanged.push_back({kind, std::move(path), after->size, after->digest});
    return;
  }
  PreviewChange change;
  change.kind = kind;
  change.action = action;
  change.path = std::move(path);
  if (before) {
    change.sizeBefore = before->size;
    change.sha256Before = before->digest;
  }
  if (after) {
    change.sizeAfter = after->size;
    change.sha256After = after->digest;
  }
  if (withDiff && kind == PreviewKind::kFile && (before || after)) {
    AttachDiff(before, after, change);
  }
  preview.changes.push_back(std::move(change));
  ++preview.changedFiles;
}

// A catalogue file read before the comparison: the read's error and what
// it gave, by the folded path.
using ReadBefore = std::map<std::wstring, std::pair<int, const FileSide*>>;

// Compares the files of a plan with the installation's, into `preview`;
// each installation file is read once (here, or before: `early`). Logs why
// it fails.
struct FileComparer {
  FileSystem& files;
  KLoggerInterface& logger;
  const std::wstring& installFolder;
  const TransferList& databases;
  bool withDiff;
  ImportPreview& preview;
  const ReadBefore& early;

  // A file the plan puts in place from `source` (`size` bytes, SHA-256
  // `unpacked` when known) at `destination`, where one is when `hadOld`.
  bool Planned(const std::wstring& source, const std::wstring& destination, bool hadOld,
               std::uint64_t size, const EntryDigest* unpacked) {
    const PreviewKind kind = KindOf(destination);
    const bool keep = withDiff && kind == PreviewKind::kFile;
    std::optional<FileSide> before;
    std::optional<FileSide> after;
    // Only a diff needs the new file's bytes.
    if (unpacked != nullptr && !(keep && size <= kMaxDiffSize)) {
      after = FileSide{size, *unpacked, std::nullopt};
    } else if (!Read(source, keep, after)) {
      return false;
    }
    if (hadOld && !ReadInstalled(destination, keep, before)) {
      return false;
    }
    AddFileResult(preview, kind, hadOld ? PreviewAction::kChanged : PreviewAction::kAdded,
                  Relative(destination), before, after, withDiff);
    return true;
  }

  // A file a restore removes.
  bool Removed(const std::wstring& destination) {
    const PreviewKind kind = KindOf(destination);
    std::optional<FileSide> before(std::in_place);
    const auto read = early.find(FoldRegistryName(destination));
    const int error = read != early.end()
                          ? (*before = *read->second.second, read->second.first)
                          : ReadFileSide(files, Utf8(destination),
                                         withDiff && kind == PreviewKind::kFile, *before);
    if (error == ENOENT) {
      before.reset();  // a link that leads nowhere: nothing to read, and it goes
    } else if (error != 0) {
      return Unreadable(destination, error);
    }
    AddFileResult(preview, kind, PreviewAction::kRemoved, Relative(destination), before,
                  std::nullopt, withDiff);
    return true;
  }

  // A database is never shown, whichever group of the archive brings it.
  PreviewKind KindOf(const std::wstring& path) const {
    const std::wstring folded = FoldRegistryName(path);
    return std::any_of(databases.begin(), databases.end(),
                       [&folded](const TransferItem& item) {
                         return FoldRegistryName(item.path) == folded;
                       })
               ? PreviewKind::kDatabase
               : PreviewKind::kFile;
  }

  std::wstring Relative(const std::wstring& path) const {
    return path.starts_with(installFolder) ? path.substr(installFolder.size()) : path;
  }

  // An installation file: as read before, when it was read without fault.
  bool ReadInstalled(const std::wstring& path, bool keep, std::optional<FileSide>& side) {
    const auto read = early.find(FoldRegistryName(path));
    if (read == early.end() || read->second.first != 0) {
      return Read(path, keep, side);
    }
    side = *read->second.second;
    return true;
  }

  bool Read(const std::wstring& path, bool keep, std::optional<FileSide>& side) {
    side.emplace();
    const int error = ReadFileSide(files, Utf8(path), keep, *side);
    return error == 0 || Unreadable(path, error);
  }

  bool Unreadable(const std::wstring& path, int error) {
    logger.LogError(kPreviewSource, L"Unable to read '%s'. Reason: %s", path,
                    GetSystemErrorText(error, true));
    return false;
  }
};

// The digest the unpacking computed of the entry unpacked as `source` below
// `scratch`, matched as the import matches names; null when it has none.
const EntryDigest* UnpackedDigest(const ExtractedDigests& digests, const std::wstring& scratch,
                                  const std::wstring& source) {
  std::wstring folder = scratch;
  AppendBackslash(folder);
  if (!source.starts_with(folder)) {
    return nullptr;
  }
  const std::wstring name = FoldRegistryName(NativeToArchivePath(source.substr(folder.size())));
  for (const auto& [entry, digest] : digests) {
    if (FoldRegistryName(NativeToArchivePath(ArchiveToNativePath(entry))) == name) {
      return &digest;
    }
  }
  return nullptr;
}

// --- The registry ------------------------------------------------------------

// A key of the server's branches, or one above them, with its values by
// their folded names.
struct KeyState {
  RegistryRoot root = RegistryRoot::kLocalMachine;
  std::wstring path;  // as the registry spells it
  std::map<std::wstring, RegistryValue> values;
};
// The keys by root and folded path: parents before their subkeys, HKLM
// before HKCU.
using RegistryState = std::map<std::pair<int, std::wstring>, KeyState>;

constexpr RegistryRoot kServerRoots[] = {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser};

bool InsideServerBranch(const KeyState& key) {
  const std::wstring folded = FoldRegistryName(key.path);
  const std::wstring branch = FoldRegistryName(server::kRegistryBranch);
  return folded == branch || folded.starts_with(branch + L"\\");
}

KeyState& StateOf(RegistryState& state, RegistryRoot root, const std::wstring& path) {
  KeyState& key = state[{static_cast<int>(root), FoldRegistryName(path)}];
  key.root = root;
  key.path = path;
  return key;
}

RegStatus ReadKeyTree(Registry& registry, RegistryRoot root, const std::wstring& path,
                      RegistryState& state) {
  std::vector<RegistryValue> values;
  if (const RegStatus status = registry.ListValues(root, path, values); status != kRegOk) {
    return status;
  }
  KeyState& key = StateOf(state, root, path);
  for (RegistryValue& value : values) {
    key.values[FoldRegistryName(value.name)] = std::move(value);
  }
  std::vector<std::wstring> subkeys;
  if (const RegStatus status = registry.ListSubkeys(root, path, subkeys); status != kRegOk) {
    return status;
  }
  for (const std::wstring& name : subkeys) {
    if (const RegStatus status = ReadKeyTree(registry, root, path + L"\\" + name, state);
        status != kRegOk) {
      return status;
    }
  }
  return kRegOk;
}

// The server's branches in `registry` with everything below them, and each
// key above them that exists (without its values, which no import writes).
RegStatus ReadServerBranches(Registry& registry, RegistryState& state) {
  const std::wstring branch(server::kRegistryBranch);
  for (const RegistryRoot root : kServerRoots) {
    // Down from the root while the keys exist, and the branch whole.
    for (std::size_t at = branch.find(L'\\');; at = branch.find(L'\\', at + 1)) {
      const std::wstring path = branch.substr(0, at);
      const RegStatus status = registry.KeyExists(root, path);
      if (status == kRegNotFound) {
        break;
      }
      if (status != kRegOk) {
        return status;
      }
      if (at == std::wstring::npos) {
        if (const RegStatus read = ReadKeyTree(registry, root, path, state); read != kRegOk) {
          return read;
        }
        break;
      }
      StateOf(state, root, path);
    }
  }
  return kRegOk;
}

// `live` copied into `registry`: for a restore without the server's
// branches, which it removes before it loads anything.
RegStatus CopyState(const RegistryState& live, bool exact, Registry& registry) {
  for (const auto& [id, key] : live) {
    if (exact && InsideServerBranch(key)) {
      continue;
    }
    if (const RegStatus status = registry.CreateKey(key.root, key.path); status != kRegOk) {
      return status;
    }
    for (const auto& [name, value] : key.values) {
      const RegStatus status =
          registry.SetValue(key.root, key.path, value.name, value.type, value.data);
      if (status != kRegOk) {
        return status;
      }
    }
  }
  return kRegOk;
}

std::wstring KeyText(const KeyState& key) {
  return ConcatStrings(ConcatStrings(RegistryRootLongName(key.root), L"\\"), key.path);
}

// Every value of `before` and `after` (one key, either absent) that differs.
void CompareValues(const KeyState* before, const KeyState* after, ImportPreview& preview) {
  static const std::map<std::wstring, RegistryValue> kNone;
  const auto& old = before != nullptr ? before->values : kNone;
  const auto& now = after != nullptr ? after->values : kNone;
  std::set<std::wstring> names;
  for (const auto* values : {&old, &now}) {
    for (const auto& [name, value] : *values) {
      names.insert(name);
    }
  }
  for (const std::wstring& name : names) {
    const auto was = old.find(name);
    const auto will = now.find(name);
    const bool had = was != old.end();
    const bool has = will != now.end();
    if (had && has && was->second.type == will->second.type &&
        was->second.data == will->second.data) {
      continue;
    }
    PreviewChange change;
    change.kind = PreviewKind::kRegistryValue;
    change.action = !had   ? PreviewAction::kAdded
                    : !has ? PreviewAction::kRemoved
                           : PreviewAction::kChanged;
    change.path = KeyText(has ? *after : *before);
    change.valueName = has ? will->second.name : was->second.name;
    if (had) {
      change.valueBefore = was->second;
    }
    if (has) {
      change.valueAfter = will->second;
    }
    preview.changes.push_back(std::move(change));
    ++preview.changedValues;
  }
}

// Every key made or removed, and every value that differs, from `before`
// to `after`.
void CompareRegistry(const RegistryState& before, const RegistryState& after,
                     ImportPreview& preview) {
  std::set<std::pair<int, std::wstring>> ids;
  for (const RegistryState* state : {&before, &after}) {
    for (const auto& [id, key] : *state) {
      ids.insert(id);
    }
  }
  for (const auto& id : ids) {
    const auto was = before.find(id);
    const auto will = after.find(id);
    const KeyState* old = was == before.end() ? nullptr : &was->second;
    const KeyState* now = will == after.end() ? nullptr : &will->second;
    if (old == nullptr || now == nullptr) {
      PreviewChange change;
      change.kind = PreviewKind::kRegistryKey;
      change.action = now != nullptr ? PreviewAction::kAdded : PreviewAction::kRemoved;
      change.path = KeyText(now != nullptr ? *now : *old);
      preview.changes.push_back(std::move(change));
      ++preview.changedKeys;
    }
    CompareValues(old, now, preview);
  }
}

// --- JSON --------------------------------------------------------------------

const char* KindName(PreviewKind kind) {
  switch (kind) {
    case PreviewKind::kFile:
      return "file";
    case PreviewKind::kDatabase:
      return "database";
    case PreviewKind::kRegistryKey:
      return "registryKey";
    case PreviewKind::kRegistryValue:
      return "registry";
  }
  return "";
}

const char* ActionName(PreviewAction action) {
  switch (action) {
    case PreviewAction::kAdded:
      return "added";
    case PreviewAction::kChanged:
      return "changed";
    case PreviewAction::kRemoved:
      return "removed";
  }
  return "";
}

json ChangeJson(const PreviewChange& change) {
  json item{{"kind", KindName(change.kind)}, {"action", ActionName(change.action)}};
  if (change.kind == PreviewKind::kRegistryKey || change.kind == PreviewKind::kRegistryValue) {
    item["key"] = Utf8(change.path);
    if (change.kind == PreviewKind::kRegistryValue) {
      item["value"] = Utf8(change.valueName);
    }
    if (change.valueBefore) {
      item["typeBefore"] = Utf8(RegistryTypeName(change.valueBefore->type));
      item["dataBefore"] = RegistryDataJson(*change.valueBefore);
    }
    if (change.valueAfter) {
      item["typeAfter"] = Utf8(RegistryTypeName(change.valueAfter->type));
      item["dataAfter"] = RegistryDataJson(*change.valueAfter);
    }
    return item;
  }
  item["path"] = Utf8(change.path);
  if (change.sizeBefore) {
    item["sizeBefore"] = *change.sizeBefore;
  }
  if (change.sha256Before) {
    item["sha256Before"] = DigestText(*change.sha256Before);
  }
  if (change.sizeAfter) {
    item["sizeAfter"] = *change.sizeAfter;
  }
  if (change.sha256After) {
    item["sha256After"] = DigestText(*change.sha256After);
  }
  if (!change.diff.empty()) {
    item["diff"] = change.diff;
  } else if (change.diffOmitted != DiffOmission::kNone) {
    item["diffOmitted"] = change.diffOmitted == DiffOmission::kBinary ? "binary" : "large";
  }
  return item;
}

}  // namespace

bool KConfigTransfer::PreviewImport(std::wstring_view archivePath, ImportMode mode, bool withDiff,
                                    ImportPreview& preview) {
  preview = ImportPreview{};
  preview.archive.assign(archivePath);
  preview.mode = mode;
  preview.groups = groups_;
  // The import's own preparation, as a verify runs it: the same checks and
  // refusals, and nothing changed but the scratch folder, which goes here.
  std::wstring scratch;
  VerifiedPlan plan;
  plan.readInstalled = true;  // beside the unpacking
  plan.keepText = withDiff;
  const bool previewed = PrepareImport(archivePath, scratch, /*verifyOnly=*/true, mode, &plan) &&
                         PreviewFiles(scratch, plan, withDiff, preview) &&
                         PreviewRegistry(plan, mode, preview);
  if (!scratch.empty()) {
    DeleteFolderTree(scratch);
  }
  if (!previewed) {
    preview.changes.clear();
    preview.unchanged.clear();
    preview.changedFiles = preview.changedValues = preview.changedKeys = 0;
  }
  return previewed;
}

bool KConfigTransfer::PreviewFiles(const std::wstring& scratch, const VerifiedPlan& plan,
                                   bool withDiff, ImportPreview& preview) {
  TransferList databases;
  GetDatabases(databases);
  ReadBefore early;
  for (const InstalledFile& file : plan.installed) {
    early[file.folded] = {file.error, &file.side};
  }
  FileComparer compare{*files_, *logger_, installFolder_, databases, withDiff, preview, early};
  for (const FilePlan& file : plan.files) {
    // The unpacking hashed each entry already.
    const EntryDigest* unpacked = UnpackedDigest(plan.digests, scratch, file.source);
    if (!compare.Planned(file.source, file.destination, file.hadOld, file.size, unpacked)) {
      return false;
    }
  }
  for (const PlannedFile& removal : plan.removals) {
    if (!compare.Removed(Wide(removal.destination))) {
      return false;
    }
  }
  // Configuration files, then databases, each by path.
  const auto byKindAndPath = [](const auto& a, const auto& b) {
    return std::pair(a.kind, FoldRegistryName(a.path)) <
           std::pair(b.kind, FoldRegistryName(b.path));
  };
  std::sort(preview.changes.begin(), preview.changes.end(), byKindAndPath);
  std::sort(preview.unchanged.begin(), preview.unchanged.end(), byKindAndPath);
  return true;
}

void KConfigTransfer::ReadInstalledFiles(VerifiedPlan& plan) {
  TransferList items;
  GetConfigFiles(items);
  GetDatabases(items);
  std::set<std::wstring> read;
  for (const TransferItem& item : items) {
    const std::wstring folded = FoldRegistryName(item.path);
    const bool database = IsCatalogueDatabase(item.path);
    // What the import does not take is not compared: it is not read.
    if (!(database ? groups_.databases : groups_.config) || !read.insert(folded).second) {
      continue;
    }
    InstalledFile& file = plan.installed.emplace_back();
    file.folded = folded;
    file.error = ReadFileSide(*files_, Utf8(item.path), plan.keepText && !database, file.side);
  }
}

bool KConfigTransfer::PreviewRegistry(const VerifiedPlan& plan, ImportMode mode,
                                      ImportPreview& preview) {
  if (!groups_.registry) {
    return true;  // the branches stay as they are
  }
  RegStatus status = kRegOk;
  const std::unique_ptr<Registry> live = openRegistry_ ? openRegistry_(&status) : nullptr;
  RegistryState before;
  if (live) {
    status = live->RunInSnapshot([&live, &before] { return ReadServerBranches(*live, before); });
  }
  if (!live || status != kRegOk) {
    logger_->LogError(kPreviewSource, L"Unable to read the server's registry branches: %s",
                      RegistryErrorText(status));
    return false;
  }
  // The import loads each registry file whole over the branches (a restore
  // over branches it emptied first); so does this, in a registry of its own.
  const std::unique_ptr<Registry> planned = OpenMemoryRegistry();
  status = planned ? CopyState(before, mode == ImportMode::kExact, *planned) : kRegNotEnoughMemory;
  if (status != kRegOk) {
    logger_->LogError(kPreviewSource, L"Unable to copy the server's registry branches: %s",
                      RegistryErrorText(status));
    return false;
  }
  for (const std::wstring& path : plan.registryFiles) {
    const RegistryFileResult loaded = ImportRegistryFile(*planned, Utf8(path));
    if (!loaded.ok()) {
      logger_->LogError(kPreviewSource, L"The registry file '%s' would not load: line %u: %s", path,
                        static_cast<unsigned>(loaded.line), loaded.message);
      return false;
    }
  }
  RegistryState after;
  if (const RegStatus read = ReadServerBranches(*planned, after); read != kRegOk) {
    logger_->LogError(kPreviewSource, L"Unable to read the planned registry branches: %s",
                      RegistryErrorText(read));
    return false;
  }
  CompareRegistry(before, after, preview);
  return true;
}

std::string ImportPreviewJson(const ImportPreview& preview) {
  json changes = json::array();
  for (const PreviewChange& change : preview.changes) {
    changes.push_back(ChangeJson(change));
  }
  json unchanged = json::array();
  for (const PreviewUnchanged& file : preview.unchanged) {
    unchanged.push_back({{"kind", KindName(file.kind)},
                         {"path", Utf8(file.path)},
                         {"size", file.size},
                         {"sha256", DigestText(file.sha256)}});
  }
  json groups = json::array();
  for (const auto& [taken, name] :
       {std::pair(preview.groups.config, "config"), std::pair(preview.groups.registry, "registry"),
        std::pair(preview.groups.databases, "databases")}) {
    if (taken) {
      groups.push_back(name);
    }
  }
  const json document{{"archive", Utf8(preview.archive)},
                      {"mode", preview.mode == ImportMode::kExact ? "restore" : "import"},
                      {"groups", std::move(groups)},
                      {"changed", preview.changed()},
                      {"counts",
                       {{"files", preview.changedFiles},
                        {"registryValues", preview.changedValues},
                        {"registryKeys", preview.changedKeys}}},
                      {"changes", std::move(changes)},
                      {"unchanged", std::move(unchanged)}};
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace portavo
