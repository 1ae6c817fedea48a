#include "engine/import_transaction.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "contract/server_contract.h"
#include "engine/archive_authenticity.h"
#include "logging/logger_interface.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry_file.h"
#include "platform/system/file_system.h"
#include "util/files.h"
#include "util/format.h"
#include "util/path.h"
#include "util/system_error.h"
#include "util/text.h"
#include "zip/zip_failure.h"

namespace portavo {
namespace {

using Json = nlohmann::json;

// Shared by NewOwnedName and OwnerTagOf: a name is recognized as a leftover only if it ends as the
// names written here do.
constexpr std::wstring_view kTempExtension = L".tmp";

// Distinguishes the names of one process. A forked child inherits the count, but its tag has
// another pid, so its names still differ.
std::atomic<std::uint64_t> nextName{1};

std::string Utf8(std::wstring_view text) { return WideToUtf8Lenient(text); }

// One record as one line. Texts are UTF-8 already; a byte sequence that is
// not would make the library throw, so it is replaced instead.
std::string Dump(const Json& record) {
  // Indent -1 keeps the record on one line, and a newline inside a text is escaped, so Read can
  // split the journal at each newline.
  return record.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool IsDigits(std::wstring_view text) {
  if (text.empty()) {
    // Refusing an empty part means a name such as "~mc-5-1.tmp", which has no pid, yields no tag.
    return false;
  }
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') {
      return false;
    }
  }
  return true;
}

bool IsHexDigits(std::wstring_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](wchar_t c) { return HexDigitValue(c) >= 0; });
}

std::string RootName(RegistryRoot root) { return Utf8(RegistryRootShortName(root)); }

std::optional<RegistryRoot> RootFromName(const std::string& name) {
  return ParseRegistryRoot(Utf8ToWideLenient(name));
}

// The journal's records are flat JSON objects; a text field that is missing
// or of another type reads as empty.
std::string TextField(const Json& record, const char* name) {
  const auto at = record.find(name);
  return at != record.end() && at->is_string() ? at->get<std::string>() : std::string();
}

bool BoolField(const Json& record, const char* name) {
  const auto at = record.find(name);
  return at != record.end() && at->is_boolean() && at->get<bool>();
}

}  // namespace

bool Exists(FileSystem& files, const std::string& path) {
  FileStatus status;
  // Stat can succeed and report kMissing, so a zero result alone does not prove that something is
  // there.
  return files.Stat(path, status) == 0 && status.kind != FileKind::kMissing;
}

// The reason of a failed write, with the lack of space named as such.
std::wstring WriteFailureText(int error) {
  if (IsNoSpaceError(error)) {
    return ConcatStrings(L"not enough space on the device: ", GetSystemErrorText(error, true));
  }
  return GetSystemErrorText(error, true);
}

// What went wrong in the ZIP layer, for a message: the kind, the entry, the
// file written or read and the system's reason.
std::wstring DescribeZipFailure(const ZipFailure& failure) {
  std::wstring text;
  switch (failure.kind) {
    case ZipFailure::Kind::kNoSpace:
      text = L"not enough space on the device";
      break;
    case ZipFailure::Kind::kWriteFailed:
      text = L"a file could not be written";
      break;
    case ZipFailure::Kind::kUnreadable:
      text = L"a file could not be read";
      break;
    default:
      text = ZipFailureKindName(failure.kind);
      break;
  }
  // The optional parts follow the kind in a fixed order, for example "a file could not be written,
  // entry <a.xml>, file '/t/a.xml': " and the system's reason.
  if (!failure.entry.empty()) {
    text += FormatWide(L", entry <%s>", failure.entry);
  }
  if (!failure.path.empty()) {
    text += FormatWide(L", file '%s'", failure.path);
  }
  if (failure.error != 0) {
    text += L": " + GetSystemErrorText(failure.error, true);
  }
  return text;
}

