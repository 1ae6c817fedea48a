// A file system for tests that runs on the machine's and can cut the power:
// it keeps, below one folder (the root), what has been made durable, and at
// the Nth changing call (create, write, flush, mode, rename, link, remove,
// folder creation, removal or flush; 1 for the next one after Arm) it puts
// the real disk back into that durable state, as a machine that lost its
// power and started again would find it. The Nth call itself does not
// happen. From then on every call fails with EIO, as on a dead machine, or,
// when asked, the process ends at once with SIGKILL.
//
// What counts as durable (SQLite's crash-test file system and LevelDB's
// fault-injection environment keep the same books):
// - Everything below the root when Arm is called.
// - A file's data and size at Flush(fd) of the file. A file created through
//   this object, or written by another writer and first handed to this
//   object for a rename or a flush (an archive unpacked by the ZIP layer,
//   which does not flush its scratch copies), is empty until then.
// - A folder's entries (files created, renamed in or out, linked, removed,
//   sub-folders made or removed) at FlushFolder(folder). A folder made since
//   Arm and never flushed has no durable entries; one whose entry in its
//   parent is not durable is gone with everything in it.
// A file that another writer made durable by itself (a whole-file
// replacement flushes file and folder) and that this object meets only as
// an entry of a flushed folder keeps the content it has on disk. Modes and
// owners are not modelled. A rename between two folders of which only one
// was flushed may leave the file under both names after the cut, which is
// harder on the caller than a journaling file system is.
//
// Files are restored through hard links in a stash folder of the caller's,
// on the same file system as the root and outside it. POSIX only. Thread-safe: one lock
// over every call, so that a cut sees no change of this object's half-way.
// Writes that bypass this object are not seen.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/processes/process_table.h"
#include "platform/system/file_system.h"
#include "testing/kill_process.h"

namespace portavo::testing {

class CrashFileSystem final : public FileSystem {
 public:
  // Starts the books below `root`, with the hard links kept in the empty
  // folder `stash` (made when missing). The `step`th changing call from now
  // on cuts the power; 0 never does. With `endProcess`, the process is
  // killed right after the cut (`onCut`, when set, runs just before).
  void Arm(const std::string& root, const std::string& stash, int step, bool endProcess = false,
           std::function<void()> onCut = {}) {
    std::lock_guard lock(mutex_);
    root_ = Normal(root);
    stash_ = Normal(stash);
    std::filesystem::create_directories(stash_);
    armedAt_ = step;
    endProcess_ = endProcess;
    onCut_ = std::move(onCut);
    calls_ = 0;
    cut_ = false;
    log_.clear();
    cutStep_.clear();
    durable_.clear();
    nodes_.clear();
    SnapshotTree(root_);
  }
  // Stops keeping books (and, after a cut, lets calls through again); the
  // stash is emptied.
  void Disarm() {
    std::lock_guard lock(mutex_);
    armedAt_ = -1;
    cut_ = false;
    ClearStash();
  }
  bool cut() const { return cut_; }
  const std::string& cutStep() const { return cutStep_; }
  int calls() const { return calls_; }
  const std::vector<std::string>& log() const { return log_; }

  int Stat(const std::string& path, FileStatus& status) const override {
    std::lock_guard lock(mutex_);
    return cut_ ? EIO : SystemFileSystem().Stat(path, status);
  }
  int StatTarget(const std::string& path, FileStatus& status) const override {
    std::lock_guard lock(mutex_);
    return cut_ ? EIO : SystemFileSystem().StatTarget(path, status);
  }
  int OpenRead(const std::string& path, UniqueFd& fd) override {
    std::lock_guard lock(mutex_);
    return cut_ ? EIO : SystemFileSystem().OpenRead(path, fd);
  }
  int Read(int fd, void* data, std::size_t size, std::size_t& got) override {
    std::lock_guard lock(mutex_);
    got = 0;
    return cut_ ? EIO : SystemFileSystem().Read(fd, data, size, got);
  }
  int ListNames(const std::string& folder, std::vector<std::string>& names) const override {
    std::lock_guard lock(mutex_);
    return cut_ ? EIO : SystemFileSystem().ListNames(folder, names);
  }
  FileStatus NewFileDefaults() const override { return SystemFileSystem().NewFileDefaults(); }
  int FreeSpace(const std::string& path, std::uint64_t& bytes) const override {
    std::lock_guard lock(mutex_);
    return cut_ ? EIO : SystemFileSystem().FreeSpace(path, bytes);
  }

