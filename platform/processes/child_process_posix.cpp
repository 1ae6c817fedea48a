#include "platform/processes/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace portavo {
namespace {

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return kSignalExitBase + WTERMSIG(status);
  }
  return kSignalExitBase;
}

// Blocks until `pid` has ended; the exit code, or -1 with errno set.
int WaitForPid(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return ExitCodeOf(status);
}

// Collects the status of a child nobody waits for any more, so that it does
// not linger as a zombie. One short-lived thread per such child: they are
// rare (a server started and left running) and the thread sleeps in waitpid.
void HandToReaper(int pid) {
  try {
    std::thread([pid] { WaitForPid(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie until this process ends,
    // which is still better than blocking the caller until the child ends.
  }
}

// The environment block of a child: ours, with `overrides` ("NAME=value")
// set over it. The pointers point into `environ` and `overrides`.
std::vector<char*> ChildEnvironment(const std::vector<std::string>& overrides) {
  std::vector<char*> block;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& extra : overrides) {
      if (extra.size() > name.size() && extra.compare(0, name.size(), name) == 0 &&
          extra[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      block.push_back(*entry);
    }
  }
  for (const std::string& extra : overrides) {
    block.push_back(const_cast<char*>(extra.c_str()));
  }
  block.push_back(nullptr);
  return block;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
    actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attrOk_) {
      ::posix_spawnattr_destroy(&attr_);
    }
    if (actionsOk_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the errno of the failing step.
  int Prepare(int outputFd, bool newSession, bool nullStreams) {
    if (!attrOk_ || !actionsOk_) {
      return ENOMEM;
    }
    // The child starts with default signal handling and nothing blocked,
    // whatever this process ignores or blocks (SIGPIPE above all).
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newSession) {
      flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
    }
    if (int error = ::posix_spawnattr_setsigdefault(&attr_, &all); error != 0) {
      return error;
    }
    if (int error = ::posix_spawnattr_setsigmask(&attr_, &none); error != 0) {
      return error;
    }
    if (int error = ::posix_spawnattr_setflags(&attr_, flags); error != 0) {
      return error;
    }
    if (outputFd < 0 && nullStreams) {
      static constexpr struct {
        int fd;
        int flags;
      } kStreams[] = {{0, O_RDONLY}, {1, O_WRONLY}, {2, O_WRONLY}};
      for (const auto& stream : kStreams) {
        if (int error = ::posix_spawn_file_actions_addopen(&actions_, stream.fd, "/dev/null",
                                                           stream.flags, 0);
            error != 0) {
          return error;
        }
      }
    }
    if (outputFd >= 0) {
      // dup2 clears close-on-exec on the copies; the pipe's own descriptor
      // goes with the closefrom below.
      if (int error = ::posix_spawn_file_actions_adddup2(&actions_, outputFd, 1); error != 0) {
        return error;
      }
      if (int error = ::posix_spawn_file_actions_adddup2(&actions_, outputFd, 2); error != 0) {
        return error;
      }
    }
    // Descriptors opened elsewhere in the process without close-on-exec
    // (libraries, other threads between open and fcntl) must not reach the
    // child either.
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attrOk_ = false;
  bool actionsOk_ = false;
};

}  // namespace

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         const ChildStartOptions& options) {
  if (const int error = BeginStart(program, arguments, options); error != 0) {
    return StartFailed(error);
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  UniqueFd readEnd;
  UniqueFd writeEnd;
  if (options.captureOutput) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      pipeFailed_ = true;
      return StartFailed(errno);
    }
    readEnd.Reset(fds[0]);
    writeEnd.Reset(fds[1]);
  }

  SpawnSetup setup;
  if (int error = setup.Prepare(writeEnd.get(), options.newSession, options.nullStandardStreams);
      error != 0) {
    return StartFailed(error);
  }
  std::vector<char*> environment;
  if (!options.environment.empty()) {
    environment = ChildEnvironment(options.environment);
  }
  pid_t pid = -1;
  // glibc reports a failing exec (missing or non-executable program) as the
  // result of posix_spawn itself, so a start failure never looks like an
  // exit code.
  const int error = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                                  environment.empty() ? environ : environment.data());
  if (error != 0) {
    return StartFailed(error);
  }
  pid_ = pid;
  // Our copy of the write end goes now, so that reading ends when the
  // child's copies are closed.
  writeEnd.Reset();
  output_ = std::move(readEnd);
  return true;
}

int ChildProcess::Wait() {
  output_.Reset();
  if (pid_ > 0) {
    exitCode_ = WaitForPid(pid_);
    exited_ = exitCode_ >= 0;
    pid_ = -1;
  }
  return exitCode_;
}

void ChildProcess::Release() {
  output_.Reset();
  if (pid_ > 0) {
    HandToReaper(std::exchange(pid_, -1));
  }
}

}  // namespace portavo
