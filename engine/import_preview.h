// The plan of an import or a restore, as data: what the real one would
// change in the installation's catalogue files and databases and in the
// server's registry branches. KConfigTransfer::PreviewImport works it out
// from the import's own checks and plan and changes nothing;
// ImportPreviewJson renders it for clients. Plain values, no state shared.
//
// The JSON document (UTF-8, one object):
//
//   {
//     "archive": "/srv/archives/site1.zip",
//     "mode": "import" | "restore",
//     "groups": ["config", "registry", "databases"],   those taken
//     "changed": true | false,          any change at all
//     "counts": {
//       "files": N,                     configuration files and databases
//       "registryValues": M,
//       "registryKeys": K               keys made or removed
//     },
//     "changes": [                      each change once, files first
//       { "kind": "file" | "database",
//         "path": "config/VelastoreServer.xml",   below the installation
//                                                  folder, native separators
//         "action": "added" | "changed" | "removed",
//         "sizeBefore": 20, "sha256Before": "64 hex digits",
//         "sizeAfter": 21,  "sha256After": "64 hex digits",
//         "diff": "--- a/config/...\n+++ b/config/...\n@@ -1 +1 @@\n...",
//         "diffOmitted": "binary" | "large" },
//       { "kind": "registryKey",
//         "key": "HKEY_CURRENT_USER\\Software\\KELVARO\\Velastore3.5\\Server",
//         "action": "added" | "removed" },
//       { "kind": "registry",
//         "key": "HKEY_LOCAL_MACHINE\\Software\\KELVARO\\Velastore3.5\\Server",
//         "value": "Port",                         "" is the default value
//         "action": "added" | "changed" | "removed",
//         "typeBefore": "REG_SZ", "dataBefore": "389",
//         "typeAfter": "REG_DWORD", "dataAfter": 636 }
//     ],
//     "unchanged": [                    files the archive holds as they are
//       { "kind": "file" | "database", "path": "...", "size": 5000,
//         "sha256": "64 hex digits" }
//     ]
//   }
//
// A field of the side that does not exist is left out: an added file or
// value has no "...Before", a removed one no "...After" (a removed link
// that leads nowhere has no "sizeBefore" either). "diff" and "diffOmitted"
// appear only for configuration files, and only when a diff was asked
// for: the diff when both sides are text (no NUL byte, valid UTF-8) of at
// most 1 MiB, else why not ("binary", "large"). A database's contents are
// never shown. Registry "type" is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ,
// REG_DWORD, REG_QWORD, REG_BINARY, REG_NONE or REG_UNKNOWN(N); "data" is
// a string (REG_SZ, REG_EXPAND_SZ), a list of strings (REG_MULTI_SZ), a
// number (REG_DWORD, REG_QWORD of their size) or hex digits (anything
// else), as `portavoctl list --json` shows registry data.
//
// Names compare as the registry and the import compare them, without
// regard to the case of A-Z: a key or value whose name differs only in
// case is the same one, shown in the spelling it will have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/config_transfer.h"
#include "engine/entry_digest.h"
#include "platform/registry/registry.h"

namespace portavo {

enum class PreviewKind { kFile, kDatabase, kRegistryKey, kRegistryValue };
enum class PreviewAction { kAdded, kChanged, kRemoved };
// Why a changed configuration file's diff is not shown.
enum class DiffOmission { kNone, kBinary, kTooLarge };

// One file or registry value (or key) as it is now (before) or as the
// import would leave it (after); each side is absent where it does not
// exist.
struct PreviewChange {
  PreviewKind kind = PreviewKind::kFile;
  PreviewAction action = PreviewAction::kChanged;
  // A file: its path below the installation folder (native separators).
  // A registry key or value: the key with its long root name
  // ("HKEY_LOCAL_MACHINE\...").
  std::wstring path;
  std::wstring valueName;  // a registry value's
  std::optional<std::uint64_t> sizeBefore;
  std::optional<std::uint64_t> sizeAfter;
  std::optional<EntryDigest> sha256Before;
  std::optional<EntryDigest> sha256After;
  std::optional<RegistryValue> valueBefore;  // type and data
  std::optional<RegistryValue> valueAfter;
  // A configuration file's unified diff (UTF-8), when one was asked for
  // and both sides are text; otherwise empty, and `diffOmitted` says why
  // when one was asked for.
  std::string diff;
  DiffOmission diffOmitted = DiffOmission::kNone;
};

// A file the archive holds exactly as the installation has it.
struct PreviewUnchanged {
  PreviewKind kind = PreviewKind::kFile;
  std::wstring path;
  std::uint64_t size = 0;
  EntryDigest sha256{};
};

struct ImportPreview {
  std::wstring archive;
  ImportMode mode = ImportMode::kMerge;
  ImportGroups groups;  // what the import takes: only those are compared
  std::vector<PreviewChange> changes;
  std::vector<PreviewUnchanged> unchanged;
  std::size_t changedFiles = 0;  // configuration files and databases
  std::size_t changedValues = 0;
  std::size_t changedKeys = 0;

  bool changed() const { return !changes.empty(); }
};

// The preview as one JSON document (the schema above), with a final line
// end.
std::string ImportPreviewJson(const ImportPreview& preview);

}  // namespace portavo
