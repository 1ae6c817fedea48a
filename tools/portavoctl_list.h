// portavoctl list: what a transfer archive holds, read on the client side
// without the server: the manifest's names, the entries with their sizes
// and times, and the keys and values each registry file of the manifest
// would write, laid out as `portavo-reg QUERY KEY /s` prints them (or all of
// it as one JSON document).
//
// The archive is treated as hostile: it is checked as a whole first (no
// overlapping entries, no two entries of one name, no entry that could write
// outside the folder it is unpacked into); only the manifest and the
// registry files are unpacked, one at a time, into a private temporary
// folder (see MakePrivateFolder) that is removed again; a registry file is
// read line by line, never the whole archive. In the text listing and in
// the messages, text from the archive (names, the manifest's attributes,
// registry names and data) has its control characters escaped
// (util/terminal_text.h); the JSON document holds it as it stands, escaped
// the JSON way.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string_view>

namespace portavo {

// Writes the listing of `archive` to `out`. Returns the exit code: 0, or 1
// with one line "portavoctl: cannot list 'ARCHIVE': REASON" on `err` for an
// archive that is missing, not a ZIP archive, damaged, holds an entry name
// that leads outside or two entries of one name, has no manifest or one
// that is not the manifest of a transfer archive, or names a registry file
// that is missing or malformed, or is encrypted and `passphrase` (UTF-8;
// empty: none) does not open it. Nothing is written to `out` then. The
// listing says whether the archive is encrypted.
// Whether `archive` holds encrypted entries (false when it cannot be read:
// the command that opens it says why), so that the passphrase is asked for
// only where it is needed.
bool ArchiveIsEncrypted(const std::filesystem::path& archive);

int RunList(const std::filesystem::path& archive, bool asJson, std::ostream& out,
            std::ostream& err, std::string_view passphrase = {});

}  // namespace portavo