  int Create(const std::string& path, std::uint32_t mode, UniqueFd& fd) override {
    std::lock_guard lock(mutex_);
    if (const int error = Step("create " + path)) {
      return error;
    }
    const int error = SystemFileSystem().Create(path, mode, fd);
    if (error == 0 && Inside(path)) {
      Track(path, /*unflushed=*/true);
    }
    return error;
  }
  int Write(int fd, const void* data, std::size_t size) override {
    std::lock_guard lock(mutex_);
    if (const int error = Step("write")) {
      return error;
    }
    return SystemFileSystem().Write(fd, data, size);
  }
  int Flush(int fd) override {
    std::lock_guard lock(mutex_);
    if (const int error = Step("flush")) {
      return error;
    }
    const int error = SystemFileSystem().Flush(fd);
    struct stat info {};
    if (error != 0 || armedAt_ < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      return error;
    }
    if (!nodes_.contains(info.st_ino)) {
      // A file opened for reading only, met here for the first time.
      char path[4096];
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t length = ::readlink(link.c_str(), path, sizeof path - 1);
      if (length > 0 && Inside(std::string(path, static_cast<std::size_t>(length)))) {
        Track(std::string(path, static_cast<std::size_t>(length)), /*unflushed=*/true);
      }
    }
    if (const auto node = nodes_.find(info.st_ino); node != nodes_.end()) {
      node->second.content = ReadWhole(node->second.stash);
    }
    return error;
  }
  int SetModeAndOwner(int fd, std::uint32_t mode, std::uint32_t owner,
                      std::uint32_t group) override {
    std::lock_guard lock(mutex_);
    if (const int error = Step("mode")) {
      return error;
    }
    return SystemFileSystem().SetModeAndOwner(fd, mode, owner, group);
  }
  int Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lock(mutex_);
    if (const int error = Step("rename " + from + " " + to)) {
      return error;
    }
    if (Inside(from) || Inside(to)) {
      Track(from, /*unflushed=*/true);
      Track(to, /*unflushed=*/false);
    }
    return SystemFileSystem().Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override {
    std::lock_guard lock(mutex_);
    if (const int error = Step("link " + from + " " + to)) {
      return error;
    }
    if (Inside(from) || Inside(to)) {
      Track(from, /*unflushed=*/true);
    }
    return SystemFileSystem().Link(from, to);
  }
  int Remove(const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (const int error = Step("remove " + path)) {
      return error;
    }
    if (Inside(path)) {
      Track(path, /*unflushed=*/false);
    }
    return SystemFileSystem().Remove(path);
  }
  int MakeFolder(const std::string& path, std::uint32_t mode) override {
    std::lock_guard lock(mutex_);
    if (const int error = Step("mkdir " + path)) {
      return error;
    }
    return SystemFileSystem().MakeFolder(path, mode);
  }
  int RemoveFolder(const std::string& path) override {
    std::lock_guard lock(mutex_);
    if (const int error = Step("rmdir " + path)) {
      return error;
    }
    return SystemFileSystem().RemoveFolder(path);
  }
  int FlushFolder(const std::string& folder) override {
    std::lock_guard lock(mutex_);
    if (const int error = Step("flush folder " + folder)) {
      return error;
    }
    const int error = SystemFileSystem().FlushFolder(folder);
    if (error == 0 && Inside(folder)) {
      durable_[Normal(folder)] = Entries(Normal(folder));
    }
    return error;
  }

 private:
  // One name in a folder: a sub-folder, or anything else by its inode.
  struct Entry {
    bool folder = false;
    std::uint64_t inode = 0;
  };
  using EntryMap = std::map<std::string, Entry>;
  // A file met since Arm, held by its hard link in the stash. Its durable
  // content when it is known (nothing: what is on disk).
  struct Node {
    std::string stash;
    std::optional<std::string> content;
  };

