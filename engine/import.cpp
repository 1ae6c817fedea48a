// KConfigTransfer: the import pipeline. Unpacks a transfer archive into a
// scratch folder, checks its manifest and writes a backup (ImportPrepare);
// then applies the configuration files, the registry branches and the
// databases it lists (ImportFinal).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "engine/config_transfer.h"
#include "engine/manifest.h"
#include "logging/logger_interface.h"
#include "platform/registry.h"
#include "platform/registry_file.h"
#include "server_control/server_contract.h"
#include "util/files.h"
#include "util/format.h"
#include "util/path.h"
#include "util/system_error.h"
#include "util/text.h"
#include "zip/unzipper.h"

namespace portavo {
namespace {

constexpr wchar_t kScratchPrefix[] = L"~mc";
// The maker and the product's display name; the backup is named after the
// product part of the display name.
constexpr std::wstring_view kMakerName = L"Kelvaro";
constexpr std::wstring_view kProductDisplayName = L"Kelvaro Velastore";
constexpr wchar_t kBackupStampPattern[] = L"_%Y%m%d%H%M%S.zip";
constexpr std::wstring_view kZipExtension = L".zip";
// Far more imports than can run within one second.
constexpr int kMaxBackupCounter = 100000;

// `folder` joined with the relative native `name`.
std::wstring JoinPath(std::wstring folder, std::wstring_view name) {
  AppendBackslash(folder);
  return ConcatStrings(folder, name);
}

std::wstring ManifestPath(const std::wstring& scratch) {
  return JoinPath(scratch, manifest::kFileName);
}

// The entry names of `group`, in document order, as native paths relative to
// the scratch and installation folders. An entry without text is passed
// over. A name that is not valid UTF-8, or that could lead out of the folder
// it is applied to (rooted, with a drive or another ":", with a "." or ".."
// segment), is refused with an error naming it: false, and nothing of the
// group may be applied.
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
    names.push_back(ArchiveToNativePath(name));
  }
  return true;
}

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
// it writes or deletes outside the server's branches.
class BranchGuard final : public RegistryFileSink {
 public:
  RegStatus OnKey(RegistryRoot root, std::wstring_view path) override { return Check(root, path); }
  RegStatus OnDeleteKey(RegistryRoot root, std::wstring_view path) override {
    return Check(root, path);
  }
  RegStatus OnValue(RegistryRoot root, std::wstring_view path, const RegistryValue&) override {
    return Check(root, path);
  }
  RegStatus OnDeleteValue(RegistryRoot root, std::wstring_view path, std::wstring_view) override {
    return Check(root, path);
  }

  // The first key outside, "HKEY_...\path"; nothing while all are inside.
  const std::optional<std::wstring>& outside() const { return outside_; }

 private:
  RegStatus Check(RegistryRoot root, std::wstring_view path) {
    if (InsideServerBranch(root, path)) {
      return kRegOk;
    }
    outside_ = ConcatStrings(ConcatStrings(RegistryRootLongName(root), L"\\"), path);
    return kRegAccessDenied;
  }

  std::optional<std::wstring> outside_;
};

// True when the registry file `path` from an archive writes and deletes only
// keys of the server's branches. Otherwise an error names the file and the
// first key outside (or why the file cannot be read), and false.
bool CheckRegistryFile(KLoggerInterface& logger, std::wstring_view source,
                       const std::wstring& path) {
  std::ifstream in(WideToUtf8Lenient(path), std::ios::binary);
  if (!in) {
    logger.LogError(source, L"Reg-file '%s' cannot be read: %s", path,
                    GetSystemErrorText(-1, true));
    return false;
  }
  BranchGuard guard;
  const RegistryFileResult result = ReadRegistryFile(in, guard);
  if (guard.outside()) {
    logger.LogError(source,
                    L"Reg-file '%s' refused: it writes the key '%s' outside the server's "
                    L"registry branches",
                    path, *guard.outside());
    return false;
  }
  if (!result.ok()) {
    logger.LogError(source, L"Reg-file '%s' refused: line %u: %s", path,
                    static_cast<unsigned>(result.line), result.message);
    return false;
  }
  return true;
}

