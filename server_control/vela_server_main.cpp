// VelaServer.exe: the substitute directory server (see substitute_server.h).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "contract/server_contract.h"
#include "platform/processes/named_mutex.h"
#include "platform/processes/process_table.h"
#include "platform/services/service_manager.h"
#include "platform/system/sysroot.h"
#include "server_control/substitute_server.h"
#include "util/text.h"

namespace {

using namespace portavo;
using namespace portavo::server;
using Milliseconds = std::chrono::milliseconds;

// An unset variable and an empty one both come back as the empty string, so callers cannot tell
// them apart. The name is copied into a string because getenv needs a terminating null, which a
// string_view does not promise.
std::string Setting(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// The whole text has to be a decimal number that fits 32 bits, else the fallback counts: "1200"
// gives 1200, while "12ms", "-5" and "4294967296" give the fallback. "0" is a valid value and is
// returned as 0.
std::uint32_t NumberSetting(std::string_view name, std::uint32_t fallback) {
  const std::string text = Setting(name);
  if (text.empty()) {
    return fallback;
  }
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would reject a good number.
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  // strtoul accepts a minus sign and wraps the result, hence the test of the first character.
  // Where unsigned long has 64 bits the last comparison catches values that are too large; where
  // it has 32, errno does.
  if (errno != 0 || *end != '\0' || text.front() == '-' || value > 0xFFFFFFFFul) {
    return fallback;
  }
  return static_cast<std::uint32_t>(value);
}

// What a service reports; nothing when the server runs as a plain process.
class StateReport {
 public:
  // The wait hint is read once here, so each pending report of a run carries the same one. The
  // session is held by reference and must outlive this object.
  explicit StateReport(ServiceSession& session)
      : session_(session), waitHint_(NumberSetting(kWaitHintVariable, 2000)) {}

  void Pending(std::uint32_t state, std::uint32_t checkPoint) {
    session_.Report(state, checkPoint, waitHint_);
  }
  // For states that are not pending: no progress is expected, so checkpoint and wait hint are both
  // 0.
  void Settled(std::uint32_t state) { session_.Report(state, 0, 0); }

 private:
  ServiceSession& session_;
  std::uint32_t waitHint_;
};

// Stays in the pending `state` for `delayMs`, advancing the checkpoint every
// interval. True when a stop request came meanwhile.
bool PendingPhase(ServiceSession& session, StateReport& report, std::uint32_t state,
                  std::uint32_t delayMs) {
  // At least 1 ms: with an interval of 0 the waits below would have no length and the loop would
  // spin, reporting without pause.
  const std::uint32_t interval =
      std::max<std::uint32_t>(1, NumberSetting(kCheckpointIntervalVariable, 100));
  std::uint32_t checkPoint = 1;
  // Reported before the deadline is looked at, so even a delay of 0 shows the pending state once,
  // with checkpoint 1.
  report.Pending(state, checkPoint);
  bool stopAsked = false;
  const auto deadline = std::chrono::steady_clock::now() + Milliseconds(delayMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return stopAsked;
    }
    // The last wait is cut to the time left. With a delay of 250 and an interval of 100 the waits
    // are about 100, 100 and 50 ms, and the checkpoints reported are 1, 2, 3 and 4.
    if (session.WaitForStopRequest(std::min(left, Milliseconds(interval)))) {
      // A stop request does not shorten the phase; it is remembered for the caller, and this turn
      // passes without a new checkpoint.
      stopAsked = true;
      continue;
    }
    report.Pending(state, ++checkPoint);
  }
}

std::string InstanceRecordPath() { return SystemRootPath() + "/" + std::string(kInstanceRecord); }

// A path of ours (UTF-8) as the file streams take it, whatever the code page.
std::filesystem::path NativePath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// The start time tells the recorded process from a later one that was given the same id.
struct Instance {
  int pid = 0;
  std::uint64_t startTime = 0;
};

// Reads the two numbers that WriteInstance puts down, id first. A missing file, text that does not
// parse and an id of 0 or below all count as no record.
std::optional<Instance> ReadInstance() {
  std::ifstream file(NativePath(InstanceRecordPath()));
  Instance instance;
  if (!(file >> instance.pid >> instance.startTime) || instance.pid <= 0) {
    return std::nullopt;
  }
  return instance;
}

// False both when no start time can be read for the id and when it differs from the recorded one,
// which means that the id now belongs to another process.
bool InstanceRuns(const Instance& instance) {
  const std::optional<std::uint64_t> start = ReadProcessStartTime(instance.pid);
  return start && *start == instance.startTime;
}

// Records this process as the running instance, written whole and private
// (mode 0600, whatever the umask), as every file below the system root is.
bool WriteInstance() {
  const std::optional<std::string> folder = EnsureSystemFolder("run");
  if (!folder) {
    return false;
  }
  const int pid = CurrentProcessId();
  const std::string text =
      std::to_string(pid) + " " + std::to_string(ReadProcessStartTime(pid).value_or(0)) + "\n";
  return ReplaceSystemFile(InstanceRecordPath(), text, *folder).ok();
}

// Removes the record only if it names this process, so that another server's record stays. A
// failed removal is ignored: InstanceRuns recognises a record whose process is gone.
void RemoveInstance() {
  const std::optional<Instance> instance = ReadInstance();
  if (instance && instance->pid == CurrentProcessId()) {
    std::error_code ignored;
    std::filesystem::remove(NativePath(InstanceRecordPath()), ignored);
  }
}

int RunServer(ServiceSession& session) {
  StateReport report(session);
  const std::string hang = Setting(kHangVariable);
  if (hang == "start") {
    report.Pending(kServiceStartPending, 1);
    for (;;) {
      session.WaitForStopRequest(std::nullopt);
    }
  }
  // A stop request that comes during the start is kept: the server still takes the mutex, records
  // itself and reports running, then skips the wait loop and goes straight on to stopping.
  bool stopAsked =
      PendingPhase(session, report, kServiceStartPending, NumberSetting(kStartDelayVariable, 0));

  NamedMutex mutex;
  const std::string mutexName =
      std::string(kGlobalNamespacePrefix) + WideToUtf8Lenient(kRunMutexName);
  // The mutex decides which server may run. The loser reports stopped before it returns, so that
  // its service does not stay in start pending.
  if (const int error = mutex.Create(mutexName); error != 0) {
    report.Settled(kServiceStopped);
    if (error == EEXIST) {
      std::fprintf(stderr, "VelaServer.exe: the server runs already.\n");
      return kServerExitAlreadyRunning;
    }
    std::fprintf(stderr, "VelaServer.exe: cannot create the run mutex: %s\n", std::strerror(error));
    return kServerExitFailed;
  }
  // Written only once the mutex is held, so a second server that fails to start cannot overwrite
  // the record of the one running.
  WriteInstance();
  report.Settled(kServiceRunning);

  const bool refuse = Setting(kRefuseStopVariable) == "1";
  while (!stopAsked) {
    session.WaitForStopRequest(std::nullopt);
    if (hang == "stop") {
      continue;
    }
    if (refuse) {
      report.Settled(kServiceRunning);
      continue;
    }
    stopAsked = true;
  }

  // The result is not needed, since a further stop request changes nothing now. The mutex stays
  // held throughout this phase.
  PendingPhase(session, report, kServiceStopPending, NumberSetting(kStopDelayVariable, 0));
  // The record goes while the mutex is still held, so no successor can have written its own yet.
  // The mutex in turn is closed before stopped is reported, so whoever sees that state finds the
  // name released by this server.
  RemoveInstance();
  mutex.Close();
  report.Settled(kServiceStopped);
  return kServerExitOk;
}

// One deadline covers both waits, the one for a usable record and the one for the end of the
// process.
int StopRunningServer(bool quiet) {
  const auto deadline =
      std::chrono::steady_clock::now() + Milliseconds(NumberSetting(kStopTimeoutVariable, 60000));
  const std::string mutexName =
      std::string(kGlobalNamespacePrefix) + WideToUtf8Lenient(kRunMutexName);
  // A server records itself just after taking its mutex: while the mutex is
  // held without a record, the record is on its way.
  std::optional<Instance> instance = ReadInstance();
  while (!instance || !InstanceRuns(*instance)) {
    // Without the mutex there is nothing to wait for, so a stale record alone ends the command at
    // once with exit code 1.
    if (!NamedMutexExists(mutexName) || std::chrono::steady_clock::now() >= deadline) {
      if (!quiet) {
        std::fprintf(stderr, "VelaServer.exe: no server runs.\n");
      }
      return kServerExitAlreadyRunning;
    }
    std::this_thread::sleep_for(Milliseconds(5));
    instance = ReadInstance();
  }
  // The start time was checked just now: the id is still the server's.
  if (const int error = RequestProgramStop(instance->pid); error != 0 && error != ESRCH) {
    if (!quiet) {
      std::fprintf(stderr, "VelaServer.exe: cannot stop the server: %s\n", std::strerror(error));
    }
    return kServerExitFailed;
  }
  // Waits for the process itself, because the record and the mutex both go before it ends. The
  // copy read earlier is used, as the file disappears meanwhile. A process already gone when the
  // request was sent (ESRCH) also ends here, as a success.
  while (InstanceRuns(*instance)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (!quiet) {
        std::fprintf(stderr, "VelaServer.exe: the server did not stop in time.\n");
      }
      return kServerExitNotEnded;
    }
    std::this_thread::sleep_for(Milliseconds(20));
  }
  if (!quiet) {
    std::printf("VelaServer.exe: the server has stopped.\n");
  }
  return kServerExitOk;
}

