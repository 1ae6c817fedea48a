/*
 * Turns the texts given on the command line into file system paths and refuses the unsuitable ones
 * before a transfer starts. The checks return a complete message for the user, or nothing when the
 * path may be used, so callers only print and stop. CheckExportDestination leaves the writability
 * question to MayCreateFilesIn, and PrivateTempFolder leaves the making of its folder to
 * MakePrivateFolder, so both follow the system's own rules.
 */
#include "tools/portavoctl_paths.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/portavoctl_system.h"
#include "util/files.h"
#include "util/text.h"

namespace portavo {

namespace fs = std::filesystem;

namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

fs::path PathFromUtf8(std::string_view path) {
  return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

std::optional<std::string> WindowsPathMessage(std::string_view path, PathRole role) {
  // The size test comes first and keeps the three index reads in range. "C:site1.zip" is no drive
  // path here, because its third character is 's' and not a separator.
  const bool drive = path.size() >= 3 && IsLetter(path[0]) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  const bool share = path.starts_with("\\\\");
  if (!drive && !share) {
    return std::nullopt;
  }
  std::string example = "/opt/velastore";
  if (role == PathRole::kArchive) {
    // Both accepted forms hold a separator, so `last` is a real position. "D:\" leaves an empty
    // name after it, and the message falls back to site1.zip.
    const std::size_t last = path.find_last_of("\\/");
    const std::string_view name = path.substr(last + 1);
    example = "/srv/backups/" + std::string(name.empty() ? "site1.zip" : name);
  }
  return "portavoctl: '" + std::string(path) +
         "' looks like a Windows path; on this system use a path such as " + example;
}

std::optional<std::string> CheckExportDestination(const std::string& archive) {
  std::error_code code;
  const fs::path path = fs::absolute(PathFromUtf8(archive), code).lexically_normal();
  if (code) {
    return "portavoctl: cannot use '" + archive + "' as the archive: " + code.message();
  }
  if (fs::is_directory(path, code)) {
    return "portavoctl: '" + archive + "' is a folder; name the archive file to write, such as " +
           (path / "site1.zip").string();
  }
  // A trailing separator survives normalizing: "/srv/new/" has the parent "/srv/new", so a missing
  // folder is named as such.
  const fs::path folder = path.parent_path();
  if (!fs::exists(folder, code)) {
    return "portavoctl: cannot write '" + archive + "': the folder '" + folder.string() +
           "' does not exist";
  }
  if (!fs::is_directory(folder, code)) {
    return "portavoctl: cannot write '" + archive + "': '" + folder.string() + "' is not a folder";
  }
  // The server writes the archive as the same user, beside it first.
  if (int error = 0; !MayCreateFilesIn(folder, error)) {
    return "portavoctl: cannot write '" + archive + "': the folder '" + folder.string() +
           "' is not writable (" + std::strerror(error) + ")";
  }
  return std::nullopt;
}

PrivateTempFolder::PrivateTempFolder() {
  std::error_code code;
  const fs::path temporary = fs::temp_directory_path(code);
  if (code) {
    error_ = code.value();
  } else if (fs::path made; MakePrivateFolder(temporary, "portavoctl-", made, error_)) {
    path_ = made;
  }
}

PrivateTempFolder::~PrivateTempFolder() {
  // An empty path means that no folder was made, so there is nothing to delete.
  if (!path_.empty()) {
    DeleteFolderTree(Utf8ToWideLenient(path_.string()));
  }
}

}  // namespace portavo
