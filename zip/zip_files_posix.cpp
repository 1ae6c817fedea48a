// The zip layer's calls of the system on POSIX: descriptors, stdio for the
// archive written, and the extraction's walk below the target folder with
// descriptors of folders (openat with O_NOFOLLOW), so that a link anywhere
// below the target is refused, not followed.
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/system/file_replacement.h"
#include "util/path.h"
#include "util/text.h"
#include "zip/zip_files.h"
#include "zip/zip_files_backend.h"
#include "zip/zip_internal.h"

namespace portavo {
namespace {

std::string ToNative(std::wstring_view path) { return WideToUtf8Lenient(path); }

// Opens the folder `name` inside the folder `parent`, creating it (mode 0700)
// when it is missing. A link, or anything else that is not a folder, is
// refused: the extraction never leaves the target folder through a link.
UniqueFd OpenOrMakeFolder(int parent, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd folder(::openat(parent, name.c_str(), kFlags));
  if (folder.valid() || errno != ENOENT) {
    return folder;
  }
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return UniqueFd();
  }
  return UniqueFd(::openat(parent, name.c_str(), kFlags));
}

}  // namespace

}  // namespace portavo

namespace portavo::zip_internal {

std::optional<std::time_t> LastWriteTime(const std::wstring& path) {
  struct stat info {};
  if (::stat(ToNative(path).c_str(), &info) != 0) {
    return std::nullopt;
  }
  return info.st_mtim.tv_sec;
}

bool ToLocalTime(std::time_t seconds, std::tm& local) {
  std::tm converted{};
  if (::localtime_r(&seconds, &converted) == nullptr) {
    return false;
  }
  local = converted;
  return true;
}

bool ApplyTimeToPath(const std::wstring& path, std::time_t seconds) {
  timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;  // keep the access time
  times[1].tv_sec = seconds;
  return ::utimensat(AT_FDCWD, ToNative(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::size_t RootLength(std::wstring_view path) {
  return !path.empty() && path.front() == kPathSeparator ? 1 : 0;
}

PathKind KindOf(const std::wstring& path) {
  struct stat info {};
  if (::stat(ToNative(path).c_str(), &info) != 0) {
    return PathKind::kMissing;
  }
  return S_ISDIR(info.st_mode) ? PathKind::kFolder : PathKind::kOther;
}

int MakeFolder(const std::wstring& path) {
  return ::mkdir(ToNative(path).c_str(), 0700) == 0 ? 0 : errno;
}

int OpenSourceFile(const std::wstring& path, SourceFile& file) {
  // Opened without waiting: a FIFO without a writer would block the open,
  // and a device its reads. Only a regular file is read.
  UniqueFd fd(::open(ToNative(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return errno;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return errno;
  }
  // Windows cannot open a folder as a file; neither do we, or a folder would
  // become an empty entry.
  if (!S_ISREG(info.st_mode)) {
    return S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return errno;
  }
  file.fd = std::move(fd);
  file.size = static_cast<std::uint64_t>(info.st_size);
  file.attributes = kAttributeArchive | ((info.st_mode & S_IWUSR) == 0 ? kAttributeReadOnly : 0);
  return 0;
}

bool HasUnixAttributes() { return true; }

std::int64_t ReadSome(int fd, void* buffer, std::size_t size) {
  while (true) {
    const ssize_t count = ::read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}

void FillSystemFileFunctions(zlib_filefunc64_def& functions) {
  ::fill_fopen64_filefunc(&functions);
}

void StartWriteBack(void* stream) {
  portavo::StartWriteBack(::fileno(static_cast<std::FILE*>(stream)));
}

SystemFileName::SystemFileName(std::wstring_view path) : narrow_(ToNative(path)) {}

const void* SystemFileName::get() const { return narrow_.c_str(); }

void ClearSystemError() { errno = 0; }

int SystemError() { return errno; }

int OpenArchiveFile(const std::wstring& path) {
  return ::open(ToNative(path).c_str(), O_RDONLY | O_CLOEXEC);
}

std::int64_t ReadAtOffset(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return -1;
    }
    if (count == 0) {
      break;
    }
    done += static_cast<std::size_t>(count);
  }
  return static_cast<std::int64_t>(done);
}

std::optional<std::uint64_t> SizeOfFile(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

bool IsPlainSegment(std::wstring_view /*segment*/) { return true; }

std::wstring UpperCaseName(std::wstring_view name) {
  // The C library's Unicode tables, through a locale of our own: the
  // process's locale (the "C" one, as a rule) knows A-Z only. C.UTF-8 is
  // built into the C library; without it, A-Z is all that is folded.
  static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::wstring upper(name);
  for (wchar_t& c : upper) {
    if (unicode != locale_t{}) {
      c = static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(c), unicode));
    } else if (c >= L'a' && c <= L'z') {
      c = static_cast<wchar_t>(c - L'a' + L'A');
    }
  }
  return upper;
}

struct TargetFolder::State {
  UniqueFd folder;
};

TargetFolder::TargetFolder() : state_(std::make_unique<State>()) {}

TargetFolder::~TargetFolder() = default;

int TargetFolder::Open(std::wstring_view folder) {
  state_->folder.Reset(::open(ToNative(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return state_->folder.valid() ? 0 : errno;
}

int TargetFolder::Enter(const std::wstring& name) {
  UniqueFd next = OpenOrMakeFolder(state_->folder.get(), ToNative(name));
  if (!next.valid()) {
    return errno;
  }
  state_->folder = std::move(next);
  return 0;
}

bool TargetFolder::HoldsFolder(const std::wstring& name) const {
  struct stat existing {};
  return ::fstatat(state_->folder.get(), ToNative(name).c_str(), &existing, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         S_ISDIR(existing.st_mode);
}

SystemStatus TargetFolder::BeginFile(const std::wstring& name, FileReplacement& file,
                                     const FileReplacementOptions& options) const {
  return FileReplacement::BeginIn(state_->folder.get(), ToNative(name), file, options);
}

bool ApplyTimeToFile(int fd, std::time_t seconds) {
  timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;  // keep the access time
  times[1].tv_sec = seconds;
  return ::futimens(fd, times) == 0;
}

std::optional<std::wstring> MakeFullPath(std::wstring_view path) {
  if (path.empty()) {
    return std::nullopt;
  }
  std::wstring joined;
  if (path.front() != kPathSeparator) {
    std::string current(4096, '\0');
    if (::getcwd(current.data(), current.size()) == nullptr) {
      return std::nullopt;
    }
    current.resize(current.find('\0'));
    joined = Utf8ToWideLenient(current);
    joined.push_back(kPathSeparator);
  }
  joined.append(path);

  std::vector<std::wstring_view> segments;
  const std::wstring_view all = joined;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(kPathSeparator, start);
    if (end == std::wstring_view::npos) {
      end = all.size();
    }
    const std::wstring_view segment = all.substr(start, end - start);
    if (segment == L"..") {
      if (!segments.empty()) {
        segments.pop_back();
      }
    } else if (!segment.empty() && segment != L".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::wstring full;
  for (const std::wstring_view segment : segments) {
    full.push_back(kPathSeparator);
    full.append(segment);
  }
  if (full.empty()) {
    full.push_back(kPathSeparator);
  }
  // A trailing separator names a folder; keep it so that opening fails the
  // way it would for the text as given.
  if (path.back() == kPathSeparator && full.back() != kPathSeparator) {
    full.push_back(kPathSeparator);
  }
  if (full.size() > kMaxPathLength) {
    return std::nullopt;
  }
  return full;
}

}  // namespace portavo::zip_internal
