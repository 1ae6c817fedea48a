/*
 * Answers questions about running processes from the Linux /proc file system. The table holds no
 * state, so each query reads /proc afresh and describes only that moment; a process listed by one
 * call may be gone by the next. Failure therefore comes back as false or an empty optional, and
 * callers must expect it. The module name is cut from the executable path, which comes from the
 * same link reader that finds this process's own program.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/unique_fd.h"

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
    // readlink cuts a long target silently and adds no terminator, so a result that fills the
    // buffer may be incomplete. Only a shorter one is accepted; a 256-byte result is read again
    // with room for 512.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Accepts only names made wholly of digits, which picks the process directories out of /proc and
// skips entries such as "self". The bound is tested before each multiplication, so the largest
// value reached is 100000000 * 10 + 9 = 1000000009, which fits an int.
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

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

class ProcFileSystemTable final : public ProcessTable {
 public:
  bool ListProcessIds(std::vector<int>& ids) const override {
    ids.clear();
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) {
      return false;
    }
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // the two apart. After an error the partial list is dropped.
    errno = 0;
    while (const dirent* entry = ::readdir(proc.get())) {
      int pid = 0;
      if (ParsePid(entry->d_name, pid)) {
        ids.push_back(pid);
      }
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
    const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
      return false;
    }
    // The kernel hands out the whole argument area in pieces; read to the end.
    std::string content;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
      if (got > 0) {
        content.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        break;
      } else if (errno != EINTR) {
        return false;
      }
    }
    std::size_t start = 0;
    // Each argument ends with a zero byte, so "a", zero, zero, "b", zero gives "a", "" and "b":
    // empty arguments are kept. A process without an argument area, such as a kernel thread, gives
    // true with an empty list.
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
  // In "7 (a) b) S 1 ..." the last ')' is the one after b; skipping it and the blank leaves "S 1
  // ...".
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(close + 2);
  const char state = rest.front();
  // A zombie keeps its /proc entry until its parent collects it, yet counts as gone here.
  if (state == 'Z' || state == 'X' || state == 'x') {
    return std::nullopt;
  }
  // The text starts at field 3, the state, so passing 19 blanks brings field 22 to the front.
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

std::optional<std::string> RunningExecutablePath() {
  std::optional<std::string> path = ReadLink("/proc/self/exe");
  if (path && path->empty()) {
    return std::nullopt;
  }
  return path;
}

}  // namespace portavo