  static std::string Normal(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') {
      normal.pop_back();
    }
    return normal;
  }

  bool Inside(const std::string& path) const {
    if (armedAt_ < 0 || root_.empty()) {
      return false;
    }
    const std::string normal = Normal(path);
    return normal == root_ || normal.starts_with(root_ + "/");
  }

  static std::string ReadWhole(const std::string& path) {
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return content;
    }
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
  }

  EntryMap Entries(const std::string& folder) const {
    EntryMap entries;
    std::vector<std::string> names;
    SystemFileSystem().ListNames(folder, names);
    for (const std::string& name : names) {
      struct stat info {};
      if (::lstat((folder + "/" + name).c_str(), &info) == 0) {
        entries[name] = Entry{S_ISDIR(info.st_mode), info.st_ino};
      }
    }
    return entries;
  }

  // Holds the file at `path` (not a folder) by a hard link in the stash, the
  // first time it is met. A file that appeared since Arm and is first met
  // `unflushed` is taken as never flushed.
  void Track(const std::string& path, bool unflushed) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) ||
        nodes_.contains(info.st_ino)) {
      return;
    }
    Node node;
    node.stash = stash_ + "/" + std::to_string(info.st_ino);
    if (::link(path.c_str(), node.stash.c_str()) != 0) {
      return;
    }
    if (unflushed) {
      node.content = std::string();
    }
    nodes_.emplace(info.st_ino, std::move(node));
  }

  void SnapshotTree(const std::string& folder) {
    EntryMap entries = Entries(folder);
    for (const auto& [name, entry] : entries) {
      const std::string path = folder + "/" + name;
      if (entry.folder) {
        SnapshotTree(path);
      } else {
        Track(path, /*unflushed=*/false);
      }
    }
    durable_[folder] = std::move(entries);
  }

  // Puts `folder` back to its durable entries, and its sub-folders in turn.
  void Restore(const std::string& folder) {
    const auto known = durable_.find(folder);
    const EntryMap durable = known == durable_.end() ? EntryMap() : known->second;
    for (const auto& [name, entry] : Entries(folder)) {
      const auto want = durable.find(name);
      if (want == durable.end() || want->second.folder != entry.folder ||
          (!entry.folder && want->second.inode != entry.inode)) {
        std::error_code ignored;
        std::filesystem::remove_all(folder + "/" + name, ignored);
      }
    }
    for (const auto& [name, entry] : durable) {
      const std::string path = folder + "/" + name;
      if (entry.folder) {
        ::mkdir(path.c_str(), 0755);
        Restore(path);
      } else if (const auto node = nodes_.find(entry.inode); node != nodes_.end()) {
        ::link(node->second.stash.c_str(), path.c_str());  // EEXIST: still there
      }
    }
  }

  void Cut() {
    cut_ = true;
    Restore(root_);
    for (const auto& [inode, node] : nodes_) {
      if (node.content) {
        const int fd = ::open(node.stash.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0) {
          [[maybe_unused]] const ssize_t written =
              ::write(fd, node.content->data(), node.content->size());
          ::close(fd);
        }
      }
    }
    ClearStash();
  }

  void ClearStash() {
    for (const auto& [inode, node] : nodes_) {
      ::unlink(node.stash.c_str());
    }
    nodes_.clear();
  }

  int Step(std::string what) {
    if (cut_) {
      return EIO;
    }
    if (armedAt_ < 0) {
      return 0;
    }
    ++calls_;
    log_.push_back(std::move(what));
    if (armedAt_ == 0 || calls_ < armedAt_) {
      return 0;
    }
    cutStep_ = log_.back();
    Cut();
    if (endProcess_) {
      if (onCut_) {
        onCut_();
      }
      KillProcess(CurrentProcessId());
    }
    return EIO;
  }

  mutable std::mutex mutex_;
  std::string root_;
  std::string stash_;
  int armedAt_ = -1;
  bool endProcess_ = false;
  std::function<void()> onCut_;
  int calls_ = 0;
  bool cut_ = false;
  std::vector<std::string> log_;
  std::string cutStep_;
  std::map<std::string, EntryMap> durable_;
  std::map<std::uint64_t, Node> nodes_;
};

}  // namespace portavo::testing
