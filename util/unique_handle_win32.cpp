/*
 * Closes a held handle only if it passes the validity test, so neither empty value ever reaches
 * CloseHandle.
 */
#include "util/unique_handle.h"

#include <windows.h>

namespace portavo {

bool UniqueHandle::valid() const {
  return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
}

void UniqueHandle::Reset(void* handle) {
  if (valid()) {
    const DWORD lastError = ::GetLastError();
    ::CloseHandle(handle_);
    ::SetLastError(lastError);
  }
  handle_ = handle;
}

}  // namespace portavo
