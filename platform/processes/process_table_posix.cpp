#include "platform/processes/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system/sysroot.h"
#include "util/unique_fd.h"

namespace portavo {
namespace {

// readlink into a text that grows until the link fits.
std::optional<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) {
      return std::nullopt;
    }
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool ParsePid(const char* name, int& pid) {
  if (*name == '\0') {
    return false;
  }
  long value = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || value > 100000000L) {
      return false;
    }
    value = value * 10 + (*c - '0');
  }
  pid = static_cast<int>(value);
  return pid > 0;
}

// The whole of a /proc file, which the kernel hands out in pieces. False
// when it cannot be opened or read.
bool ReadProcFile(const std::string& path, std::string& content) {
  content.clear();
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return false;
  }
  return ReadToEnd(file.get(), content) == 0;
}

// The value of `name` in an environment block ("NAME=value\0..."); nothing
// when unset.
std::optional<std::string_view> EnvironmentValue(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const std::size_t end = std::min(block.find('\0'), block.size());
    const std::string_view entry = block.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
    block.remove_prefix(std::min(end + 1, block.size()));
  }
  return std::nullopt;
}

// `path` made absolute against `base` and without "." and ".." steps or
// doubled slashes; used where a folder may not exist to be compared.
std::string LexicallyAbsolute(std::string_view path, std::string_view base) {
  std::string joined =
      path.starts_with('/') ? std::string(path) : std::string(base) + "/" + std::string(path);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(std::min(slash + 1, rest.size()));
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  for (const std::string_view part : parts) {
    result += '/';
    result += part;
  }
  return result.empty() ? "/" : result;
}

// The system root of the calling process, to tell which processes share it.
// Two paths name the same root when they are the same folder, or, where the
// folder does not exist (yet), the same path.
class CallerRoot {
 public:
  CallerRoot() {
    std::string cwd = ReadLink("/proc/self/cwd").value_or("/");
    path_ = LexicallyAbsolute(SystemRootPath(), cwd);
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0) {
      device_ = info.st_dev;
      inode_ = info.st_ino;
      exists_ = true;
    }
    default_ = LexicallyAbsolute(DefaultSystemRootPath(), cwd);
  }

  // Whether process `pid` belongs to this root: the root its environment
  // names, or the default root when its environment cannot be read.
  bool Holds(int pid) const {
    std::vector<std::optional<std::string>> values;
    std::string root;
    if (!ReadProcessEnvironment(pid, {"PORTAVO_SYSROOT", "XDG_STATE_HOME", "HOME"}, values)) {
      root = default_;
    } else {
      // An unset variable counts as an empty one.
      const auto value = [&values](std::size_t i) -> std::string_view {
        return values[i] ? std::string_view(*values[i]) : std::string_view();
      };
      const std::string_view sysroot = value(0);
      std::string cwd = "/";
      if (!sysroot.empty() && !sysroot.starts_with('/')) {
        cwd = ReadLink("/proc/" + std::to_string(pid) + "/cwd").value_or("/");
      }
      root = LexicallyAbsolute(SystemRootPathFrom({sysroot, value(1), value(2)}), cwd);
    }
    if (root == path_) {
      return true;
    }
    struct stat info {};
    return exists_ && ::stat(root.c_str(), &info) == 0 && info.st_dev == device_ &&
           info.st_ino == inode_;
  }

 private:
  std::string path_;
  std::string default_;
  bool exists_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// A descriptor that names process `pid` for good (a pidfd), or -1 with
// errno set. Called through syscall: the C library's header of these
// lacks C linkage in some versions.
int OpenProcessHandle(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Sends SIGKILL to the process `handle` names; 0, or -1 with errno set.
int KillProcessHandle(int handle) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0));
}

