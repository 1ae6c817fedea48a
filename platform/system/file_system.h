// The file operations of a transfer: open, create, write, flush, rename,
// remove, stat and free space, each answering with 0 or the system's error
// number (an errno value) instead of leaving errno to be read.
//
// One interface so that tests can make any single step fail (a full disk at
// the third write, a rename that is refused) and see what the caller does
// then; SystemFileSystem() is the machine's. Paths are native (UTF-8 here).
// Thread-safe: no state of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace portavo {

enum class FileKind { kMissing, kRegular, kFolder, kLink, kOther };

struct FileStatus {
  FileKind kind = FileKind::kMissing;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission bits
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // What `path` is, without following a final symbolic link. A missing
  // path is 0 with kind kMissing.
  virtual int Stat(const std::string& path, FileStatus& status) const = 0;
  // As Stat, following symbolic links.
  virtual int StatTarget(const std::string& path, FileStatus& status) const = 0;

  // Opens a regular file (or a link to one) for reading. Never blocks on a
  // FIFO or device: anything but a regular file is refused with EINVAL.
  virtual int OpenRead(const std::string& path, UniqueFd& fd) = 0;
  // Creates a new file exclusively (EEXIST when the name is taken) for
  // writing, with `mode`.
  virtual int Create(const std::string& path, std::uint32_t mode, UniqueFd& fd) = 0;
  // Reads up to `size` bytes; `got` 0 at the end.
  virtual int Read(int fd, void* data, std::size_t size, std::size_t& got) = 0;
  // Writes all `size` bytes.
  virtual int Write(int fd, const void* data, std::size_t size) = 0;
  // Makes the file's data and size durable.
  virtual int Flush(int fd) = 0;
  // Gives the open file `mode` and, when they differ from the file's,
  // `owner` and `group`.
  virtual int SetModeAndOwner(int fd, std::uint32_t mode, std::uint32_t owner,
                              std::uint32_t group) = 0;
  // Renames `from` to `to`, replacing a file at `to`.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Gives the file `from` the further name `to`, never replacing anything:
  // EEXIST when `to` is taken.
  virtual int Link(const std::string& from, const std::string& to) = 0;
  // Removes a file (not a folder). A missing file is 0.
  virtual int Remove(const std::string& path) = 0;
  // Creates a folder; an existing folder is 0.
  virtual int MakeFolder(const std::string& path, std::uint32_t mode) = 0;
  // Removes an empty folder; a missing one is 0, one with entries ENOTEMPTY.
  virtual int RemoveFolder(const std::string& path) = 0;
  // Makes the entries of `folder` (renames, new and removed files) durable.
  virtual int FlushFolder(const std::string& folder) = 0;
  // The names in `folder` ("." and ".." left out), sorted.
  virtual int ListNames(const std::string& folder, std::vector<std::string>& names) const = 0;
  // Mode and owner that a new file of this process gets: 0666 less the
  // umask, the effective user and group.
  virtual FileStatus NewFileDefaults() const = 0;
  // The bytes an unprivileged writer may still use on the file system that
  // holds `path`.
  virtual int FreeSpace(const std::string& path, std::uint64_t& bytes) const = 0;
};

// The machine's file system.
FileSystem& SystemFileSystem();

// Opens for reading a file a user names as input: a regular file, or a
// pipe (a FIFO, or the `<(command)` of a shell), whose open and reads wait
// for its writer, as the user means them to. A folder or a device is
// refused (EISDIR, EINVAL). On Windows, as OpenRead. 0, or the errno.
int OpenUserInput(const std::string& path, UniqueFd& fd);

// Whether `error` means that the file system (or the writer's quota or file
// size limit) has no room for what was written.
bool IsNoSpaceError(int error);

}  // namespace portavo
