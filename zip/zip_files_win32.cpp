// The zip layer's calls of the system on Windows: the wide-character API,
// descriptors of the C runtime over Win32 handles (_open_osfhandle) where
// the layer above reads descriptors, minizip's Win32 file functions for the
// archive written, and the extraction's walk below the target folder, which
// opens every folder without following a reparse point and holds it open.
#include <fcntl.h>
#include <io.h>
#include <minizip/ioapi.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "platform/system/file_replacement.h"
#include "util/path.h"
#include "util/text.h"
#include "util/unique_handle.h"
#include "util/windows_error.h"
#include "zip/zip_files.h"
#include "zip/zip_files_backend.h"
#include "zip/zip_internal.h"

// minizip's Win32 file functions with wide names (minizip/iowin32.h, whose
// declarations need zlib's old OF() macro, which current zlib headers lack).
extern "C" void fill_win32_filefunc64W(zlib_filefunc64_def* functions);

namespace portavo {
namespace {

using zip_internal::kAttributeArchive;
using zip_internal::kAttributeReadOnly;

// 100-nanosecond intervals from 1601-01-01 (FILETIME) to 1970-01-01.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;
constexpr std::int64_t kTicksPerSecond = 10000000;

// Readers and writers of the same file elsewhere are not kept out.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

FILETIME ToFileTime(std::time_t seconds) {
  const auto ticks = static_cast<std::uint64_t>(
      static_cast<std::int64_t>(seconds) * kTicksPerSecond + kEpochTicks);
  FILETIME time{};
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

std::time_t FromFileTime(const FILETIME& time) {
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return static_cast<std::time_t>((ticks - kEpochTicks) / kTicksPerSecond);
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A descriptor of the C runtime that owns `handle` from now on; -1 with
// errno set when none could be made (the handle is closed then).
int DescriptorOf(UniqueHandle handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags);
  if (fd < 0) {
    errno = EMFILE;
    return -1;
  }
  handle.Release();
  return fd;
}

// Opens `path` (a file or a folder) for `access`; a reparse point is opened
// itself, not followed, when `follow` is false.
UniqueHandle OpenPath(const std::wstring& path, DWORD access, DWORD share, bool follow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return UniqueHandle(
      ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
}

// `name` in the folder `folder`.
std::wstring Join(const std::wstring& folder, std::wstring_view name) {
  std::wstring path = folder;
  if (!path.empty() && !IsSeparator(path.back()) && path.back() != L':') {
    path.push_back(kPathSeparator);
  }
  path.append(name);
  return path;
}

// Sets the creation and last-write times of the open `file`; the access
// time stays.
bool SetTimes(HANDLE file, std::time_t seconds) {
  const FILETIME time = ToFileTime(seconds);
  return ::SetFileTime(file, &time, nullptr, &time) != FALSE;
}

wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c; }

}  // namespace

}  // namespace portavo

namespace portavo::zip_internal {

std::optional<std::time_t> LastWriteTime(const std::wstring& path) {
  const UniqueHandle file = OpenPath(path, FILE_READ_ATTRIBUTES, kShareAll, true);
  FILETIME written{};
  if (!file.valid() || !::GetFileTime(file.get(), nullptr, nullptr, &written)) {
    return std::nullopt;
  }
  return FromFileTime(written);
}

bool ToLocalTime(std::time_t seconds, std::tm& local) {
  const __time64_t time = seconds;
  std::tm converted{};
  if (::_localtime64_s(&converted, &time) != 0) {
    return false;
  }
  local = converted;
  return true;
}

bool ApplyTimeToPath(const std::wstring& path, std::time_t seconds) {
  const UniqueHandle file = OpenPath(path, FILE_WRITE_ATTRIBUTES, kShareAll, false);
  return file.valid() && SetTimes(file.get(), seconds);
}

std::size_t RootLength(std::wstring_view path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "\\server\share\": through the share and the separator after it.
    std::size_t separators = 0;
    for (std::size_t at = 2; at < path.size(); ++at) {
      if (IsSeparator(path[at]) && ++separators == 2) {
        return at + 1;
      }
    }
    return path.size();
  }
  const wchar_t drive = AsciiUpper(path.empty() ? L'\0' : path[0]);
  if (path.size() >= 2 && path[1] == L':' && drive >= L'A' && drive <= L'Z') {
    return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

PathKind KindOf(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return PathKind::kMissing;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kFolder : PathKind::kOther;
}

int MakeFolder(const std::wstring& path) {
  return ::CreateDirectoryW(path.c_str(), nullptr) ? 0 : LastErrorAsErrno();
}

int OpenSourceFile(const std::wstring& path, SourceFile& file) {
  // Opening never waits on Windows (a busy pipe fails at once); what is not
  // a file on disk (a device, a pipe) is refused before anything is read.
  UniqueHandle handle = OpenPath(path, GENERIC_READ, kShareAll, true);
  if (!handle.valid()) {
    return LastErrorAsErrno();
  }
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return EINVAL;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return LastErrorAsErrno();
  }
  // Only the backup semantics open a folder at all; it is never an entry.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return EISDIR;
  }
  const int fd = DescriptorOf(std::move(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    return errno;
  }
  file.fd.Reset(fd);
  file.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  file.attributes =
      kAttributeArchive |
      ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? kAttributeReadOnly : 0);
  return 0;
}

bool HasUnixAttributes() { return false; }

std::int64_t ReadSome(int fd, void* buffer, std::size_t size) {
  DWORD count = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(size, std::size_t{1} << 30));
  if (!::ReadFile(HandleOf(fd), buffer, want, &count, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) {
      return 0;
    }
    errno = ErrnoFromWindowsError(error);
    return -1;
  }
  return static_cast<std::int64_t>(count);
}

