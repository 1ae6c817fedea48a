#include "platform/processes/named_mutex.h"

#include <windows.h>

#include <cerrno>

#include "platform/processes/named_mutex_name.h"
#include "util/text.h"
#include "util/unique_handle.h"
#include "util/windows_error.h"

namespace portavo {
namespace {

// The kernel object name of a parsed mutex name, its namespace spelt out so
// that a bare NAME and "Local\NAME" are visibly the same object.
std::string ObjectName(const MutexName& parsed) {
  return std::string(parsed.space).append("\\").append(parsed.name);
}

// The object name of `name` as wide text; nothing with errno set when the
// name is refused (a name that is not UTF-8 is refused as well).
std::optional<std::wstring> WideObjectName(std::string_view name) {
  const std::optional<MutexName> parsed = ParseMutexName(name);
  if (!parsed) {
    return std::nullopt;
  }
  std::wstring wide;
  if (!Utf8ToWide(ObjectName(*parsed), wide)) {
    errno = EINVAL;
    return std::nullopt;
  }
  return wide;
}

}  // namespace

struct NamedMutex::Hold {
  UniqueHandle mutex;  // our handle of the kernel object
};

void NamedMutex::HoldDeleter::operator()(Hold* hold) const { delete hold; }

std::optional<std::string> NamedMutexPath(std::string_view name) {
  const std::optional<MutexName> parsed = ParseMutexName(name);
  if (!parsed) {
    return std::nullopt;
  }
  return ObjectName(*parsed);
}

bool NamedMutexExists(std::string_view name) {
  const std::optional<std::wstring> object = WideObjectName(name);
  if (!object) {
    return false;
  }
  UniqueHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, object->c_str()));
  if (mutex.valid()) {
    return true;
  }
  // A mutex that another user's rights keep us from opening is there all the
  // same.
  const DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED) {
    return true;
  }
  errno = error == ERROR_FILE_NOT_FOUND ? ENOENT : ErrnoFromWindowsError(error);
  return false;
}

int NamedMutex::Create(std::string_view name) {
  Close();
  const std::optional<std::wstring> object = WideObjectName(name);
  if (!object) {
    return errno;
  }
  // Not owned by the creating thread: the mutex marks that an instance runs
  // for as long as the handle is open, whichever thread closes it.
  UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, object->c_str()));
  if (!mutex.valid()) {
    // Another user's mutex of this name: it exists, and we may not share it.
    return ::GetLastError() == ERROR_ACCESS_DENIED ? EEXIST : LastErrorAsErrno();
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    return EEXIST;  // our handle goes with `mutex`; we hold nothing
  }
  hold_.reset(new Hold{std::move(mutex)});
  return 0;
}

}  // namespace portavo
