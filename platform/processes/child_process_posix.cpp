#include "platform/processes/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Starts `program` with posix_spawn. 0 and `pid`, or the errno of the
// start: glibc reports a failing exec (missing or non-executable program)
// as the result of posix_spawn itself, so a start failure never looks like
// an exit code.
int Spawn(const char* program, char* const* argv, char* const* envp, int outputFd, bool newSession,
          bool nullStreams, pid_t& pid) {
  SpawnSetup setup;
  if (const int error = setup.Prepare(outputFd, newSession, nullStreams); error != 0) {
    return error;
  }
  return ::posix_spawn(&pid, program, setup.actions(), setup.attr(), argv, envp);
}

// Points `fd` of the child at `from` (close-on-exec cleared, also where
// they are the same descriptor). False on failure, with errno set.
bool MoveDescriptor(int from, int fd) {
  if (from == fd) {
    return ::fcntl(fd, F_SETFD, 0) == 0;
  }
  return ::dup2(from, fd) == fd;
}

// What the child made by ForkEndingWithUs does between fork and exec. Only
// async-signal-safe calls: the fork copied one thread of a process whose
// other threads may hold locks (malloc's among them). Never returns: the
// errno of a failing step goes to `report` and the child ends with 127.
[[noreturn]] void RunEndingWithParent(pid_t parent, int report, const char* program,
                                      char* const* argv, char* const* envp, int outputFd,
                                      bool nullStreams, int highestFd) {
  const auto fail = [report] {
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
  };
  // Default handling for every signal, as posix_spawn gives it; the
  // caller's mask still blocks them all, so no handler of the parent runs
  // here meanwhile. (The C library's own signals refuse; that is harmless.)
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    ::sigaction(signal, &byDefault, nullptr);
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    fail();
  }
  // A parent that ended before the request was made sends nothing: the
  // child was handed to another process, and ends now as it would have.
  if (::getppid() != parent) {
    ::kill(::getpid(), SIGKILL);
    ::_exit(kSignalExitBase + SIGKILL);
  }
  if (outputFd >= 0) {
    if (!MoveDescriptor(outputFd, 1) || !MoveDescriptor(outputFd, 2)) {
      fail();
    }
  } else if (nullStreams) {
    static constexpr struct {
      int fd;
      int flags;
    } kStreams[] = {{0, O_RDONLY}, {1, O_WRONLY}, {2, O_WRONLY}};
    for (const auto& stream : kStreams) {
      const int null = ::open("/dev/null", stream.flags);
      if (null < 0 || !MoveDescriptor(null, stream.fd)) {
        fail();
      }
      if (null != stream.fd) {
        ::close(null);
      }
    }
  }
  // Every other descriptor goes with the exec (the report pipe too, which
  // is how the parent learns that the program runs).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd <= highestFd; ++fd) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  fail();
  ::_exit(127);  // not reached
}

// Starts `program` in a child that is sent SIGKILL when the calling thread
// ends: posix_spawn cannot ask for a parent-death signal, so the child is
// made with fork and asks for it itself before it runs the program. 0 and
// `pid` once the program runs, or the errno of the start, an exec failure
// included (the child reports it through a close-on-exec pipe, and is
// collected here).
int ForkEndingWithUs(const char* program, char* const* argv, char* const* envp, int outputFd,
                     bool nullStreams, pid_t& pid) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return errno;
  }
  UniqueFd reportRead(ends[0]);
  UniqueFd reportWrite(ends[1]);
  // Above standard error, so that setting up the child's streams cannot
  // overwrite it.
  if (reportWrite.get() <= 2) {
    const int moved = ::fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      return errno;
    }
    reportWrite.Reset(moved);
  }
  rlimit limit{};
  const int highestFd = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)) - 1
                            : (1 << 16) - 1;
  const pid_t parent = ::getpid();
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t made = ::fork();
  if (made == 0) {
    RunEndingWithParent(parent, reportWrite.get(), program, argv, envp, outputFd, nullStreams,
                        highestFd);
  }
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (made < 0) {
    return forkError;
  }
  reportWrite.Reset();
  int error = 0;
  ssize_t got = -1;
  do {
    got = ::read(reportRead.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    WaitForPid(made);
    return error != 0 ? error : EIO;
  }
  // The end of the pipe without a report: the program runs.
  pid = made;
  return 0;
}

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

  std::vector<char*> environment;
  if (!options.environment.empty()) {
    environment = ChildEnvironment(options.environment);
  }
  char* const* envp = environment.empty() ? environ : environment.data();
  pid_t pid = -1;
  const int error = options.endWithParent
                        ? ForkEndingWithUs(program.c_str(), argv.data(), envp, writeEnd.get(),
                                           options.nullStandardStreams, pid)
                        : Spawn(program.c_str(), argv.data(), envp, writeEnd.get(),
                                options.newSession, options.nullStandardStreams, pid);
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
