/*
 * Implements the file system interface with POSIX calls and hands out one shared instance of it.
 * Operations that can fail return 0 or an errno value and give their results through reference
 * parameters. Files are opened into a local descriptor, checked where needed, and moved to the
 * caller only on success, so a failed open closes what it opened and leaves the caller's
 * descriptor as it was. Link-following and non-following status queries share one helper, which
 * treats an absent path as a result rather than an error.
 */
#include "platform/system/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace portavo {
namespace {

// The process's umask, read without changing it: setting it to read it
// would give a file another thread creates meanwhile the wrong mode. Linux
// shows it in /proc/self/status; 022 when it cannot be read there.
mode_t CurrentUmask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) {
    return 022;
  }
  mode_t mask = 022;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::string_view(line).starts_with("Umask:")) {
      char* end = nullptr;
      // Base 8, as the kernel prints the mask: "0022" after the label becomes 18, which is 022.
      // The tab before the digits is skipped by strtoul itself.
      const unsigned long value = std::strtoul(line + 6, &end, 8);
      // `end` still at the start means no digits were found; then, as for a value beyond the
      // permission bits, 022 stays.
      if (end != line + 6 && value <= 0777) {
        mask = static_cast<mode_t>(value);
      }
      break;
    }
  }
  std::fclose(status);
  return mask;
}

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) {
    return FileKind::kRegular;
  }
  if (S_ISDIR(mode)) {
    return FileKind::kFolder;
  }
  if (S_ISLNK(mode)) {
    return FileKind::kLink;
  }
  return FileKind::kOther;
}

// Returns 0 for a missing path too, with `status` left at its defaults, so callers must look at
// the status and not just the result. ENOTDIR counts as missing because "a/b" cannot exist while
// "a" is a plain file.
int StatWith(int (*call)(const char*, struct stat*), const std::string& path, FileStatus& status) {
  status = {};
  struct stat info {};
  if (call(path.c_str(), &info) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
  }
  status.kind = KindOf(info.st_mode);
  status.size = static_cast<std::uint64_t>(info.st_size);
  // Drops the file type, which `kind` already holds, and keeps the permission, set-id and sticky
  // bits: 0100644 becomes 0644.
  status.mode = info.st_mode & 07777;
  status.owner = info.st_uid;
  status.group = info.st_gid;
  status.device = info.st_dev;
  status.inode = info.st_ino;
  return 0;
}

class PosixFileSystem final : public FileSystem {
 public:
  int Stat(const std::string& path, FileStatus& status) const override {
    return StatWith(::lstat, path, status);
  }

  int StatTarget(const std::string& path, FileStatus& status) const override {
    return StatWith(::stat, path, status);
  }

  int OpenRead(const std::string& path, UniqueFd& fd) override {
    // O_NONBLOCK so that a FIFO without a writer cannot hold the open; the
    // flag is dropped again once the file is known to be a regular one.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
      return errno;
    }
    // Asked of the descriptor, not the path, so the answer is about the file actually opened even
    // if the name is replaced meanwhile.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
      return errno;
    }
    if (!S_ISREG(info.st_mode)) {
      return EINVAL;
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return errno;
    }
    fd = std::move(file);
    return 0;
  }

  int Create(const std::string& path, std::uint32_t mode, UniqueFd& fd) override {
    // O_EXCL makes an existing name, even a dangling link, fail with EEXIST instead of being
    // opened. The kernel still applies the umask: 0666 under 022 gives 0644.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         static_cast<mode_t>(mode)));
    if (!file.valid()) {
      return errno;
    }
    fd = std::move(file);
    return 0;
  }

  // May give fewer bytes than asked; a `got` of 0 for a nonzero `size` is the end of the file.
  // Only an interrupted call is repeated.
  int Read(int fd, void* data, std::size_t size, std::size_t& got) override {
    for (;;) {
      const ssize_t n = ::read(fd, data, size);
      if (n >= 0) {
        got = static_cast<std::size_t>(n);
        return 0;
      }
      if (errno != EINTR) {
        got = 0;
        return errno;
      }
    }
  }

  int Write(int fd, const void* data, std::size_t size) override {
    return WriteAll(fd, std::string_view(static_cast<const char*>(data), size));
  }

  int Flush(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }

  int SetModeAndOwner(int fd, std::uint32_t mode, std::uint32_t owner,
                      std::uint32_t group) override {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      return errno;
    }
    // Skipped when both ids already match, so a process without the right to change owners can
    // still set the mode of its own files.
    if ((info.st_uid != owner || info.st_gid != group) && ::fchown(fd, owner, group) != 0) {
      return errno;
    }
    // After the owner: a change of owner may clear the set-id bits.
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  }

  int Rename(const std::string& from, const std::string& to) override {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int Link(const std::string& from, const std::string& to) override {
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  int Remove(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  }

  int RemoveFolder(const std::string& path) override {
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  }

  int MakeFolder(const std::string& path, std::uint32_t mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
      return 0;
    }
    // Saved first, because the stat below may overwrite errno. A folder already there, or a link
    // to one, is success and keeps its own mode; a file of that name gives EEXIST.
    const int error = errno;
    struct stat info {};
    return error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : error;
  }

  // Syncs the folder's entries, which syncing a file alone need not make durable after a create or
  // rename.
  int FlushFolder(const std::string& folder) override {
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
      return errno;
    }
    return ::fsync(dir.get()) == 0 ? 0 : errno;
  }

  int ListNames(const std::string& folder, std::vector<std::string>& names) const override {
    names.clear();
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
      return errno;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") {
        names.emplace_back(name);
      }
      // readdir returns null both at the end and on failure, and only errno tells them apart, so
      // whatever the loop body left in it must be cleared before each call.
      errno = 0;
    }
    // Taken before closedir can change it. After a failure the names read so far are still
    // returned, sorted.
    const int error = errno;
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return error;
  }

  FileStatus NewFileDefaults() const override {
    const mode_t mask = CurrentUmask();
    FileStatus defaults;
    defaults.kind = FileKind::kRegular;
    // A mask of 027 gives 0640.
    defaults.mode = 0666u & ~static_cast<std::uint32_t>(mask);
    defaults.owner = ::geteuid();
    defaults.group = ::getegid();
    return defaults;
  }

  int FreeSpace(const std::string& path, std::uint64_t& bytes) const override {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
      bytes = 0;
      return errno;
    }
    // Counts the blocks open to unprivileged users, in units of f_frsize. The cast comes before
    // the multiplication so that the product is 64 bits wide even where the block count is
    // narrower.
    bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    return 0;
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  static PosixFileSystem system;
  return system;
}

// Unlike OpenRead, accepts a FIFO and opens without O_NONBLOCK, so the call waits until a FIFO has
// a writer.
int OpenUserInput(const std::string& path, UniqueFd& fd) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) {
    return errno;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return errno;
  }
  if (S_ISDIR(info.st_mode)) {
    return EISDIR;
  }
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
    return EINVAL;
  }
  fd = std::move(file);
  return 0;
}

// Besides a full disk, counts an exhausted quota and a file grown past its size limit.
bool IsNoSpaceError(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace portavo
