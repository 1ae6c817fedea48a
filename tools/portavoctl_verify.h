// portavoctl verify: whether an import of a transfer archive would be
// accepted, found by the import's own checks without changing anything.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>

#include "platform/system/secret.h"

namespace portavo {

// Makes every check an import makes before anything changes: each entry's
// size and CRC, the manifest, the catalogue's names, the registry files'
// scope and syntax; with `installDir` also its destination folders and the
// room on its file system. Nothing changes (the archive is unpacked into a
// scratch folder that is removed again). Returns 0 with one line on `out`
// when an import would be accepted; 1 with "portavoctl: ARCHIVE would be
// refused:" and every reason, one a line indented, on `err` otherwise (also
// for an installation folder without the server program). Text a reason
// quotes from the archive shows its control characters escaped
// (util/terminal_text.h), a line break within a reason included.
// An encrypted archive is opened with `passphrase` (UTF-8; empty: none), as
// the import would.
int RunVerify(const std::filesystem::path& archive,
              const std::optional<std::filesystem::path>& installDir, std::ostream& out,
              std::ostream& err, const SecretText* passphrase = nullptr);

}  // namespace portavo