// Claims the first free backup name, `base` + `stamp`, then with a counter
// before ".zip" ("..._1.zip", "..._2.zip"), by creating an empty file of
// that name exclusively, and sets `path` to it. False when no name could be
// claimed; `path` is then the first candidate when the reason was not a
// taken name (a missing folder, say), so that the export reports it.
bool ClaimBackupName(const std::wstring& base, const std::wstring& stamp, std::wstring& path) {
  const bool zip = stamp.ends_with(kZipExtension);
  const std::wstring stem = zip ? stamp.substr(0, stamp.size() - kZipExtension.size()) : stamp;
  for (int counter = 0; counter <= kMaxBackupCounter; ++counter) {
    std::wstring candidate = ConcatStrings(base, stem);
    if (counter > 0) {
      candidate += FormatWide(L"_%d", counter);
    }
    if (zip) {
      candidate += kZipExtension;
    }
    const int fd =
        ::open(WideToUtf8Lenient(candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      path = std::move(candidate);
      return true;
    }
    if (errno != EEXIST) {
      if (counter == 0) {
        path = std::move(candidate);
      }
      return false;
    }
  }
  return false;
}

struct FileCopy {
  std::wstring from;
  std::wstring to;
};

// The copy list of one group of files (ImportFiles, ImportDbFile): every
// entry's source in the scratch folder and destination in the installation
// folder. False for a missing group (silently) and, with an error, for a
// refused entry name or a source that is not there.
bool CollectFileCopies(KLoggerInterface& logger, std::wstring_view source,
                       const std::wstring& installFolder, const std::wstring& scratch,
                       const tinyxml2::XMLElement* group, const manifest::Group& kind,
                       std::vector<FileCopy>& copies) {
  if (group == nullptr) {
    return false;
  }
  std::vector<std::wstring> names;
  if (!ReadEntryNames(logger, source, group, kind, names)) {
    return false;
  }
  for (const std::wstring& name : names) {
    FileCopy copy{JoinPath(scratch, name), ConcatStrings(installFolder, name)};
    if (!FileExists(copy.from)) {
      logger.LogError(source, L"File '%s' not found", copy.from);
      return false;
    }
    copies.push_back(std::move(copy));
  }
  return true;
}

// The registry files of the group, found and checked (ImportRegFile).
bool CollectRegistryFiles(KLoggerInterface& logger, std::wstring_view source,
                          const std::wstring& scratch, const tinyxml2::XMLElement* group,
                          std::vector<std::wstring>& files) {
  if (group == nullptr) {
    return false;
  }
  std::vector<std::wstring> names;
  if (!ReadEntryNames(logger, source, group, manifest::kRegistry, names)) {
    return false;
  }
  for (const std::wstring& name : names) {
    std::wstring path = JoinPath(scratch, name);
    if (!FileExists(path)) {
      logger.LogError(source, L"Reg-file '%s' not found", path);
      return false;
    }
    if (!CheckRegistryFile(logger, source, path)) {
      return false;
    }
    files.push_back(std::move(path));
  }
  return true;
}

// ImportFiles and ImportDbFile: copy the files of one group from the scratch
// folder into the installation folder. The whole copy list is built and
// checked before the first file is copied.
bool CopyGroupFiles(KLoggerInterface& logger, std::wstring_view source,
                    const std::wstring& installFolder, const std::wstring& scratch,
                    const tinyxml2::XMLElement* group, const manifest::Group& kind) {
  std::vector<FileCopy> copies;
  if (!CollectFileCopies(logger, source, installFolder, scratch, group, kind, copies)) {
    return false;
  }
  for (const FileCopy& copy : copies) {
    logger.LogInfo(source, L"Import file: <%s>", copy.from);
    // The file is replaced whole: a full disk or a crash leaves the old one.
    if (!CopyFileReplacing(copy.from, copy.to)) {
      logger.LogError(source, L"Unable to copy from '%s' to '%s'. Reason: %s", copy.from, copy.to,
                      GetSystemErrorText(-1, true));
      return false;
    }
  }
  return true;
}

}  // namespace

bool KConfigTransfer::ImportPrepare(std::wstring_view archivePath, std::wstring& scratch) {
  scratch.clear();
  CUnzipper unzipper;
  if (!unzipper.Open(archivePath)) {
    return false;
  }
  // The folder is created at once under its unique name, so no other
  // process can take the name between choosing and using it.
  const std::optional<std::wstring> folder =
      CreateUniqueTemp(installFolder_, kScratchPrefix, TempKind::kFolder);
  // A damaged entry (a CRC or size mismatch, a refused name) ends the
  // unpacking; such an archive must never reach the installation.
  const bool unpacked = folder && unzipper.ExtractAll(*folder);
  if (!unzipper.Close()) {
    // Its path never reaches the caller, so the folder goes here.
    if (folder) {
      DeleteFolderTree(*folder);
    }
    return false;
  }
  if (!folder) {
    return false;
  }
  scratch = *folder;
  if (!unpacked) {
    logger_->LogError(L"KConfigTransfer::ImportPrepare",
                      L"Unable to unpack the archive '%s': it is empty or damaged", archivePath);
    return false;
  }

  tinyxml2::XMLDocument document;
  std::wstring errorText;
  if (!LoadManifest(document, ManifestPath(scratch), errorText) ||
      !CheckManifest(document, *this)) {
    return false;
  }
  if (!CheckArchiveContents(scratch, document.RootElement())) {
    return false;
  }
  // A failed backup does not stop the import; its messages tell why.
  (void)CreateBackup();
  return true;
}

