#include "platform/system/file_replacement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace portavo {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// "a" of "/x/a", and "/x" (or "." for a bare name, "/" for "/a").
std::pair<std::string, std::string> SplitFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

// Gives `from` in `fromFolder` the name `to` in `toFolder` while nothing has
// that name: EEXIST when something has. Where the file system cannot rename
// without replacing, a hard link does it; where it has no hard links either,
// a check before the rename (not atomic, the best such a file system allows).
int PlaceWithoutReplacing(int fromFolder, const std::string& from, int toFolder,
                          const std::string& to) {
  if (::renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return errno;
  }
  if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) == 0) {
    ::unlinkat(fromFolder, from.c_str(), 0);
    return 0;
  }
  if (errno == EEXIST) {
    return EEXIST;
  }
  struct stat existing {};
  if (::fstatat(toFolder, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return EEXIST;
  }
  return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

SystemStatus FileReplacement::Begin(const std::string& target, FileReplacement& out,
                                    const Options& options) {
  out.Discard();
  auto [folder, name] = SplitFolder(target);
  if (name.empty()) {
    return SystemStatus::Failed(EISDIR, "write '" + target + "'");
  }
  out.folder_.Reset(::open(folder.c_str(), kFolderFlags));
  if (!out.folder_.valid()) {
    return SystemStatus::FromErrno("open the folder '" + folder + "'");
  }
  out.folderPath_ = std::move(folder);
  out.name_ = std::move(name);
  if (!options.temporaryFolder.empty()) {
    out.temporaryFolder_.Reset(::open(options.temporaryFolder.c_str(), kFolderFlags));
    if (!out.temporaryFolder_.valid()) {
      return SystemStatus::FromErrno("open the folder '" + options.temporaryFolder + "'");
    }
    out.temporaryFolderPath_ = options.temporaryFolder;
  } else {
    out.temporaryFolderPath_ = out.folderPath_;
  }
  return out.Start(options);
}

SystemStatus FileReplacement::BeginIn(int folder, std::string name, FileReplacement& out,
                                      const Options& options) {
  out.Discard();
  out.folder_.Reset(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!out.folder_.valid()) {
    return SystemStatus::FromErrno("open the folder of '" + name + "'");
  }
  out.folderPath_.clear();
  out.temporaryFolderPath_.clear();
  out.name_ = std::move(name);
  return out.Start(options);
}

int FileReplacement::CreateTemporaryFile(const std::string& name) {
  const int folder = temporaryFolder_.valid() ? temporaryFolder_.get() : folder_.get();
  // The mode is given, not inherited: the umask can only take bits away, and
  // O_EXCL with O_NOFOLLOW never writes through a planted link.
  file_.Reset(
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return file_.valid() ? 0 : errno;
}

int FileReplacement::ReopenTemporaryFile() {
  const int folder = temporaryFolder_.valid() ? temporaryFolder_.get() : folder_.get();
  file_.Reset(::openat(folder, temporaryName_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  return file_.valid() ? 0 : errno;
}

SystemStatus FileReplacement::Flush() {
  if (!flush_ || flushed_ || !file_.valid()) {
    return {};
  }
  if (::fsync(file_.get()) != 0) {
    return SystemStatus::FromErrno("write " + Describe(temporaryFolderPath_, temporaryName_) +
                                   " to disk");
  }
  flushed_ = true;
  return {};
}

SystemStatus FileReplacement::Commit(const Finish& finish) {
  const std::string temporary = Describe(temporaryFolderPath_, temporaryName_);
  if (temporaryName_.empty() || committed_) {
    return SystemStatus::Failed(EBADF, "place " + Describe(folderPath_, name_));
  }
  if (SystemStatus status = TakeBackFromWriter(temporary); !status.ok()) {
    return status;
  }
  if (file_.valid()) {
    if (finish.owner && finish.group) {
      struct stat info {};
      if (::fstat(file_.get(), &info) != 0) {
        return SystemStatus::FromErrno("read the owner of " + temporary);
      }
      if ((info.st_uid != *finish.owner || info.st_gid != *finish.group) &&
          ::fchown(file_.get(), *finish.owner, *finish.group) != 0) {
        return SystemStatus::FromErrno("give " + temporary + " its owner");
      }
    }
    // After the owner: a change of owner may clear the set-id bits.
    if (::fchmod(file_.get(), static_cast<mode_t>(finish.mode)) != 0) {
      return SystemStatus::FromErrno("give " + temporary + " its mode");
    }
    // Flushed before the rename: else a crash soon after could leave the
    // target's name on an empty or partial file.
    if (SystemStatus status = Flush(); !status.ok()) {
      return status;
    }
    // Closing may report a write that failed late (on some file systems,
    // a full disk).
    if (const int error = file_.Close(); error != 0) {
      return SystemStatus::Failed(error, "write " + temporary);
    }
  }
  const int from = temporaryFolder_.valid() ? temporaryFolder_.get() : folder_.get();
  const std::string target = Describe(folderPath_, name_);
  if (finish.replace) {
    if (::renameat(from, temporaryName_.c_str(), folder_.get(), name_.c_str()) != 0) {
      return SystemStatus::FromErrno("replace " + target);
    }
  } else if (const int error = PlaceWithoutReplacing(from, temporaryName_, folder_.get(), name_);
             error != 0) {
    return SystemStatus::Failed(error, "create " + target);
  }
  committed_ = true;
  temporaryName_.clear();
  if (flush_ && flushName_ && ::fsync(folder_.get()) != 0) {
    return SystemStatus::FromErrno("write the folder of " + target + " to disk");
  }
  return {};
}

void StartWriteBack(int fd) {
#ifdef __linux__
  // From the start to the end of the file: what is under way already is
  // left as it is.
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

void FileReplacement::Discard() {
  file_.Reset();
  if (!temporaryName_.empty() && !committed_) {
    const int saved = errno;
    const int folder = temporaryFolder_.valid() ? temporaryFolder_.get() : folder_.get();
    ::unlinkat(folder, temporaryName_.c_str(), 0);
    errno = saved;
  }
  temporaryName_.clear();
}

}  // namespace portavo
