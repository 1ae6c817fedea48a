// Whether an archive is the one its manifest describes: the passphrase of
// an encrypted archive, and the SHA-256 the manifest records of each entry.
//
// Encrypted (WinZip AES), each entry carries an authentication code that
// only the passphrase makes; so does the manifest, which lists every entry
// with its digest. So an entry changed, removed, added, renamed or taken
// from another archive of the same passphrase shows as an entry that does
// not match the manifest, and an entry that is not encrypted at all (a
// file entry that anyone could have put in) is refused outright. An archive
// without encryption gets the same digest check when its manifest records
// digests: it catches what CRC-32 misses, not an attacker. An archive whose
// manifest records none (written before digests were, or by the Windows
// program) is checked by CRC-32 alone, as ever.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tinyxml2.h>

#include "engine/archive_texts.h"
#include "engine/entry_digest.h"
#include "engine/manifest.h"
#include "zip/unzipper.h"

namespace portavo {

// "The entry <X> does not match the archive's manifest: the archive was
// changed or damaged."
std::wstring EntryMismatchText(std::wstring_view entry);

enum class PassphraseCheck {
  kPlain,         // not encrypted, and no passphrase given
  kOpened,        // encrypted, and the passphrase opens every entry
  kNeeded,        // encrypted, and no passphrase given
  kWrong,         // the passphrase does not open an entry
  kNotEncrypted,  // a passphrase was given, and the archive is not encrypted
  // A file entry of an encrypted archive is not encrypted, or the
  // passphrase that opens the others does not open it: `entry`.
  kEntryMismatch,
  kFailed,  // reading the archive failed: unzipper.lastFailure() says why
};

struct PassphraseOutcome {
  PassphraseCheck check = PassphraseCheck::kPlain;
  std::wstring entry;
};

// Sets `passphrase` (empty: none) on the archive open in `unzipper`, whose
// entries CheckEntries accepted, and asks every file entry's password
// verifier. Reads no entry's data. The entries of one archive share its
// passphrase: when it opens some and not others, those were changed (a
// salt or verifier), and the first is named; when it opens none, it is the
// wrong one.
PassphraseOutcome CheckArchivePassphrase(CUnzipper& unzipper, std::string_view passphrase);

// The first entry, by name, that does not match the manifest `root`: a
// listed one that is missing, records no digest or a malformed one (all
// must, when one does or the archive is `encrypted`), or whose digest
// differs; then an extracted one the manifest does not list (the manifest
// itself excepted). Names are compared as the import matches them: without
// regard to case, "/" as "\". Nothing when every entry matches, or when
// the manifest records no digest and the archive is not encrypted.
std::optional<std::wstring> FindDigestMismatch(const tinyxml2::XMLElement* root,
                                               const ExtractedDigests& extracted, bool encrypted);

}  // namespace portavo
