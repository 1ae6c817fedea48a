#include "util/files_backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "util/path.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace portavo {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string ToNative(std::wstring_view path) { return WideToUtf8Lenient(path); }

bool HasWildcards(std::wstring_view text) {
  return text.find_first_of(L"*?") != std::wstring_view::npos;
}

// The names in `folder` (an empty folder text means the current folder) that
// match `pattern`, sorted, without "." and "..". errno tells why on failure.
std::optional<std::vector<std::string>> MatchEntries(const std::string& folder,
                                                     const std::string& pattern) {
  DirHandle dir(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir) {
    return std::nullopt;
  }
  // Windows reads "*.*" as every name, with or without a dot.
  const bool matchAll = pattern == "*.*" || pattern == "*";
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (matchAll || ::fnmatch(pattern.c_str(), entry->d_name, 0) == 0) {
      names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct SplitPattern {
  std::string folder;   // native folder, empty for the current folder
  std::string pattern;  // last component
};

SplitPattern Split(std::wstring_view path) {
  const std::size_t slash = path.rfind(kPathSeparator);
  if (slash == std::wstring_view::npos) {
    return {std::string(), ToNative(path)};
  }
  // A pattern right below the root keeps "/" as its folder.
  const std::wstring_view folder = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
  return {ToNative(folder), ToNative(path.substr(slash + 1))};
}

}  // namespace

bool FileExists(std::wstring_view path) {
  if (path.empty()) {
    return false;
  }
  if (!HasWildcards(GetFileNamePart(path))) {
    struct stat info {};
    return ::lstat(ToNative(path).c_str(), &info) == 0;
  }
  const SplitPattern split = Split(path);
  const auto names = MatchEntries(split.folder, split.pattern);
  return names && !names->empty();
}

namespace files_backend {

std::vector<std::wstring> MatchingFileNames(std::wstring_view pattern) {
  const SplitPattern split = Split(pattern);
  std::vector<std::string> names;
  if (HasWildcards(GetFileNamePart(pattern))) {
    auto matched = MatchEntries(split.folder, split.pattern);
    if (!matched) {
      return {};
    }
    names = std::move(*matched);
  } else {
    names.push_back(split.pattern);
  }
  const std::string folder = split.folder.empty() ? std::string() : split.folder + "/";
  std::vector<std::wstring> files;
  for (const std::string& name : names) {
    struct stat info {};
    if (::stat((folder + name).c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      files.push_back(Utf8ToWideLenient(name));
    }
  }
  return files;
}

Creation CreateNew(const std::wstring& path, TempKind kind) {
  const std::string native = ToNative(path);
  if (kind == TempKind::kFile) {
    UniqueFd file(::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.valid()) {
      return Creation::kCreated;
    }
  } else if (::mkdir(native.c_str(), 0700) == 0) {
    return Creation::kCreated;
  }
  return errno == EEXIST ? Creation::kTaken : Creation::kFailed;
}

int LastError() { return errno; }

void SetNameTaken() { errno = EEXIST; }

}  // namespace files_backend

namespace {

// Deletes the contents of the open folder `dirFd` (device `device`), then
// reports whether a mount point stopped it. Works on descriptors relative to
// each folder, so a folder swapped for a link while we work is never followed.
bool DeleteContents(int dirFd, dev_t device) {
  UniqueFd listFd(::dup(dirFd));
  if (!listFd.valid()) {
    return true;
  }
  // The stream takes the descriptor over and closes it.
  DirHandle dir(::fdopendir(listFd.get()));
  if (!dir) {
    return true;
  }
  listFd.Release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  dir.reset();
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (info.st_dev != device) {
      return false;  // a mount point: never reach into another file system
    }
    if (!S_ISDIR(info.st_mode)) {
      ::unlinkat(dirFd, name.c_str(), 0);
      continue;
    }
    const UniqueFd childFd(
        ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!childFd.valid()) {
      continue;
    }
    if (!DeleteContents(childFd.get(), device)) {
      return false;
    }
    ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  }
  return true;
}

}  // namespace

bool DeleteFolderTree(std::wstring_view folder) {
  if (folder.empty()) {
    return true;
  }
  const std::string native = ToNative(folder);
  struct stat info {};
  if (::lstat(native.c_str(), &info) != 0) {
    return true;
  }
  if (!S_ISDIR(info.st_mode)) {
    // Not a folder (or a link to one): there is no tree to remove below it.
    return true;
  }
  const UniqueFd fd(::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return true;
  }
  const bool ok = DeleteContents(fd.get(), info.st_dev);
  if (ok) {
    ::rmdir(native.c_str());
  }
  return ok;
}

}  // namespace portavo
