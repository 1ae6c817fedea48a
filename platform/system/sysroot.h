// The system root: the one folder below which every piece of machine state
// that Windows keeps in the registry, the service manager and the kernel
// object namespace lives (registry.db, run/mutex, run/services, run/classes).
//
// It is PORTAVO_SYSROOT when set, else $XDG_STATE_HOME/portavo, else
// $HOME/.local/state/portavo. Folders are created on first use with mode 0700,
// files with mode 0600, whatever the umask.
// Thread-safe: every call reads the environment afresh, so a test can point a
// process at a fresh root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/system_status.h"

namespace portavo {

// The system root's path (UTF-8), without a trailing "/". Nothing is created.
std::string SystemRootPath();

// The variables of an environment that name a system root; empty when unset.
struct SystemRootVariables {
  std::string_view sysroot;       // PORTAVO_SYSROOT
  std::string_view xdgStateHome;  // XDG_STATE_HOME
  std::string_view home;          // HOME
};

// The system root an environment names, by the rule above: SystemRootPath()
// is this for the process's own environment. Serves to tell which root
// another process belongs to.
std::string SystemRootPathFrom(const SystemRootVariables& variables);

// The root a process belongs to when its environment names none of its own
// (PORTAVO_SYSROOT unset), from this process's XDG_STATE_HOME and HOME.
std::string DefaultSystemRootPath();

// The folder `relative` ("run/mutex/Global", or "" for the root itself) below
// the system root, created with its parents (mode 0700) when missing. Returns
// the full path, or nothing, with the failing step in `failure` when given.
std::optional<std::string> EnsureSystemFolder(std::string_view relative,
                                              SystemStatus* failure = nullptr);

// Replaces the file `path` whole with `text`: the text goes to a new file of
// mode 0600 in `temporaryFolder` (on the same file system as `path`), is
// flushed to disk and renamed over `path`, so that a reader sees the old
// content or the new, never a part, and a crash never leaves an empty file.
// When it fails, nothing is left behind and `path` is as it was.
SystemStatus ReplaceSystemFile(const std::string& path, std::string_view text,
                               const std::string& temporaryFolder);

}  // namespace portavo
