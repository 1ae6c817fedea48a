// The texts an encrypted archive is refused with, as the engine logs them
// and portavoctl says them before it asks the server anything. Headers
// only, on nothing else, so that a program can take them alone.
#pragma once

#include <string_view>

namespace portavo {

namespace archive_texts {
// An encrypted archive, and no passphrase.
inline constexpr std::string_view kNeedsPassphrase =
    "The archive is encrypted: give its passphrase with --passphrase-file, PORTAVO_PASSPHRASE or "
    "at the prompt.";
// A passphrase that does not open it.
inline constexpr std::string_view kWrongPassphrase = "The passphrase does not open this archive.";
}  // namespace archive_texts

}  // namespace portavo