std::wstring ArchiveFailureText(const ZipFailure& failure) {
  switch (failure.kind) {
    case ZipFailure::Kind::kUnreadable:
      if (failure.error == ENOENT) {
        return L"there is no such file";
      }
      if (failure.error == EISDIR) {
        return L"it is a folder, not a ZIP archive";
      }
      if (failure.error == EINVAL || failure.error == ENXIO) {
        return L"it is not a plain file";
      }
      return L"it cannot be read: " + GetSystemErrorText(failure.error, true);
    case ZipFailure::Kind::kDamaged:
      if (failure.entry.empty()) {
        return L"it is not a ZIP archive, or it is cut short or damaged (its directory cannot "
               L"be read)";
      }
      return FormatWide(
          L"the entry <%s> is damaged: its data do not match the size and CRC (encrypted: "
          L"the authentication code) its header announces, or overlap another entry's",
          failure.entry);
    case ZipFailure::Kind::kRefusedName:
      return FormatWide(
          L"the entry <%s> is refused: its name is rooted, leaves the folder it is "
          L"unpacked into (\"..\"), holds \".\", \":\" or an empty segment, or "
          L"is too long",
          failure.entry);
    case ZipFailure::Kind::kDuplicateName:
      return FormatWide(
          L"the entry <%s> is refused: another entry has the same name (names are compared "
          L"without regard to case, and \"/\" as \"\\\"), so which of the two counts "
          L"would depend on who reads the archive",
          failure.entry);
    case ZipFailure::Kind::kUnsupported:
      return FormatWide(
          L"the entry <%s> is encrypted otherwise than with AES, or compressed by another "
          L"method than stored or deflated",
          failure.entry);
    case ZipFailure::Kind::kNoPassphrase:
      return Utf8ToWideLenient(archive_texts::kNeedsPassphrase);
    case ZipFailure::Kind::kWrongPassphrase:
      return Utf8ToWideLenient(archive_texts::kWrongPassphrase);
    default:
      return DescribeZipFailure(failure);
  }
}

std::wstring TransferOwnerTag() {
  // A process's start time never changes: read once, and again in a child
  // made by fork, which is another owner (another process id).
  struct Owner {
    int pid = 0;
    std::uint64_t start = 0;
  };
  static std::mutex mutex;
  static Owner known;
  const int pid = CurrentProcessId();
  const std::lock_guard<std::mutex> lock(mutex);
  if (known.pid != pid) {
    known = {pid, ReadProcessStartTime(pid).value_or(0)};
  }
  return FormatWide(L"%d-%llu", pid, static_cast<unsigned long long>(known.start));
}

std::wstring OwnedPrefix(std::wstring_view prefix) {
  std::wstring result(prefix);
  result += TransferOwnerTag();
  result += L'-';
  return result;
}

std::wstring NewOwnedName(std::wstring_view prefix) {
  // With prefix ".~pv", pid 4120, start time 98765 and counter 26, the name is
  // ".~pv4120-98765-1a.tmp". The parts must stay in the form OwnerTagOf parses.
  return OwnedPrefix(prefix) +
         FormatWide(L"%llx", static_cast<unsigned long long>(nextName.fetch_add(1))) +
         std::wstring(kTempExtension);
}

std::optional<std::wstring> OwnerTagOf(std::wstring_view name, std::wstring_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(kTempExtension)) {
    return std::nullopt;
  }
  std::wstring_view rest = name.substr(prefix.size());
  rest.remove_suffix(kTempExtension.size());
  // "<pid>-<start>-<hex>"
  const std::size_t first = rest.find(L'-');
  // A missing first dash is carried over as npos, so the one test below covers both dashes.
  const std::size_t second = first == std::wstring_view::npos ? first : rest.find(L'-', first + 1);
  // For "4120-98765-1a" first is 4 and second is 10, so the parts are "4120", "98765" and "1a". A
  // further dash would end up in the last part and fail the hex test.
  if (second == std::wstring_view::npos || !IsDigits(rest.substr(0, first)) ||
      !IsDigits(rest.substr(first + 1, second - first - 1)) ||
      !IsHexDigits(rest.substr(second + 1))) {
    return std::nullopt;
  }
  return std::wstring(rest.substr(0, second));
}

