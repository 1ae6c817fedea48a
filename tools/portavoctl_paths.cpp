#include "tools/portavoctl_paths.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/files.h"

namespace portavo {

namespace fs = std::filesystem;

namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::optional<std::string> WindowsPathMessage(std::string_view path, PathRole role) {
  const bool drive = path.size() >= 3 && IsLetter(path[0]) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  const bool share = path.starts_with("\\\\");
  if (!drive && !share) {
    return std::nullopt;
  }
  std::string example = "/opt/velastore";
  if (role == PathRole::kArchive) {
    const std::size_t last = path.find_last_of("\\/");
    const std::string_view name = path.substr(last + 1);
    example = "/srv/backups/" + std::string(name.empty() ? "site1.zip" : name);
  }
  return "portavoctl: '" + std::string(path) +
         "' looks like a Windows path; on this system use a path such as " + example;
}

std::optional<std::string> CheckExportDestination(const std::string& archive) {
  std::error_code code;
  const fs::path path = fs::absolute(archive, code).lexically_normal();
  if (code) {
    return "portavoctl: cannot use '" + archive + "' as the archive: " + code.message();
  }
  if (fs::is_directory(path, code)) {
    return "portavoctl: '" + archive + "' is a folder; name the archive file to write, such as " +
           (path / "site1.zip").string();
  }
  const fs::path folder = path.parent_path();
  if (!fs::exists(folder, code)) {
    return "portavoctl: cannot write '" + archive + "': the folder '" + folder.string() +
           "' does not exist";
  }
  if (!fs::is_directory(folder, code)) {
    return "portavoctl: cannot write '" + archive + "': '" + folder.string() + "' is not a folder";
  }
  // The server writes the archive as the same user, beside it first.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "portavoctl: cannot write '" + archive + "': the folder '" + folder.string() +
           "' is not writable (" + std::strerror(errno) + ")";
  }
  return std::nullopt;
}

PrivateTempFolder::PrivateTempFolder() {
  std::error_code code;
  std::string pattern = (std::filesystem::temp_directory_path(code) / "portavoctl-XXXXXX").string();
  if (!code && ::mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  } else {
    error_ = code ? code.value() : errno;
  }
}

PrivateTempFolder::~PrivateTempFolder() {
  if (!path_.empty()) {
    DeleteFolderTree(path_.wstring());
  }
}

}  // namespace portavo