bool KConfigTransfer::CheckArchiveContents(const std::wstring& scratch,
                                           const tinyxml2::XMLElement* root) {
  for (const manifest::Group* kind : {&manifest::kFiles, &manifest::kRegistry, &manifest::kDatabases}) {
    if (FindManifestGroup(root, *kind) == nullptr) {
      logger_->LogError(L"KConfigTransfer::ImportPrepare", L"Missing group <%s> in '%s'",
                        Utf8ToWideLenient(kind->name), ManifestPath(scratch));
      return false;
    }
  }
  std::vector<FileCopy> copies;
  std::vector<std::wstring> files;
  return CollectFileCopies(*logger_, L"KConfigTransfer::ImportFiles", installFolder_, scratch,
                           FindManifestGroup(root, manifest::kFiles), manifest::kFiles, copies) &&
         CollectRegistryFiles(*logger_, L"KConfigTransfer::ImportRegFile", scratch,
                              FindManifestGroup(root, manifest::kRegistry), files) &&
         CollectFileCopies(*logger_, L"KConfigTransfer::ImportDbFile", installFolder_, scratch,
                           FindManifestGroup(root, manifest::kDatabases), manifest::kDatabases,
                           copies);
}

bool KConfigTransfer::CreateBackup() {
  std::wstring product(kProductDisplayName);
  if (product.starts_with(kMakerName)) {
    product = TrimWhiteSpace(std::wstring_view(product).substr(kMakerName.size()));
  }
  const std::wstring backupFolder = ConcatStrings(installFolder_, server::kBackupFolder);
  // An existing folder is fine; any other failure shows when the export
  // cannot create its archive there.
  ::mkdir(WideToUtf8Lenient(backupFolder).c_str(), 0777);

  std::wstring name =
      TrimWhiteSpace(FormatWide(L"%s\\%s%s", server::kBackupFolder, product, L"Backup"));
  for (wchar_t& c : name) {
    if (c == L' ') {
      c = L'_';
    }
  }
  const std::wstring base = ConcatStrings(installFolder_, ArchiveToNativePath(name));
  const std::wstring stamp = FormatLocalTime(clock_->UnixSeconds(), kBackupStampPattern);
  std::wstring path;
  const bool claimed = ClaimBackupName(base, stamp, path);
  if (path.empty()) {
    path = ConcatStrings(base, stamp);
  }
  const bool exported = Export(path);
  if (!exported && claimed) {
    // The export left the claimed name as it was: empty.
    ::unlink(WideToUtf8Lenient(path).c_str());
  }
  return exported;
}

bool KConfigTransfer::ImportFinal(const std::wstring& scratch) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ImportFinal";
  const std::wstring manifestPath = ManifestPath(scratch);
  tinyxml2::XMLDocument document;
  std::wstring errorText;
  if (!LoadManifest(document, manifestPath, errorText)) {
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
  if (!ImportFiles(scratch, FindManifestGroup(root, manifest::kFiles))) {
    return false;
  }
  logger_->LogInfo(kSource, L"Config files successfully imported.");
  if (!ImportRegFile(scratch, FindManifestGroup(root, manifest::kRegistry))) {
    return false;
  }
  logger_->LogInfo(kSource, L"Registry hive successfully imported.");
  if (!ImportDbFile(scratch, FindManifestGroup(root, manifest::kDatabases))) {
    return false;
  }
  logger_->LogInfo(kSource, L"Database successfully imported.");
  DeleteFolderTree(scratch);
  return true;
}

bool KConfigTransfer::ImportFiles(const std::wstring& scratch, const tinyxml2::XMLElement* group) {
  return CopyGroupFiles(*logger_, L"KConfigTransfer::ImportFiles", installFolder_, scratch, group,
                        manifest::kFiles);
}

bool KConfigTransfer::ImportDbFile(const std::wstring& scratch, const tinyxml2::XMLElement* group) {
  return CopyGroupFiles(*logger_, L"KConfigTransfer::ImportDbFile", installFolder_, scratch, group,
                        manifest::kDatabases);
}

bool KConfigTransfer::ImportRegFile(const std::wstring& scratch,
                                    const tinyxml2::XMLElement* group) {
  constexpr std::wstring_view kSource = L"KConfigTransfer::ImportRegFile";
  // Every file is found and checked before the first one is loaded.
  std::vector<std::wstring> files;
  if (!CollectRegistryFiles(*logger_, kSource, scratch, group, files)) {
    return false;
  }
  for (const std::wstring& path : files) {
    logger_->LogInfo(kSource, L"Import hive: <%s>", path);
    if (!ExecuteRegExe(L"", false, path)) {
      return false;
    }
  }
  return true;
}

}  // namespace portavo