// Whether the process `handle` (a pidfd) names has ended (a zombie counts),
// waiting until `deadline` at most.
bool EndsBy(int handle, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watch{handle, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

class ProcFileSystemTable final : public ProcessTable {
 public:
  // The system root is the machine: only processes of the caller's root
  // are listed.
  bool ListProcessIds(std::vector<int>& ids) const override {
    ids.clear();
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) {
      return false;
    }
    const CallerRoot root;
    errno = 0;
    while (const dirent* entry = ::readdir(proc.get())) {
      int pid = 0;
      if (ParsePid(entry->d_name, pid) && root.Holds(pid)) {
        ids.push_back(pid);
      }
      errno = 0;
    }
    if (errno != 0) {
      ids.clear();
      return false;
    }
    std::sort(ids.begin(), ids.end());
    return true;
  }

  bool ReadModuleName(int pid, std::string& name) const override {
    std::string target;
    if (!ReadExecutablePath(pid, target)) {
      return false;
    }
    const std::size_t slash = target.rfind('/');
    name = slash == std::string::npos ? target : target.substr(slash + 1);
    return !name.empty();
  }

  bool ReadExecutablePath(int pid, std::string& path) const override {
    std::optional<std::string> target = ReadLink("/proc/" + std::to_string(pid) + "/exe");
    if (!target || target->empty()) {
      return false;
    }
    // A program file replaced or removed while it runs still names the
    // process, as a module name does on Windows.
    constexpr std::string_view kDeleted = " (deleted)";
    if (target->ends_with(kDeleted)) {
      target->resize(target->size() - kDeleted.size());
    }
    path = std::move(*target);
    return true;
  }

  bool ReadCommandLine(int pid, std::vector<std::string>& arguments) const override {
    arguments.clear();
    std::string content;
    if (!ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline", content)) {
      return false;
    }
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t end = content.find('\0', start);
      if (end == std::string::npos) {
        end = content.size();  // a process that rewrote its arguments
      }
      arguments.emplace_back(content, start, end - start);
      start = end + 1;
    }
    return true;
  }

  // Each process is held by a pidfd from before its environment is read
  // until it is gone, so that an id the system hands to a new process
  // meanwhile is never ended in its place.
  EndedProcesses EndProcessesWith(std::string_view variable, std::string_view value,
                                  std::uint32_t limitMs) const override {
    EndedProcesses result;
    std::vector<int> ids;
    if (!ListProcessIds(ids)) {
      return result;
    }
    result.listed = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    const auto failed = [&result](int pid, int error) {
      result.remaining.push_back(pid);
      if (result.error == 0) {
        result.error = error;
      }
    };
    std::vector<std::pair<int, UniqueFd>> killed;
    const auto marked = [variable, value](int pid) {
      std::vector<std::optional<std::string>> values;
      return ReadProcessEnvironment(pid, {variable}, values) && values[0] && *values[0] == value;
    };
    for (const int pid : ids) {
      if (pid == ::getpid() || !marked(pid)) {
        continue;
      }
      UniqueFd handle(OpenProcessHandle(pid));
      if (!handle.valid()) {
        if (errno != ESRCH) {
          failed(pid, errno);
        }
        continue;
      }
      // Read again while the process is held: still running after that
      // read, it is the one whose environment was read.
      if (!marked(pid) || EndsBy(handle.get(), std::chrono::steady_clock::now())) {
        continue;
      }
      if (KillProcessHandle(handle.get()) != 0) {
        failed(pid, errno);
        continue;
      }
      killed.emplace_back(pid, std::move(handle));
    }
    for (const auto& [pid, handle] : killed) {
      if (EndsBy(handle.get(), deadline)) {
        result.ended.push_back(pid);
      } else {
        failed(pid, ETIMEDOUT);
      }
    }
    return result;
  }
};

}  // namespace

const ProcessTable& SystemProcessTable() {
  static const ProcFileSystemTable table;
  return table;
}

std::optional<std::uint64_t> ReadProcessStartTime(int pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    return std::nullopt;
  }
  char buffer[1024];
  ssize_t got = -1;
  do {
    got = ::read(file.get(), buffer, sizeof buffer - 1);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    return std::nullopt;
  }
  // "PID (NAME) STATE ..." where NAME may hold blanks and parentheses: the
  // fields that matter follow the last ')'. The start time is field 22.
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(close + 2);
  const char state = rest.front();
  if (state == 'Z' || state == 'X' || state == 'x') {
    return std::nullopt;
  }
  for (int field = 3; field < 22; ++field) {
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(blank + 1);
  }
  std::uint64_t start = 0;
  bool any = false;
  for (const char c : rest) {
    if (c < '0' || c > '9') {
      break;
    }
    start = start * 10 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  if (!any) {
    return std::nullopt;
  }
  return start;
}

bool ReadProcessEnvironment(int pid, const std::vector<std::string_view>& names,
                            std::vector<std::optional<std::string>>& values) {
  values.clear();
  std::string environment;
  if (pid <= 0 || !ReadProcFile("/proc/" + std::to_string(pid) + "/environ", environment)) {
    return false;
  }
  for (const std::string_view name : names) {
    const std::optional<std::string_view> value = EnvironmentValue(environment, name);
    values.push_back(value ? std::optional<std::string>(*value) : std::nullopt);
  }
  return true;
}

int CurrentProcessId() { return static_cast<int>(::getpid()); }

std::optional<std::string> RunningExecutablePath() {
  std::optional<std::string> path = ReadLink("/proc/self/exe");
  if (path && path->empty()) {
    return std::nullopt;
  }
  return path;
}

}  // namespace portavo
