#include <windows.h>

#include <cerrno>

#include "platform/system/file_lock.h"
#include "util/text.h"
#include "util/unique_handle.h"
#include "util/windows_error.h"

namespace portavo {

struct FileLock::Holder {
  UniqueHandle file;
};

FileLock::FileLock() = default;
FileLock::~FileLock() = default;
FileLock::FileLock(FileLock&& other) noexcept = default;
FileLock& FileLock::operator=(FileLock&& other) noexcept = default;

int FileLock::TryAcquire(const std::string& path) {
  Release();
  const std::wstring name = Utf8ToWideLenient(path);
  // No sharing: while the handle is open nobody else opens the file, and
  // the system deletes it when the handle closes, however the process ends.
  UniqueHandle file(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                                  nullptr));
  if (!file.valid()) {
    const DWORD error = ::GetLastError();
    // A file whose holder has just closed it is refused until the system
    // has deleted it: held, for a moment longer.
    if (error == ERROR_SHARING_VIOLATION ||
        (error == ERROR_ACCESS_DENIED &&
         ::GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES)) {
      return EWOULDBLOCK;
    }
    return ErrnoFromWindowsError(error);
  }
  holder_ = std::make_unique<Holder>(Holder{std::move(file)});
  return 0;
}

bool FileLock::held() const { return holder_ != nullptr; }

void FileLock::Release() { holder_.reset(); }

}  // namespace portavo
