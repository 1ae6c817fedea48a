#include "platform/system/file_system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>

#include "util/text.h"
#include "util/unique_handle.h"
#include "util/windows_error.h"

namespace portavo {
namespace {

// Windows has no permission bits; these stand for a file's read-only
// attribute (no write bit) and a folder.
constexpr std::uint32_t kWritableMode = 0666;
constexpr std::uint32_t kReadOnlyMode = 0444;
constexpr std::uint32_t kFolderMode = 0777;

std::wstring Wide(const std::string& path) { return Utf8ToWideLenient(path); }

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH;
}

// What `path` is, through a handle that reads only attributes, so that its
// volume and file index (the device and inode of POSIX) are known too.
int StatWith(const std::string& path, bool followLinks, FileStatus& status) {
  status = {};
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open too
  if (!followLinks) {
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  }
  UniqueHandle handle(::CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, flags, nullptr));
  if (!handle.valid()) {
    const DWORD error = ::GetLastError();
    return IsMissing(error) ? 0 : ErrnoFromWindowsError(error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return LastErrorAsErrno();
  }
  const DWORD attributes = info.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !followLinks) {
    status.kind = FileKind::kLink;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status.kind = FileKind::kFolder;
  } else if (::GetFileType(handle.get()) == FILE_TYPE_DISK) {
    status.kind = FileKind::kRegular;
  } else {
    status.kind = FileKind::kOther;
  }
  if (status.kind == FileKind::kFolder) {
    status.mode = kFolderMode;
  } else {
    status.mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? kReadOnlyMode : kWritableMode;
  }
  status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.device = info.dwVolumeSerialNumber;
  status.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 0;
}