// Expects a tag as OwnerTagOf returns it: the loops below subtract '0' without checking that each
// character is a digit.
bool OwnerRuns(std::wstring_view tag) {
  const std::size_t dash = tag.find(L'-');
  // Nine pid digits give at most 999999999, which fits an int. The 21 includes the dash, leaving
  // 20 digits for the start time, as many as the largest 64-bit value has. A longer tag counts as
  // not running.
  if (dash == std::wstring_view::npos || dash > 9 || tag.size() - dash > 21) {
    return false;
  }
  int pid = 0;
  for (const wchar_t c : tag.substr(0, dash)) {
    pid = pid * 10 + (c - L'0');
  }
  std::uint64_t start = 0;
  for (const wchar_t c : tag.substr(dash + 1)) {
    start = start * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  const std::optional<std::uint64_t> running = ReadProcessStartTime(pid);
  // The pid alone is not enough, since the system reuses ids: a later process with the same pid
  // has another start time, and the tag's owner is then dead.
  return running && *running == start;
}

namespace {

// The owner tag of a file a transfer wrote under a temporary name: the name
// itself ("~mr<tag>-N.tmp"), or the name a whole-file replacement gives the
// file while it grows beside such a target (".~mr<tag>-N.tmp~XXXXXXXX.tmp",
// as the registry tool writes a saved branch). A transfer killed together
// with its registry tool leaves the second kind.
std::optional<std::wstring> LeftoverOwnerTag(std::wstring_view name, std::wstring_view prefix) {
  if (std::optional<std::wstring> tag = OwnerTagOf(name, prefix)) {
    return tag;
  }
  const std::size_t tilde = name.rfind(L'~');
  if (!name.starts_with(L'.') || tilde == std::wstring_view::npos || tilde < 1 ||
      !name.ends_with(kTempExtension) ||
      !IsHexDigits(name.substr(tilde + 1, name.size() - tilde - 1 - kTempExtension.size()))) {
    return std::nullopt;
  }
  return OwnerTagOf(name.substr(1, tilde - 1), prefix);
}

}  // namespace

bool RemoveDeadLeftovers(FileSystem& files, const std::string& folder, std::wstring_view prefix) {
  const std::string base = JoinNativePath(folder.empty() ? std::string(".") : folder, "");
  std::vector<std::string> names;
  files.ListNames(base, names);
  bool found = false;
  for (const std::string& name : names) {
    const std::optional<std::wstring> tag = LeftoverOwnerTag(Utf8ToWideLenient(name), prefix);
    if (!tag || OwnerRuns(*tag)) {
      continue;
    }
    found = true;
    FileStatus status;
    files.Stat(base + name, status);
    if (status.kind == FileKind::kFolder) {
      DeleteFolderTree(Utf8ToWideLenient(base + name));
    } else {
      files.Remove(base + name);
    }
  }
  return found;
}

int ReplaceFileDurably(FileSystem& files, const std::string& temporary, const std::string& path,
                       std::string_view content) {
  UniqueFd out;
  if (const int error = files.Create(temporary, 0600, out); error != 0) {
    return error;
  }
  int error = files.Write(out.get(), content.data(), content.size());
  if (error == 0) {
    error = files.Flush(out.get());
  }
  out.Reset();
  if (error == 0) {
    error = files.Rename(temporary, path);
  }
  if (error != 0) {
    files.Remove(temporary);
    return error;
  }
  return files.FlushFolder(FolderOfNativePath(path));
}

ImportJournal::ImportJournal(FileSystem& files, std::string scratchFolder)
    : files_(files), path_(JoinNativePath(scratchFolder, transfer_names::kJournalName)) {}

int ImportJournal::Append(const std::string& line) {
  // Opened for each record: the journal is written a handful of times per
  // import, and every record must be on disk before its step begins.
  FileStatus status;
  if (const int error = files_.Stat(path_, status); error != 0) {
    return error;
  }
  std::string content;
  if (status.kind == FileKind::kRegular) {
    UniqueFd in;
    if (const int error = files_.OpenRead(path_, in); error != 0) {
      return error;
    }
    char buffer[8192];
    for (;;) {
      std::size_t got = 0;
      if (const int error = files_.Read(in.get(), buffer, sizeof buffer, got); error != 0) {
        return error;
      }
      if (got == 0) {
        break;
      }
      content.append(buffer, got);
    }
  }
  content += line;
  content += '\n';
  // Written whole under a new name and renamed over the journal, so a crash
  // leaves the old journal or the new one, never a torn record in the middle.
  const std::string next = path_ + ".new";
  files_.Remove(next);
  return ReplaceFileDurably(files_, next, path_, content);
}

int ImportJournal::Begin(std::string_view installFolder) {
  if (const int error = Append(Dump(Json{{"step", "begin"},
                                         {"owner", Utf8(TransferOwnerTag())},
                                         {"install", std::string(installFolder)}}));
      error != 0) {
    return error;
  }
  // The scratch folder is new: until its own entry is durable, a power cut
  // may take it, and the journal with it, while what it records survives.
  return files_.FlushFolder(FolderOfNativePath(FolderOfNativePath(path_)));
}

// May be recorded again as the server's state changes; Read keeps the last record.
int ImportJournal::RecordServer(std::string_view record, bool stopped) {
  return Append(
      Dump(Json{{"step", "server"}, {"record", std::string(record)}, {"stopped", stopped}}));
}

int ImportJournal::RecordPlan(const std::vector<PlannedFile>& files, bool exact, bool registry) {
  Json list = Json::array();
  for (const PlannedFile& file : files) {
    list.push_back(Json{{"source", file.source},
                        {"destination", file.destination},
                        {"staged", file.staged},
                        {"aside", file.aside},
                        {"hadOld", file.hadOld},
                        {"database", file.database},
                        {"remove", file.remove}});
  }
  return Append(Dump(Json{
      {"step", "plan"}, {"exact", exact}, {"registry", registry}, {"files", std::move(list)}}));
}

int ImportJournal::RecordBranches(const std::vector<SavedBranch>& branches) {
  Json list = Json::array();
  for (const SavedBranch& branch : branches) {
    list.push_back(
        Json{{"root", RootName(branch.root)}, {"file", branch.file}, {"existed", branch.existed}});
  }
  return Append(Dump(Json{{"step", "branches"}, {"branches", std::move(list)}}));
}

// Must follow RecordBranches: once this marker is there, RollBackPlan restores the branches listed
// in the journal, and without a list it would restore none.
int ImportJournal::RecordRegistryApplying() { return Append(Dump(Json{{"step", "registry"}})); }

// RollBackPlan does not look at this flag, so a caller has to check it before undoing anything.
int ImportJournal::RecordCommit() { return Append(Dump(Json{{"step", "commit"}})); }

int ImportJournal::RecordRolledBack() { return Append(Dump(Json{{"step", "rolled-back"}})); }

namespace {

// The whole journal file at `path` into `content`; false when it cannot be
// read or is too large to be a journal.
bool ReadJournalFile(FileSystem& files, const std::string& path, std::string& content) {
  UniqueFd in;
  if (files.OpenRead(path, in) != 0) {
    return false;
  }
  // A journal holds a few records; anything larger is not ours.
  constexpr std::size_t kMaxJournalSize = 16u << 20;
  char buffer[8192];
  for (;;) {
    std::size_t got = 0;
    if (files.Read(in.get(), buffer, sizeof buffer, got) != 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    content.append(buffer, got);
    if (content.size() > kMaxJournalSize) {
      return false;
    }
  }
  return true;
}

// The files of a "plan" record.
std::vector<PlannedFile> PlannedFilesOf(const Json& record) {
  std::vector<PlannedFile> planned;
  if (const auto list = record.find("files"); list != record.end() && list->is_array()) {
    for (const Json& entry : *list) {
      if (entry.is_object()) {
        planned.push_back({TextField(entry, "source"), TextField(entry, "destination"),
                           TextField(entry, "staged"), TextField(entry, "aside"),
                           BoolField(entry, "hadOld"), BoolField(entry, "database"),
                           BoolField(entry, "remove")});
      }
    }
  }
  return planned;
}

// The saved branches of a "branches" record.
std::vector<SavedBranch> SavedBranchesOf(const Json& record) {
  std::vector<SavedBranch> branches;
  if (const auto list = record.find("branches"); list != record.end() && list->is_array()) {
    for (const Json& entry : *list) {
      const std::optional<RegistryRoot> root =
          entry.is_object() ? RootFromName(TextField(entry, "root")) : std::nullopt;
      if (root) {
        branches.push_back({*root, TextField(entry, "file"), BoolField(entry, "existed")});
      }
    }
  }
  return branches;
}

// The phase the record `step` moves an import in `phase` to (see the table
// in import_transaction.h); an unknown record moves nothing.
ImportPhase NextPhase(ImportPhase phase, const std::string& step) {
  if (phase == ImportPhase::kCommitted) {
    return phase;  // a commit outweighs what follows it
  }
  if (step == "plan" && phase == ImportPhase::kBegun) {
    return ImportPhase::kPlanned;
  }
  if (step == "branches" && phase == ImportPhase::kPlanned) {
    return ImportPhase::kBranchesSaved;
  }
  if (step == "registry" && phase == ImportPhase::kBranchesSaved) {
    return ImportPhase::kRegistryApplying;
  }
  if (step == "commit") {
    return ImportPhase::kCommitted;
  }
  if (step == "rolled-back") {
    return ImportPhase::kRolledBack;
  }
  return phase;
}

}  // namespace

std::optional<JournalState> ImportJournal::Read(FileSystem& files,
                                                const std::string& scratchFolder) {
  std::string content;
  if (!ReadJournalFile(files, JoinNativePath(scratchFolder, transfer_names::kJournalName),
                       content)) {
    return std::nullopt;
  }
  JournalState state;
  bool begun = false;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      break;  // a torn last line
    }
    const Json record =
        Json::parse(content.begin() + static_cast<std::ptrdiff_t>(start),
                    content.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    start = end + 1;
    if (!record.is_object()) {
      continue;
    }
    const std::string step = TextField(record, "step");
    if (step == "begin") {
      begun = true;
      state.owner = TextField(record, "owner");
      state.installFolder = TextField(record, "install");
    } else if (step == "server") {
      state.server = TextField(record, "record");
      state.serverStopped = BoolField(record, "stopped");
    } else if (step == "plan") {
      state.exact = BoolField(record, "exact");
      // A journal without the field is of an import that took the registry.
      state.registry = !record.contains("registry") || BoolField(record, "registry");
      state.files = PlannedFilesOf(record);
    } else if (step == "branches") {
      state.branches = SavedBranchesOf(record);
    }
    state.phase = NextPhase(state.phase, step);
  }
  if (!begun) {
    return std::nullopt;
  }
  return state;
}

namespace {

// Moves every old file of `state` back and removes the new files and the
// staged ones; the folders changed made durable. True when all succeeded.
bool MoveFilesBack(FileSystem& files, const JournalState& state, KLoggerInterface& logger,
                   std::wstring_view source) {
  bool complete = true;
  // The folders whose entries the rollback changed: their entries must be on
  // disk before anyone records the rollback as done. A power cut could
  // otherwise keep the journal's removal and lose the moves back, and the
  // next start would take the old files aside for leftovers.
  std::set<std::string> changedFolders;
  // Last applied first, so each destination gets back exactly what it held.
  for (auto it = state.files.rbegin(); it != state.files.rend(); ++it) {
    const PlannedFile& file = *it;
    if (file.destination.empty() || (file.staged.empty() && !file.remove)) {
      continue;
    }
    if (!file.aside.empty() && Exists(files, file.aside)) {
      if (const int error = files.Rename(file.aside, file.destination); error != 0) {
        logger.LogError(source, L"Unable to move '%s' back to '%s'. Reason: %s",
                        Utf8ToWideLenient(file.aside), Utf8ToWideLenient(file.destination),
                        GetSystemErrorText(error, true));
        complete = false;
      }
      changedFolders.insert(FolderOfNativePath(file.destination));
    } else if (!file.hadOld && !Exists(files, file.staged) && Exists(files, file.destination)) {
      // The new file was moved in where nothing was before.
      if (const int error = files.Remove(file.destination); error != 0) {
        logger.LogError(source, L"Unable to remove '%s'. Reason: %s",
                        Utf8ToWideLenient(file.destination), GetSystemErrorText(error, true));
        complete = false;
      }
      changedFolders.insert(FolderOfNativePath(file.destination));
    }
    RemoveStagedFile(files, file);
  }
  for (const std::string& folder : changedFolders) {
    if (const int error = files.FlushFolder(folder); error != 0) {
      logger.LogError(source, L"Unable to write the folder '%s'. Reason: %s",
                      Utf8ToWideLenient(folder), WriteFailureText(error));
      complete = false;
    }
  }
  return complete;
}

// Restores each saved server branch of `state` whole into `registry`. True
// when all succeeded.
bool RestoreBranches(Registry& registry, const JournalState& state, KLoggerInterface& logger,
                     std::wstring_view source) {
  bool complete = true;
  for (const SavedBranch& branch : state.branches) {
    RegistryFileResult imported;
    const RegStatus status = registry.RunInTransaction([&]() -> RegStatus {
      const RegStatus removed = registry.DeleteKey(branch.root, server::kRegistryBranch);
      if (removed != kRegOk && removed != kRegNotFound) {
        return removed;
      }
      if (!branch.existed) {
        return kRegOk;
      }
      imported = ImportRegistryFile(registry, branch.file);
      return imported.status;
    });
    if (status != kRegOk) {
      logger.LogError(source, L"Unable to restore the registry branch '%s\\%s': %s",
                      RegistryRootLongName(branch.root), server::kRegistryBranch,
                      imported.message.empty() ? RegistryErrorText(status) : imported.message);
      complete = false;
    }
  }
  return complete;
}

}  // namespace

bool RollBackPlan(FileSystem& files, Registry* registry, const JournalState& state,
                  KLoggerInterface& logger, std::wstring_view source) {
  bool complete = MoveFilesBack(files, state, logger, source);
  if (state.phase == ImportPhase::kRegistryApplying) {
    if (registry == nullptr) {
      logger.LogError(source, L"Unable to restore the server's registry branches: %s",
                      L"the registry cannot be opened");
      return false;
    }
    complete = RestoreBranches(*registry, state, logger, source) && complete;
  }
  return complete;
}

void RemoveStagedFile(FileSystem& files, const PlannedFile& file) {
  if (!file.staged.empty()) {
    files.Remove(file.staged);
  }
}

// Only for a committed plan: the aside files are the old copies RollBackPlan would move back. One
// failure does not stop the rest.
bool RemoveAsideFiles(FileSystem& files, const JournalState& state) {
  bool complete = true;
  for (const PlannedFile& file : state.files) {
    if (!file.aside.empty() && files.Remove(file.aside) != 0) {
      complete = false;
    }
    if (!file.staged.empty() && files.Remove(file.staged) != 0) {
      complete = false;
    }
  }
  return complete;
}

bool SaveServerBranches(Registry& registry, FileSystem& files, const std::string& folder,
                        std::vector<SavedBranch>& branches, std::wstring& error) {
  branches.clear();
  for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
    SavedBranch branch;
    branch.root = root;
    // Both branches are saved in the same folder, so each gets a name of its own.
    branch.file = JoinNativePath(folder, Utf8(NewOwnedName(transfer_names::kSavedBranchPrefix)));
    const RegistryFileResult saved =
        ExportRegistryFile(registry, root, server::kRegistryBranch, branch.file, false);
    if (saved.status == kRegNotFound) {
      // Kept in the list with existed false, so that rollback deletes the branch if the import
      // creates it.
      branch.file.clear();
    } else if (!saved.ok()) {
      error = FormatWide(L"%s\\%s: %s", RegistryRootLongName(root), server::kRegistryBranch,
                         saved.message.empty() ? RegistryErrorText(saved.status) : saved.message);
      // Only the failed branch's file is removed; one saved before it stays on disk and in the
      // list.
      files.Remove(branch.file);
      return false;
    } else {
      branch.existed = true;
    }
    branches.push_back(std::move(branch));
  }
  return true;
}

}  // namespace portavo
