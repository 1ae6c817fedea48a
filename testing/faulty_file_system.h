// A file system for tests that runs on the machine's and makes one chosen
// step fail: the Nth call that changes something (create, write, flush,
// mode, rename, link, remove, folder creation or flush) from the moment it
// is armed. It can also end the whole process there with SIGKILL, as a
// kill -9 in the middle of a transfer would. Reads never fail. It can also
// tell of less room below a chosen folder, or of another device at a chosen
// path.
#pragma once

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "platform/processes/process_table.h"
#include "platform/system/file_system.h"
#include "testing/kill_process.h"

namespace portavo::testing {

class FaultyFileSystem final : public FileSystem {
 public:
  // From now on, the `step`th changing call (1 for the next one) fails with
  // `error`, or kills the process when `kill`.
  // With `sticky`, every changing call from that step on fails.
  void Arm(int step, int error = EIO, bool kill = false, bool sticky = false) {
    armedAt_ = step;
    error_ = error;
    kill_ = kill;
    sticky_ = sticky;
    calls_ = 0;
    fired_ = false;
    failedStep_.clear();
    log_.clear();
  }
  // Stops counting; what was counted stays readable.
  void Disarm() { armedAt_ = 0; }
  // Whether the armed step was reached, and what it was ("rename A B").
  bool fired() const { return fired_; }
  const std::string& failedStep() const { return failedStep_; }
  // The changing calls counted since Arm, and what each one was.
  int calls() const { return calls_; }
  const std::vector<std::string>& log() const { return log_; }

  int Stat(const std::string& path, FileStatus& status) const override {
    return WithDevice(path, SystemFileSystem().Stat(path, status), status);
  }
  int StatTarget(const std::string& path, FileStatus& status) const override {
    return WithDevice(path, SystemFileSystem().StatTarget(path, status), status);
  }
  int OpenRead(const std::string& path, UniqueFd& fd) override {
    return SystemFileSystem().OpenRead(path, fd);
  }
  int Read(int fd, void* data, std::size_t size, std::size_t& got) override {
    return SystemFileSystem().Read(fd, data, size, got);
  }
  int ListNames(const std::string& folder, std::vector<std::string>& names) const override {
    return SystemFileSystem().ListNames(folder, names);
  }
  FileStatus NewFileDefaults() const override { return SystemFileSystem().NewFileDefaults(); }
  int FreeSpace(const std::string& path, std::uint64_t& bytes) const override {
    // The nearest folder with a room of its own: `path` itself, or the
    // closest of its folders.
    for (std::string at = Key(path); !at.empty(); at = Parent(at)) {
      if (const auto room = room_.find(at); room != room_.end()) {
        bytes = room->second;
        return 0;
      }
    }
    return SystemFileSystem().FreeSpace(path, bytes);
  }
  // From now on FreeSpace of `path`, or of any path below it that has no
  // room set of its own, answers `bytes`; Stat and StatTarget of exactly
  // `path` give the device `device` (a file system of its own when it
  // differs from its folder's). A final separator does not count.
  void SetRoom(const std::string& path, std::uint64_t bytes) { room_[Key(path)] = bytes; }
  void SetDevice(const std::string& path, std::uint64_t device) { devices_[Key(path)] = device; }

  int Create(const std::string& path, std::uint32_t mode, UniqueFd& fd) override {
    if (const int error = Step("create " + path)) {
      return error;
    }
    return SystemFileSystem().Create(path, mode, fd);
  }
  int Write(int fd, const void* data, std::size_t size) override {
    if (const int error = Step("write")) {
      return error;
    }
    return SystemFileSystem().Write(fd, data, size);
  }
  int Flush(int fd) override {
    if (const int error = Step("flush")) {
      return error;
    }
    return SystemFileSystem().Flush(fd);
  }
  int SetModeAndOwner(int fd, std::uint32_t mode, std::uint32_t owner,
                      std::uint32_t group) override {
    if (const int error = Step("mode")) {
      return error;
    }
    return SystemFileSystem().SetModeAndOwner(fd, mode, owner, group);
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (const int error = Step("rename " + from + " " + to)) {
      return error;
    }
    return SystemFileSystem().Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override {
    if (const int error = Step("link " + from + " " + to)) {
      return error;
    }
    return SystemFileSystem().Link(from, to);
  }
  int Remove(const std::string& path) override {
    if (const int error = Step("remove " + path)) {
      return error;
    }
    return SystemFileSystem().Remove(path);
  }
  int MakeFolder(const std::string& path, std::uint32_t mode) override {
    if (const int error = Step("mkdir " + path)) {
      return error;
    }
    return SystemFileSystem().MakeFolder(path, mode);
  }
  int RemoveFolder(const std::string& path) override {
    if (const int error = Step("rmdir " + path)) {
      return error;
    }
    return SystemFileSystem().RemoveFolder(path);
  }
  int FlushFolder(const std::string& folder) override {
    if (const int error = Step("flush folder " + folder)) {
      return error;
    }
    return SystemFileSystem().FlushFolder(folder);
  }

 private:
  static std::string Key(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
      path.pop_back();
    }
    return path;
  }
  // The folder of `path`, empty at the top.
  static std::string Parent(const std::string& path) {
    const std::size_t at = path.find_last_of("/\\");
    return at == std::string::npos || at == 0 ? std::string() : path.substr(0, at);
  }
  int WithDevice(const std::string& path, int error, FileStatus& status) const {
    if (const auto device = devices_.find(Key(path)); error == 0 && device != devices_.end()) {
      status.device = device->second;
    }
    return error;
  }

  int Step(std::string what) {
    if (armedAt_ <= 0) {
      return 0;
    }
    ++calls_;
    log_.push_back(std::move(what));
    if (calls_ < armedAt_ || (calls_ > armedAt_ && !sticky_)) {
      return 0;
    }
    if (fired_) {
      return error_;
    }
    fired_ = true;
    failedStep_ = log_.back();
    if (kill_) {
      KillProcess(CurrentProcessId());
    }
    return error_;
  }

  std::map<std::string, std::uint64_t> room_;
  std::map<std::string, std::uint64_t> devices_;
  int armedAt_ = 0;
  int error_ = EIO;
  bool kill_ = false;
  bool sticky_ = false;
  int calls_ = 0;
  bool fired_ = false;
  std::vector<std::string> log_;
  std::string failedStep_;
};

}  // namespace portavo::testing