// A C-runtime descriptor that owns `handle`, so that the readers and writers
// of descriptors work unchanged.
int Adopt(UniqueHandle& handle, int flags, UniqueFd& fd) {
  const int descriptor =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY);
  if (descriptor < 0) {
    return EMFILE;
  }
  handle.Release();
  fd.Reset(descriptor);
  return 0;
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A second handle of the file `fd` has open, with `access`.
UniqueHandle Reopen(int fd, DWORD access) {
  return UniqueHandle(::ReOpenFile(HandleOf(fd), access,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
}

// Clears the read-only attribute of `path`, which Windows (unlike POSIX,
// where the folder decides) lets stand in the way of removing the file.
bool ClearReadOnly(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
         ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
}

class WindowsFileSystem final : public FileSystem {
 public:
  int Stat(const std::string& path, FileStatus& status) const override {
    return StatWith(path, false, status);
  }

  int StatTarget(const std::string& path, FileStatus& status) const override {
    return StatWith(path, true, status);
  }

  int OpenRead(const std::string& path, UniqueFd& fd) override {
    // Shared for writing and deletion: a reader does not stand in the way of
    // a writer or of the file's removal (Windows still refuses to replace a
    // file by rename while it is open).
    UniqueHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      // A folder cannot be opened as a file at all: refused as any other
      // thing that is not a regular file.
      const DWORD error = ::GetLastError();
      const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
      if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EINVAL;
      }
      return ErrnoFromWindowsError(error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
      return LastErrorAsErrno();
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        ::GetFileType(file.get()) != FILE_TYPE_DISK) {
      return EINVAL;
    }
    return Adopt(file, _O_RDONLY, fd);
  }

  int Create(const std::string& path, std::uint32_t mode, UniqueFd& fd) override {
    const DWORD attributes =
        (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    UniqueHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    attributes, nullptr));
    if (!file.valid()) {
      return LastErrorAsErrno();
    }
    return Adopt(file, _O_WRONLY, fd);
  }

  int Read(int fd, void* data, std::size_t size, std::size_t& got) override {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(size, INT_MAX));
    const int n = ::_read(fd, data, chunk);
    if (n < 0) {
      got = 0;
      return errno;
    }
    got = static_cast<std::size_t>(n);
    return 0;
  }

  int Write(int fd, const void* data, std::size_t size) override {
    return WriteAll(fd, std::string_view(static_cast<const char*>(data), size));
  }

  // A file opened for reading (OpenRead) is flushed as POSIX flushes it,
  // through a second handle that may write: Windows flushes through
  // writing handles only.
  int Flush(int fd) override {
    if (::FlushFileBuffers(HandleOf(fd))) {
      return 0;
    }
    if (::GetLastError() != ERROR_ACCESS_DENIED) {
      return LastErrorAsErrno();
    }
    const UniqueHandle writer = Reopen(fd, GENERIC_WRITE);
    if (!writer.valid()) {
      return LastErrorAsErrno();
    }
    return ::FlushFileBuffers(writer.get()) ? 0 : LastErrorAsErrno();
  }

  // Owners and groups are POSIX notions; of the mode only the owner's write
  // bit has a Windows counterpart, the read-only attribute.
  int SetModeAndOwner(int fd, std::uint32_t mode, std::uint32_t, std::uint32_t) override {
    FILE_BASIC_INFO info{};
    const HANDLE handle = HandleOf(fd);
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof info)) {
      return LastErrorAsErrno();
    }
    DWORD attributes = info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if ((mode & 0200) == 0) {
      attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (attributes == info.FileAttributes) {
      return 0;
    }
    info.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    if (::SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info)) {
      return 0;
    }
    if (::GetLastError() != ERROR_ACCESS_DENIED) {
      return LastErrorAsErrno();
    }
    // A file opened for reading: its attributes through a handle that may
    // write them.
    const UniqueHandle writer = Reopen(fd, FILE_WRITE_ATTRIBUTES);
    return writer.valid() &&
                   ::SetFileInformationByHandle(writer.get(), FileBasicInfo, &info, sizeof info)
               ? 0
               : LastErrorAsErrno();
  }

  int Rename(const std::string& from, const std::string& to) override {
    return ::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : LastErrorAsErrno();
  }

  int Link(const std::string& from, const std::string& to) override {
    return ::CreateHardLinkW(Wide(to).c_str(), Wide(from).c_str(), nullptr) ? 0
                                                                            : LastErrorAsErrno();
  }

  int Remove(const std::string& path) override {
    const std::wstring wide = Wide(path);
    if (::DeleteFileW(wide.c_str())) {
      return 0;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED && ClearReadOnly(wide)) {
      if (::DeleteFileW(wide.c_str())) {
        return 0;
      }
      error = ::GetLastError();
    }
    return IsMissing(error) ? 0 : ErrnoFromWindowsError(error);
  }

  int RemoveFolder(const std::string& path) override {
    if (::RemoveDirectoryW(Wide(path).c_str())) {
      return 0;
    }
    const DWORD error = ::GetLastError();
    return IsMissing(error) ? 0 : ErrnoFromWindowsError(error);
  }

  int MakeFolder(const std::string& path, std::uint32_t) override {
    if (::CreateDirectoryW(Wide(path).c_str(), nullptr)) {
      return 0;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
      FileStatus status;
      return StatTarget(path, status) == 0 && status.kind == FileKind::kFolder ? 0 : EEXIST;
    }
    return ErrnoFromWindowsError(error);
  }

  // NTFS journals its folders itself: a rename made with
  // MOVEFILE_WRITE_THROUGH is durable when it returns. What is left is to
  // tell a folder that is not there.
  int FlushFolder(const std::string& folder) override {
    FileStatus status;
    const int error = StatTarget(folder.empty() ? "." : folder, status);
    if (error != 0) {
      return error;
    }
    return status.kind == FileKind::kFolder ? 0 : (status.kind == FileKind::kMissing ? ENOENT
                                                                                     : ENOTDIR);
  }

  int ListNames(const std::string& folder, std::vector<std::string>& names) const override {
    names.clear();
    std::wstring pattern = Wide(folder.empty() ? "." : folder);
    if (pattern.back() != L'\\' && pattern.back() != L'/') {
      pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW entry{};
    const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry,
                                           FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      return LastErrorAsErrno();
    }
    int error = 0;
    do {
      const std::wstring_view name = entry.cFileName;
      if (name != L"." && name != L"..") {
        names.push_back(WideToUtf8Lenient(name));
      }
    } while (::FindNextFileW(find, &entry));
    if (::GetLastError() != ERROR_NO_MORE_FILES) {
      error = LastErrorAsErrno();
    }
    ::FindClose(find);
    std::sort(names.begin(), names.end());
    return error;
  }

  FileStatus NewFileDefaults() const override {
    FileStatus defaults;
    defaults.kind = FileKind::kRegular;
    defaults.mode = kWritableMode;
    return defaults;
  }

  int FreeSpace(const std::string& path, std::uint64_t& bytes) const override {
    // The space of the folder that holds `path` when it is a file.
    std::string folder = path;
    FileStatus status;
    if (StatTarget(path, status) == 0 && status.kind != FileKind::kFolder) {
      const std::size_t cut = path.find_last_of("\\/");
      folder = cut == std::string::npos ? "." : path.substr(0, cut + 1);
    }
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(Wide(folder).c_str(), &available, nullptr, nullptr)) {
      bytes = 0;
      return LastErrorAsErrno();
    }
    bytes = available.QuadPart;
    return 0;
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  static WindowsFileSystem system;
  return system;
}

int OpenUserInput(const std::string& path, UniqueFd& fd) {
  return SystemFileSystem().OpenRead(path, fd);
}

bool IsNoSpaceError(int error) { return error == ENOSPC || error == EFBIG; }

}  // namespace portavo
