// The pieces of portavoctl that differ between the systems, one backend each
// (portavoctl_system_posix.cpp, portavoctl_system_win32.cpp): what a folder
// allows, private temporary folders, the paths that are refused, and what
// --help says about the system. Paths are UTF-8 where they are texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/portavoctl_paths.h"

namespace portavo {

// Whether the current user may create files in the existing folder
// `folder`. False with the reason's errno in `error`. Nothing is left in
// the folder.
bool MayCreateFilesIn(const std::filesystem::path& folder, int& error);

// Makes a new folder below `parent`, named `prefix` and random characters,
// that only the current user may use (mode 0700 on POSIX; on Windows a
// protected access list granting the user alone). False with the errno in
// `error` when it cannot be made; `made` is its path otherwise.
bool MakePrivateFolder(const std::filesystem::path& parent, std::string_view prefix,
                       std::filesystem::path& made, int& error);

// The message for a path that cannot mean here what its writer meant (on
// POSIX a path written the Windows way, see WindowsPathMessage); nothing
// for any other path, and for every path on Windows.
std::optional<std::string> ForeignPathMessage(std::string_view path, PathRole role);

// The part of --help about the system: how the server program is
// registered and where the machine state lives. Ends with a newline.
std::string_view SystemHelpText();
// How a transfer is cancelled, for the exit codes of --help
// ("Ctrl-C or SIGTERM").
std::string_view CancelKeysText();

}  // namespace portavo
