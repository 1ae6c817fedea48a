// Child processes: started from a program path and an argument vector,
// waited for, their exit code read, and optionally their standard output and
// standard error taken together through one pipe.
//
// A child never inherits a descriptor or handle of ours by accident: on
// POSIX everything above standard error is closed in the child, whatever its
// close-on-exec flag; on Windows the child inherits only the handles named
// for it (its three standard streams). Only what is handed over on purpose
// reaches the child.
// No zombie is left behind: on POSIX a ChildProcess that goes away while its
// child still runs hands the child to a reaper thread that collects its
// status when it ends; on Windows closing our handle of the process is all
// it takes. Each object is used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace portavo {

// Exit code of a child that a signal ended on POSIX: 128 plus the signal
// number, as the shells report it (so SIGKILL gives 137). A child's own exit
// codes lie in 0 to 255. Windows has no signals: there an exit code is the
// process's own 32-bit code as an int, whether it returned it, was ended with
// it (TerminateProcess) or crashed (an NTSTATUS such as 0xC0000005, which is
// negative as an int).
inline constexpr int kSignalExitBase = 128;

struct ChildStartOptions {
  // Standard output and standard error of the child both go into one pipe,
  // read with ReadOutput; standard input stays ours. Otherwise the child
  // shares all three standard streams with this process.
  bool captureOutput = false;
  // The child gets a session and process group of its own, so that it lives
  // on independently of this process and of our terminal (a server started
  // here keeps running after we end). On Windows: a new process group
  // without a console of ours, out of our job where the job allows it.
  bool newSession = false;
  // The child's standard input, output and error read from and write to
  // /dev/null (NUL on Windows) instead of ours, so that a child that outlives us keeps no
  // terminal or pipe of our caller open. Ignored for captured output.
  bool nullStandardStreams = false;
  // The child ends with this process, however this process ends (a kill -9
  // included), for a child whose work must not outlive the work that
  // started it. On POSIX the system sends the child SIGKILL when the thread
  // that started it ends (the child is made with fork and asks for a
  // parent-death signal before it runs its program; a parent that was gone
  // before that ends the child at once). So start such a child from a thread
  // that lives as long as the child should, as one that waits for it does;
  // a child left to run on (Release) still ends when that thread ends. On
  // Windows the child runs in a job of ours that ends its processes when
  // our last handle of it goes, which is when this process ends; the
  // child's own children go with it there (on POSIX they do not). A child
  // cannot both outlive us and end with us: together with newSession the
  // start fails with EINVAL.
  bool endWithParent = false;
  // Variables set in the child's environment on top of ours, each
  // "NAME=value"; one that names a variable we have replaces it (names
  // compared as the system does: on Windows without regard to case).
  std::vector<std::string> environment = {};
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // A child that still runs is handed to the reaper; see the class comment.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `program` (a path; no search of PATH) with `arguments` as its
  // argument vector, the first element included. True when the child runs.
  // On Windows the vector travels as one command line, quoted so that the
  // system's split (command_line.h) gives the child exactly these arguments;
  // a first element with a double quote cannot be written (EINVAL), nor a
  // line longer than the system takes (E2BIG).
  // On false no child exists, and startError() and errno hold the reason:
  // the program is missing (ENOENT), not executable (EACCES, ENOEXEC), an
  // argument holds a zero character or the options contradict each other
  // (EINVAL), or the system refused
  // (EAGAIN, ENOMEM, EMFILE...). An object that holds a child already
  // hands it to the reaper first.
  bool Start(const std::string& program, const std::vector<std::string>& arguments,
             const ChildStartOptions& options = {});

  // True from a successful Start until Wait has collected the exit code.
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  int startError() const { return startError_; }
  // True when the last Start failed because the output pipe could not be
  // made (before any child was started).
  bool pipeFailed() const { return pipeFailed_; }

  // Appends everything the child writes to its captured output to `output`
  // until the last writer closes the pipe. False on a read error (`output`
  // keeps what was read) or when output was not captured.
  bool ReadOutput(std::string& output);

  // Blocks until the child has ended and returns its exit code (see
  // kSignalExitBase). Also closes the output pipe. Returns the code collected
  // before when called again; -1 when there never was a child or its status
  // could not be read (exited() tells that apart from a Windows child's own
  // exit code -1).
  int Wait();

  // True once Wait has collected the child's exit code.
  bool exited() const { return exited_; }

  // Gives up the child without waiting: it runs on, and its status is
  // collected by the reaper when it ends (on Windows nothing needs
  // collecting: our handle of it is closed).
  void Release();

 private:
  // Hands a running child to the reaper, clears what the last start left
  // and checks what is asked before anything is made: 0, or the errno the
  // start fails with (ENOENT without a program; EINVAL for a zero character
  // or an environment entry that is no NAME=value, or newSession with
  // endWithParent).
  int BeginStart(const std::string& program, const std::vector<std::string>& arguments,
                 const ChildStartOptions& options);
  // Records `error` as the start's failure (startError() and errno); false.
  bool StartFailed(int error);

  int pid_ = -1;
  // Our handle of the child where the system gives one (Windows); owned,
  // closed by Wait and Release. Unused on POSIX.
  void* process_ = nullptr;
  int exitCode_ = -1;
  bool exited_ = false;
  int startError_ = 0;
  bool pipeFailed_ = false;
  UniqueFd output_;
};

}  // namespace portavo
