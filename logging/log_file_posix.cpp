/*
 * Carries out the log file operations with POSIX calls: paths go to the system as UTF-8, and fd_
 * holds the one open descriptor that Size and Write work on until Close or the next open replaces
 * it.
 */
#include "logging/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "util/text.h"

namespace portavo {
namespace {

std::string ToNative(std::wstring_view path) { return WideToUtf8Lenient(path); }

}  // namespace

bool LogFile::OpenForAppend(std::wstring_view path) {
  Close();
  const std::string native = ToNative(path);
  int fd = -1;
  // A signal can interrupt open before it finishes, so EINTR means trying again; with another
  // error the loop ends and fd_ stays invalid.
  do {
    fd = ::open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  fd_.Reset(fd);
  return fd_.valid();
}

std::optional<std::int64_t> LogFile::Size() const {
  struct stat info {};
  if (!fd_.valid() || ::fstat(fd_.get(), &info) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(info.st_size);
}

bool LogFile::Write(std::string_view bytes) {
  return fd_.valid() && WriteAll(fd_.get(), bytes) == 0;
}

void LogFile::Close() { fd_.Reset(); }

bool RenameLogFile(std::wstring_view from, std::wstring_view to) {
  return std::rename(ToNative(from).c_str(), ToNative(to).c_str()) == 0;
}

bool DeleteLogFile(std::wstring_view path) { return ::unlink(ToNative(path).c_str()) == 0; }

}  // namespace portavo
