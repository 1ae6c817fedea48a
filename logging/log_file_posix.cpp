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
  do {
    fd_ = ::open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd_ < 0 && errno == EINTR);
  return fd_ >= 0;
}

std::optional<std::int64_t> LogFile::Size() const {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(info.st_size);
}

bool LogFile::Write(std::string_view bytes) {
  if (fd_ < 0) {
    return false;
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (written == 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void LogFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool RenameLogFile(std::wstring_view from, std::wstring_view to) {
  return std::rename(ToNative(from).c_str(), ToNative(to).c_str()) == 0;
}

bool DeleteLogFile(std::wstring_view path) { return ::unlink(ToNative(path).c_str()) == 0; }

}  // namespace portavo
