// The import's pieces shared by its steps. The import is one transaction
// in two stages around the server stop.
//
// ImportPrepare, while the server runs (import_prepare.cpp, with the plan
// of import_plan.cpp and the backup of import_backup.cpp): unpacks the
// archive into a scratch folder, checks everything that could fail later
// (the manifest, each entry against the catalogue, sources, destinations,
// registry files, free space), stages every new file whole beside its
// destination, writes the backup and records the plan in the scratch
// folder's journal. ImportFinal, while the server is down
// (import_apply.cpp): saves the server's registry branches, moves the old
// files aside and the new ones in, loads the registry branches, and
// commits; any failure undoes everything it applied.
// RecoverInterruptedImports (import_recovery.cpp) finishes, on the next
// Init, what a process that died in the middle left behind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config_transfer.h"
#include "engine/import_transaction.h"
#include "engine/manifest.h"
#include "platform/registry/registry.h"
#include "util/path.h"
#include "util/text.h"
#include "zip/unzipper.h"

namespace portavo {

class FileSystem;
class KLoggerInterface;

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

namespace import_internal {

inline std::string Utf8(std::wstring_view text) { return WideToUtf8Lenient(text); }
inline std::wstring Wide(std::string_view text) { return Utf8ToWideLenient(text); }

// `folder` joined with the relative native `name`.
inline std::wstring JoinPath(std::wstring folder, std::wstring_view name) {
  AppendBackslash(folder);
  return ConcatStrings(folder, name);
}

inline std::wstring ManifestPath(const std::wstring& scratch) {
  return JoinPath(scratch, manifest::kFileName);
}

inline std::string FolderOf(const std::string& path) { return FolderOfNativePath(path); }

// Logs, as `source`, that `journal` could not be written, with the reason
// `error` (an errno value).
void LogJournalFailure(KLoggerInterface& logger, std::wstring_view source,
                       const ImportJournal& journal, int error);

// Removes each staged file of `files` (RemoveStagedFile).
void RemoveStagedFiles(FileSystem& files, const std::vector<PlannedFile>& planned);

// One side of a file as a preview compares it, read once: its size and
// SHA-256, and its bytes when they were asked for and are at most 1 MiB
// (for a diff).
struct FileSide {
  std::uint64_t size = 0;
  EntryDigest digest{};
  std::optional<std::string> bytes;
};

}  // namespace import_internal

// A catalogue file as the installation had it when a preview read it.
struct KConfigTransfer::InstalledFile {
  std::wstring folded;  // its path, folded as the registry folds names
  int error = 0;        // of the read; ENOENT: nothing there, or a link to nothing
  import_internal::FileSide side;
};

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

}  // namespace portavo