void FillSystemFileFunctions(zlib_filefunc64_def& functions) {
  ::fill_win32_filefunc64W(&functions);
}

void StartWriteBack(void*) {
  // Windows writes a file's data back on its own schedule; the flush of the
  // finished archive waits for what is left.
}

SystemFileName::SystemFileName(std::wstring_view path) : wide_(path) {}

const void* SystemFileName::get() const { return wide_.c_str(); }

void ClearSystemError() { ::SetLastError(ERROR_SUCCESS); }

int SystemError() {
  const DWORD error = ::GetLastError();
  return error == ERROR_SUCCESS ? 0 : ErrnoFromWindowsError(error);
}

int OpenArchiveFile(const std::wstring& path) {
  // Others may read the archive meanwhile, not change it.
  UniqueHandle handle = OpenPath(path, GENERIC_READ, FILE_SHARE_READ, true);
  if (!handle.valid()) {
    errno = LastErrorAsErrno();
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    errno = LastErrorAsErrno();
    return -1;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;
    return -1;
  }
  return DescriptorOf(std::move(handle), _O_RDONLY | _O_BINARY);
}

std::int64_t ReadAtOffset(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  const HANDLE file = HandleOf(fd);
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const std::uint64_t at = offset + done;
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size - done, std::size_t{1} << 30));
    DWORD count = 0;
    if (!::ReadFile(file, out + done, want, &count, &position)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) {
        break;
      }
      errno = ErrnoFromWindowsError(error);
      return -1;
    }
    if (count == 0) {
      break;
    }
    done += count;
  }
  return static_cast<std::int64_t>(done);
}

std::optional<std::uint64_t> SizeOfFile(int fd) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(HandleOf(fd), &size) || size.QuadPart < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool IsPlainSegment(std::wstring_view segment) {
  if (segment.empty() || segment.back() == L'.' || segment.back() == L' ') {
    return false;
  }
  for (const wchar_t c : segment) {
    if (c < 0x20 || std::wstring_view(L"<>\"|?*").find(c) != std::wstring_view::npos) {
      return false;
    }
  }
  // Windows reads a device name before any extension, spaces dropped:
  // "nul", "NUL.txt" and "Com1 .log" all name a device, in any folder.
  std::wstring_view base = segment.substr(0, segment.find(L'.'));
  while (!base.empty() && base.back() == L' ') {
    base.remove_suffix(1);
  }
  std::wstring upper;
  std::transform(base.begin(), base.end(), std::back_inserter(upper), AsciiUpper);
  for (const std::wstring_view device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (upper == device) {
      return false;
    }
  }
  if (upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT"))) {
    // The digits, and the superscripts one to three, which Windows takes too.
    const wchar_t number = upper[3];
    if ((number >= L'0' && number <= L'9') || number == L'\u00B9' || number == L'\u00B2' ||
        number == L'\u00B3') {
      return false;
    }
  }
  return true;
}

