// Reading a transfer archive's outline: opening and checking it, and its
// manifest, without unpacking the rest. The import, the record of backups
// and `portavoctl list` all read archives this way; each tells a fault in
// its own words, so the functions return what went wrong, not a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tinyxml2.h>

#include "engine/manifest.h"
#include "platform/system/file_system.h"
#include "zip/unzipper.h"

namespace portavo {

// Whether the archive at `path` holds an encrypted entry: false when it
// holds none or cannot be read (the command that opens it then says why).
bool IsEncryptedArchive(std::wstring_view path);

enum class ArchiveOpenFault {
  kNone,
  kUnopened,    // not a readable ZIP archive: unzipper.lastFailure() says why
  kNoEntries,   // a ZIP archive of no entries is no transfer archive
  kBadEntries,  // CheckEntries refused it: unzipper.lastFailure() says why
  kTooLarge,    // the entries announce more than 64 bits can count
};

// Opens the archive at `path` and checks its whole directory
// (CUnzipper::CheckEntries) before anything is unpacked. With `announced`,
// also the sum of the sizes the entries announce (kTooLarge when it does
// not fit); without, that sum is not asked.
ArchiveOpenFault OpenTransferArchive(CUnzipper& unzipper, std::wstring_view path,
                                     std::uint64_t* announced = nullptr);

struct ManifestReading {
  ManifestFault fault = ManifestFault::kNone;
  std::uint64_t size = 0;
  std::wstring text;
  bool ok() const { return fault == ManifestFault::kNone; }
};

// Reads the manifest of the archive open in `unzipper` into `document`: the
// entry "content.xml" (names compared without regard to case) is unpacked
// into `scratchFolder` (an existing folder), loaded, removed again and its
// root checked (CheckManifestRoot). Whether the server accepts its version
// is the import's question, not asked here. Leaves the current entry
// anywhere.
ManifestReading ReadManifestEntry(CUnzipper& unzipper, const std::string& scratchFolder,
                                  tinyxml2::XMLDocument& document, FileSystem& files);

}  // namespace portavo
