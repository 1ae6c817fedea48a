// The process table: which processes run, which program each runs, and each
// one's command line as its argument vector.
//
// One interface so that code that looks for a process (the server
// controller) can be tested with a fake table; SystemProcessTable() reads
// /proc on POSIX and the system's process snapshot and the processes'
// parameters on Windows. Processes come and go while the table is read: every operation on
// a single process may fail because it has ended or belongs to another user,
// and callers skip such a process. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portavo {

// What ProcessTable::EndProcessesWith found and did.
struct EndedProcesses {
  // False when the table could not be read: nothing was looked at.
  bool listed = false;
  // The processes found that are gone now.
  std::vector<int> ended;
  // The processes found that could not be ended (refused, or still there
  // when the limit passed), and the errno of the first such failure.
  std::vector<int> remaining;
  int error = 0;

  // Whether no process found runs on.
  bool complete() const { return listed && remaining.empty(); }
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Replaces `ids` with the ids of the running processes of the caller's
  // system root in ascending order: a process belongs to the root its
  // environment names (PORTAVO_SYSROOT, else the default root; the default
  // root when its environment cannot be read). The system root is the
  // machine, so processes of other roots are not listed. On Windows the
  // machine (or the Wine prefix) is the root: every process is listed. False
  // (and `ids` empty) when the table cannot be read.
  virtual bool ListProcessIds(std::vector<int>& ids) const = 0;

  // The base name of the program file process `pid` runs ("VelaServer.exe"),
  // letter case as on disk. False when it cannot be read.
  virtual bool ReadModuleName(int pid, std::string& name) const = 0;

  // The full path of the program file process `pid` runs, however it was
  // started (a relative path, a link), as the system resolved it. A program
  // file replaced or removed while it runs still gives its path. False when
  // it cannot be read.
  virtual bool ReadExecutablePath(int pid, std::string& path) const = 0;

  // Replaces `arguments` with the argument vector of process `pid`, the
  // program as it was started first, whole whatever its length. On Windows
  // the process's command line split by the system's rules
  // (command_line.h), which is what its runtime hands its main function. False (and
  // `arguments` empty) when it cannot be read; a process without arguments
  // (a kernel thread, or one that is just being started and has not yet
  // reached its program) gives true and an empty vector.
  virtual bool ReadCommandLine(int pid, std::vector<std::string>& arguments) const = 0;

  // Ends, at once and without asking (kill -9; TerminateProcess), every
  // listed process whose environment sets `variable` to exactly `value`,
  // and waits until each one is gone, `limitMs` milliseconds at most in
  // all. The calling process is never one of them. The environment is the
  // one the process was started with (see ReadProcessEnvironment): this is
  // how the children a process started with a mark of its own are found
  // after that process died. A process whose environment cannot be read
  // (another user's, or on Windows one that denies us its memory) is not
  // found. A process that ended but is not yet collected by its parent
  // counts as gone.
  virtual EndedProcesses EndProcessesWith(std::string_view variable, std::string_view value,
                                          std::uint32_t limitMs) const = 0;
};

// The table of this machine.
const ProcessTable& SystemProcessTable();

// The moment process `pid` started, in clock ticks since the machine booted
// (on Windows its creation time, in 100 ns steps since 1601): with the id,
// it names one process for good, so that an id that the system
// has handed to a new process since is not taken for the old one. Nothing
// when no such process runs (one that has ended and waits to be collected
// counts as ended).
std::optional<std::uint64_t> ReadProcessStartTime(int pid);

// Reads the variables `names` from the environment process `pid` was
// started with (changes it makes to its own environment later are not
// seen on POSIX; on Windows the block it has now is read, names compared
// without regard to case). `values` gets one entry a name, in the order of `names`: the value
// of the first "NAME=value" entry, as the bytes stand (on Windows the UTF-8
// of the UTF-16 text), or nothing when the
// name is not set. False (and `values` empty) when the environment cannot
// be read: the process has ended, or belongs to another user.
bool ReadProcessEnvironment(int pid, const std::vector<std::string_view>& names,
                            std::vector<std::optional<std::string>>& values);

// The id of this process.
int CurrentProcessId();

// The full path of the program this process runs, or nothing.
std::optional<std::string> RunningExecutablePath();

}  // namespace portavo