std::wstring UpperCaseName(std::wstring_view name) {
  std::wstring upper(name);
  if (upper.empty()) {
    return upper;
  }
  // The invariant mapping, not the user's language (no Turkish dotless i):
  // what the file system's upcase table holds. Upper-casing keeps the length.
  const int size = static_cast<int>(upper.size());
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), size, upper.data(), size,
                      nullptr, nullptr, 0) != size) {
    upper.assign(name);
    std::transform(upper.begin(), upper.end(), upper.begin(), AsciiUpper);
  }
  return upper;
}

struct TargetFolder::State {
  std::wstring path;
  // The target folder and each folder entered, held open without sharing
  // their deletion: none of them can be renamed, removed or replaced by a
  // junction while the entry is written below them.
  std::vector<UniqueHandle> held;
};

namespace {

// Opens a folder to hold it. Writing is shared (a rename into the folder
// opens it for writing), deletion is not.
UniqueHandle HoldFolder(const std::wstring& path, bool follow) {
  return OpenPath(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, follow);
}

// 0 when the open `handle` is a folder of its own: ELOOP for a reparse point
// (a junction, a symbolic link), ENOTDIR for anything else.
int CheckFolder(const UniqueHandle& handle, bool allowReparsePoint) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return LastErrorAsErrno();
  }
  if (!allowReparsePoint && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return ELOOP;
  }
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ENOTDIR;
}

}  // namespace

TargetFolder::TargetFolder() : state_(std::make_unique<State>()) {}

TargetFolder::~TargetFolder() = default;

int TargetFolder::Open(std::wstring_view folder) {
  std::wstring path(folder);
  // The target folder itself is the caller's: a link to a folder counts.
  UniqueHandle handle = HoldFolder(path, true);
  if (!handle.valid()) {
    return LastErrorAsErrno();
  }
  if (const int error = CheckFolder(handle, true); error != 0) {
    return error;
  }
  state_->held.clear();
  state_->held.push_back(std::move(handle));
  state_->path = std::move(path);
  return 0;
}

int TargetFolder::Enter(const std::wstring& name) {
  std::wstring path = Join(state_->path, name);
  UniqueHandle handle = HoldFolder(path, false);
  if (!handle.valid()) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return ErrnoFromWindowsError(error);
    }
    if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return LastErrorAsErrno();
    }
    handle = HoldFolder(path, false);
    if (!handle.valid()) {
      return LastErrorAsErrno();
    }
  }
  if (const int error = CheckFolder(handle, false); error != 0) {
    return error;
  }
  // The name looked at once more, now that it is held: Wine opens through a
  // Unix symbolic link even with FILE_FLAG_OPEN_REPARSE_POINT and describes
  // the folder it leads to, while the attributes of the name tell the link.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return LastErrorAsErrno();
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return ELOOP;
  }
  state_->held.push_back(std::move(handle));
  state_->path = std::move(path);
  return 0;
}

bool TargetFolder::HoldsFolder(const std::wstring& name) const {
  const DWORD attributes = ::GetFileAttributesW(Join(state_->path, name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

SystemStatus TargetFolder::BeginFile(const std::wstring& name, FileReplacement& file,
                                     const FileReplacementOptions& options) const {
  // The folders on the way are checked and held: the path leads where the
  // walk went.
  return FileReplacement::Begin(WideToUtf8Lenient(Join(state_->path, name)), file, options);
}

bool ApplyTimeToFile(int fd, std::time_t seconds) { return SetTimes(HandleOf(fd), seconds); }

std::optional<std::wstring> MakeFullPath(std::wstring_view path) {
  if (path.empty()) {
    return std::nullopt;
  }
  const std::wstring given(path);
  std::wstring full(MAX_PATH + 1, L'\0');
  DWORD length =
      ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length >= full.size()) {
    // Longer than any path we take; the length says how long.
    full.resize(length + 1);
    length =
        ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (length == 0 || length >= full.size()) {
    return std::nullopt;
  }
  full.resize(length);
  if (full.size() > kMaxPathLength) {
    return std::nullopt;
  }
  return full;
}

}  // namespace portavo::zip_internal