// Compares whole switches, ignoring letter case: "-STOPUI" matches "-stopui", "-stop" does not.
// The sizes are compared first because std::equal reads as many characters of the name as the
// argument has.
bool SameSwitch(std::string_view argument, std::string_view name) {
  return argument.size() == name.size() &&
         std::equal(argument.begin(), argument.end(), name.begin(), [](char a, char b) {
           // tolower is undefined for negative values, which a plain char above 127 can have.
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// "-h" is not among them: it belongs to the start command line ("-start -h",
// hidden window).
bool IsHelpSwitch(std::string_view argument) {
  return SameSwitch(argument, "--help") || argument == "/?" || argument == "-?";
}

// Repeats the defaults and exit codes of substitute_server.h, so a change there has to be made
// here too. It is printed as data, not as a format string, so the percent signs in it stay
// literal.
constexpr const char* kUsage =
    "VelaServer.exe: the substitute Velastore directory server, for tests and demos.\n"
    "\n"
    "  VelaServer.exe -start [-h]    runs the server until it is stopped, holding\n"
    "                                the run mutex Global\\KVelastore2RunMutex\n"
    "  VelaServer.exe -stopui [-q]   stops the running server of this system root\n"
    "                                and waits until it has ended\n"
    "  VelaServer.exe --help | /? | -?\n"
    "                                shows this text and does nothing else\n"
    "\n"
    "Switches take any letter case and any order; -stopui wins over -start. -q\n"
    "keeps the stop command quiet. -h (hidden window) and every other argument are\n"
    "accepted and ignored: the server has no window. A stop request is SIGTERM,\n"
    "SIGINT or SIGHUP to the server (on Windows: Ctrl+C, Ctrl+Break or closing its\n"
    "console), -stopui, or the service manager's stop control. Started as a service\n"
    "(PORTAVO_SERVICE_NAME set; on Windows: by the service control manager) the\n"
    "server reports start pending, running, stop pending and stopped, with\n"
    "advancing checkpoints while pending.\n"
    "\n"
    "Environment (times in milliseconds; unset or not a number means the default).\n"
    "On Windows a service sees the service manager's environment, not that of the\n"
    "one who started it.\n"
    "  PORTAVO_SYSROOT             the folder that stands in for the system: the run\n"
    "                              mutex (run/mutex/Global), the instance record\n"
    "                              run/VelaServer.pid and the service status record\n"
    "                              live below it. Default: $XDG_STATE_HOME/portavo,\n"
    "                              else $HOME/.local/state/portavo. On Windows only\n"
    "                              the instance record is there (the mutex is the\n"
    "                              kernel's); default %ProgramData%\\Portavo.\n"
    "  VELASERVER_START_DELAY_MS   time in start pending before the server runs\n"
    "                              (default 0)\n"
    "  VELASERVER_STOP_DELAY_MS    time in stop pending before the server ends\n"
    "                              (default 0)\n"
    "  VELASERVER_CHECKPOINT_MS    how often the checkpoint advances while pending\n"
    "                              (default 100)\n"
    "  VELASERVER_WAIT_HINT_MS     the wait hint reported with pending states\n"
    "                              (default 2000; 0 is allowed)\n"
    "  VELASERVER_HANG             start: stays in start pending for ever, never\n"
    "                              taking the mutex; stop: ignores stop requests\n"
    "                              without any answer. Either way only SIGKILL (on\n"
    "                              Windows: ending its process) ends the server.\n"
    "                              Any other value: no hang.\n"
    "  VELASERVER_REFUSE_STOP      1: answers a stop request by reporting running\n"
    "                              again, and runs on. Any other value: stops.\n"
    "  VELASERVER_STOP_TIMEOUT_MS  how long -stopui waits for the server to end\n"
    "                              (default 60000)\n"
    "\n"
    "Exit codes:\n"
    "  0  -start: the server ran and was stopped; -stopui: the server has ended;\n"
    "     --help: this text was shown\n"
    "  1  -start: a server runs already; -stopui: no server runs\n"
    "  2  -stopui: the server did not end in time\n"
    "  3  -start: the run mutex cannot be created; -stopui: the server cannot be\n"
    "     asked to stop\n"
    "  4  usage error: neither -start nor -stopui is given (this text goes to\n"
    "     standard error)\n";

}  // namespace

// Collects all switches before acting on any, which makes their order irrelevant. The order of the
// tests below sets the precedence: help, then stop, then start.
int main(int argc, char** argv) {
  bool start = false;
  bool stop = false;
  bool quiet = false;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    start = start || SameSwitch(argument, "-start");
    stop = stop || SameSwitch(argument, "-stopui");
    quiet = quiet || SameSwitch(argument, "-q");
    help = help || IsHelpSwitch(argument);
  }
  // Asking for help never starts or stops a server, whatever else is given.
  if (help) {
    std::fputs(kUsage, stdout);
    return kServerExitOk;
  }
  if (stop) {
    return StopRunningServer(quiet);
  }
  if (start) {
    // The exit codes for a start come from RunServer, which gets its session through this call.
    return RunServiceProgram(RunServer);
  }
  std::fprintf(stderr, "VelaServer.exe: -start or -stopui is needed.\n\n%s", kUsage);
  return kServerExitUsage;
}
