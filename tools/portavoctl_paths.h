// Checks portavoctl makes on the paths it is given, before any work.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace portavo {

// What kind of path a check is about, for the example in its message.
enum class PathRole { kArchive, kFolder };

// The path of the UTF-8 text `path`. On Windows std::filesystem reads a
// plain char text in the ANSI code page, which cannot hold every name.
std::filesystem::path PathFromUtf8(std::string_view path);

// A path written the Windows way ("C:\x", "C:/x", "\\server\share") cannot
// mean what its writer meant here. The message for such a path, starting
// with "portavoctl: " and suggesting a path of a POSIX system; nothing for
// any other path. Applied on POSIX only (see ForeignPathMessage).
std::optional<std::string> WindowsPathMessage(std::string_view path, PathRole role);

// The archive an export is to write: its folder exists and is writable, and
// the archive itself is not a folder. The message naming the path and the
// reason (starting with "portavoctl: "), or nothing when the export may go.
std::optional<std::string> CheckExportDestination(const std::string& archive);

// A private folder (see MakePrivateFolder) below the system's temporary
// folder, removed
// with what it holds when the object goes; an empty path (and the errno in
// error()) when it could not be made.
class PrivateTempFolder {
 public:
  PrivateTempFolder();
  ~PrivateTempFolder();
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int error() const { return error_; }

 private:
  std::filesystem::path path_;
  int error_ = 0;
};

}  // namespace portavo
