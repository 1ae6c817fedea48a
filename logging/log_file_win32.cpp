#include "logging/log_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "util/text.h"
#include "util/unique_handle.h"

namespace portavo {

bool LogFile::OpenForAppend(std::wstring_view path) {
  Close();
  // Appending only, so that every write lands at the end, also when
  // another process appends to the same file. Shared for reading, writing
  // and deletion: a reader or the rotation of another writer never finds
  // the file locked.
  UniqueHandle file(::CreateFileW(std::wstring(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return false;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()),
                                   _O_WRONLY | _O_APPEND | _O_BINARY);
  if (fd < 0) {
    return false;
  }
  file.Release();
  fd_.Reset(fd);
  return true;
}

std::optional<std::int64_t> LogFile::Size() const {
  LARGE_INTEGER size{};
  if (!fd_.valid() ||
      !::GetFileSizeEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_.get())), &size)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(size.QuadPart);
}

bool LogFile::Write(std::string_view bytes) {
  return fd_.valid() && WriteAll(fd_.get(), bytes) == 0;
}

void LogFile::Close() { fd_.Reset(); }

bool RenameLogFile(std::wstring_view from, std::wstring_view to) {
  return ::MoveFileExW(std::wstring(from).c_str(), std::wstring(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING) != 0;
}

bool DeleteLogFile(std::wstring_view path) { return ::DeleteFileW(std::wstring(path).c_str()) != 0; }

}  // namespace portavo
