// The file operations of the file log writer: a log file open for appending,
// and renaming and deleting files by path.
//
// Each Write goes to the system at once (there is no buffer of our own to
// flush), so a line that was written survives a crash of the process. The
// descriptor is close-on-exec, so child processes never inherit a log file.
// Not thread-safe: one owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/unique_fd.h"

namespace portavo {

class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens `path` for appending, creating it (mode 0644 before the umask)
  // when it does not exist; the folder is not created. False when it cannot
  // be opened; any file open before is closed in every case.
  bool OpenForAppend(std::wstring_view path);
  bool is_open() const { return fd_.valid(); }
  // The size of the open file in bytes; nothing when it cannot be told.
  std::optional<std::int64_t> Size() const;
  // Writes all of `bytes` at the end of the file. False when the system
  // refused part of it.
  bool Write(std::string_view bytes);
  void Close();

 private:
  UniqueFd fd_;
};

// Renames `from` to `to`, replacing `to`. False when the system refused.
bool RenameLogFile(std::wstring_view from, std::wstring_view to);
// Deletes the file `path`. False when the system refused or it is missing.
bool DeleteLogFile(std::wstring_view path);

}  // namespace portavo
