/*
 * Answers the system questions of portavoctl with POSIX calls. Folder rights are asked of the
 * kernel without making a file, and private folders come from mkdtemp, which picks the name and
 * creates the folder in one step. On failure both hand back errno, and on success they leave
 * `error` as it was.
 */
#include "tools/portavoctl_system.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace portavo {

bool MayCreateFilesIn(const std::filesystem::path& folder, int& error) {
  // Creating an entry needs the right to search the folder as well as to write in it, hence both
  // bits.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    error = errno;
    return false;
  }
  return true;
}

bool MakePrivateFolder(const std::filesystem::path& parent, std::string_view prefix,
                       std::filesystem::path& made, int& error) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so it needs a writable buffer, and `pattern` holds the
  // real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = errno;
    return false;
  }
  made = pattern;
  return true;
}

std::optional<std::string> ForeignPathMessage(std::string_view path, PathRole role) {
  return WindowsPathMessage(path, role);
}

std::string_view SystemHelpText() {
  return "The server program must be registered once: `portavo -RegServerPerUser` for\n"
         "the current user (or `portavo -RegServer` for the machine). portavoctl starts\n"
         "it when needed; it ends when its last client has gone.\n"
         "\n"
         "Environment:\n"
         "  PORTAVO_SYSROOT  the folder that stands in for the system: the registry\n"
         "                   (registry.db), the service records and the rendezvous of\n"
         "                   the automation server. Default: $XDG_STATE_HOME/portavo, else\n"
         "                   $HOME/.local/state/portavo. portavo, portavoctl and the\n"
         "                   directory server's tools must all see the same one.\n";
}

std::string_view CancelKeysText() { return "Ctrl-C or SIGTERM"; }

}  // namespace portavo
