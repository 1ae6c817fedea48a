// File and folder helpers over the file system.
//
// None of them throws or logs; each reports through its result. Failures that
// a caller may want to explain leave errno set, so that
// GetSystemErrorText(-1, ...) reads the reason right after the call; those
// that take a `failure` status also give the reason there, where nothing run
// after the call can overwrite it.
// Thread-safe; no shared state.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "util/system_status.h"

namespace portavo {

// True when a directory search for `path` yields an entry, folders included.
// A last path component with the wildcards * and ? counts as existing when
// anything in its folder matches ("*.*" matches every name, as on Windows).
// A symbolic link counts by itself, even when it points nowhere.
bool FileExists(std::wstring_view path);

// Clears `files`, then lists the files (never folders) matching `pattern`,
// whose last component may hold * and ?. Each entry is the pattern's folder
// part followed by the file name, so a bare pattern lists bare names found in
// the current folder. Entries come sorted by name. Returns the number listed.
std::size_t FindFiles(std::wstring_view pattern, std::list<std::wstring>& files);

// Removes `folder` with everything in it, depth first. A symbolic link is
// removed as a link and never followed. A mount point inside the tree (an
// entry on another device than its folder) is never entered: it makes the
// call fail at once, leaving it, its folder and everything not yet visited in
// place. Other failures are silent. Returns true unless a mount point was met;
// true does not promise that everything is gone (an entry that could not be
// removed stays, and so does its folder). A missing folder gives true.
bool DeleteFolderTree(std::wstring_view folder);

enum class TempKind { kFile, kFolder };

// Creates a new, uniquely named, empty file (mode 0600) or folder (mode 0700)
// in `folder`, named `prefix` + hexadecimal digits + ".tmp", and returns its
// full path. Creation is exclusive, so the name is never shared with another
// caller; a taken name is retried with the next number. Returns nothing (errno
// set, and `failure` when given) when the folder cannot take a new entry.
std::optional<std::wstring> CreateUniqueTemp(std::wstring_view folder, std::wstring_view prefix,
                                             TempKind kind = TempKind::kFile,
                                             SystemStatus* failure = nullptr);

}  // namespace portavo
