// VelaServer.exe: the substitute directory server (see substitute_server.h).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

std::string Setting(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

std::uint32_t NumberSetting(std::string_view name, std::uint32_t fallback) {
  const std::string text = Setting(name);
  if (text.empty()) {
    return fallback;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || text.front() == '-' || value > 0xFFFFFFFFul) {
    return fallback;
  }
  return static_cast<std::uint32_t>(value);
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits up to `limit` (for ever without one) for a stop signal; true when one
// came, which is then taken.
bool WaitForStopSignal(const sigset_t& set, std::optional<Milliseconds> limit) {
  if (!limit) {
    int signal = 0;
    return sigwait(&set, &signal) == 0;
  }
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(limit->count() / 1000);
  wait.tv_nsec = static_cast<long>(limit->count() % 1000) * 1000000L;
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  for (;;) {
    if (sigtimedwait(&set, nullptr, &wait) >= 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;  // EAGAIN: the time is over
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    wait.tv_sec = static_cast<time_t>(left.count() / 1000000000L);
    wait.tv_nsec = static_cast<long>(left.count() % 1000000000L);
  }
}

// What a service reports; nothing when the server runs as a plain process.
class StateReport {
 public:
  StateReport()
      : reporter_(ServiceStatusReporter::ForThisProcess()),
        waitHint_(NumberSetting(kWaitHintVariable, 2000)) {}

  void Pending(std::uint32_t state, std::uint32_t checkPoint) {
    if (reporter_) {
      reporter_->Report(state, checkPoint, waitHint_);
    }
  }
  void Settled(std::uint32_t state) {
    if (reporter_) {
      reporter_->Report(state, 0, 0);
    }
  }

 private:
  std::unique_ptr<ServiceStatusReporter> reporter_;
  std::uint32_t waitHint_;
};

// Stays in the pending `state` for `delayMs`, advancing the checkpoint every
// interval. True when a stop signal came meanwhile.
bool PendingPhase(StateReport& report, std::uint32_t state, std::uint32_t delayMs,
                  const sigset_t& signals) {
  const std::uint32_t interval =
      std::max<std::uint32_t>(1, NumberSetting(kCheckpointIntervalVariable, 100));
  std::uint32_t checkPoint = 1;
  report.Pending(state, checkPoint);
  bool stopAsked = false;
  const auto deadline = std::chrono::steady_clock::now() + Milliseconds(delayMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return stopAsked;
    }
    if (WaitForStopSignal(signals, std::min(left, Milliseconds(interval)))) {
      stopAsked = true;
      continue;
    }
    report.Pending(state, ++checkPoint);
  }
}

std::string InstanceRecordPath() { return SystemRootPath() + "/" + std::string(kInstanceRecord); }

struct Instance {
  int pid = 0;
  std::uint64_t startTime = 0;
};

std::optional<Instance> ReadInstance() {
  std::ifstream file(InstanceRecordPath());
  Instance instance;
  if (!(file >> instance.pid >> instance.startTime) || instance.pid <= 0) {
    return std::nullopt;
  }
  return instance;
}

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
  const int pid = static_cast<int>(::getpid());
  const std::string text =
      std::to_string(pid) + " " + std::to_string(ReadProcessStartTime(pid).value_or(0)) + "\n";
  return ReplaceSystemFile(InstanceRecordPath(), text, *folder).ok();
}

void RemoveInstance() {
  const std::optional<Instance> instance = ReadInstance();
  if (instance && instance->pid == static_cast<int>(::getpid())) {
    std::remove(InstanceRecordPath().c_str());
  }
}

int RunServer() {
  // Stop requests are taken as they come, never by a handler, so that one
  // arriving while starting is kept for when the server runs.
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  StateReport report;
  const std::string hang = Setting(kHangVariable);
  if (hang == "start") {
    report.Pending(kServiceStartPending, 1);
    for (;;) {
      WaitForStopSignal(signals, std::nullopt);
    }
  }
  bool stopAsked =
      PendingPhase(report, kServiceStartPending, NumberSetting(kStartDelayVariable, 0), signals);

  NamedMutex mutex;
  const std::string mutexName =
      std::string(kGlobalNamespacePrefix) + WideToUtf8Lenient(kRunMutexName);
  if (const int error = mutex.Create(mutexName); error != 0) {
    report.Settled(kServiceStopped);
    if (error == EEXIST) {
      std::fprintf(stderr, "VelaServer.exe: the server runs already.\n");
      return kServerExitAlreadyRunning;
    }
    std::fprintf(stderr, "VelaServer.exe: cannot create the run mutex: %s\n", std::strerror(error));
    return kServerExitFailed;
  }
  WriteInstance();
  report.Settled(kServiceRunning);

  const bool refuse = Setting(kRefuseStopVariable) == "1";
  while (!stopAsked) {
    WaitForStopSignal(signals, std::nullopt);
    if (hang == "stop") {
      continue;
    }
    if (refuse) {
      report.Settled(kServiceRunning);
      continue;
    }
    stopAsked = true;
  }

  PendingPhase(report, kServiceStopPending, NumberSetting(kStopDelayVariable, 0), signals);
  RemoveInstance();
  mutex.Close();
  report.Settled(kServiceStopped);
  return kServerExitOk;
}

int StopRunningServer(bool quiet) {
  const auto deadline =
      std::chrono::steady_clock::now() + Milliseconds(NumberSetting(kStopTimeoutVariable, 60000));
  const std::string mutexName =
      std::string(kGlobalNamespacePrefix) + WideToUtf8Lenient(kRunMutexName);
  // A server records itself just after taking its mutex: while the mutex is
  // held without a record, the record is on its way.
  std::optional<Instance> instance = ReadInstance();
  while (!instance || !InstanceRuns(*instance)) {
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
  if (::kill(instance->pid, SIGTERM) != 0 && errno != ESRCH) {
    if (!quiet) {
      std::fprintf(stderr, "VelaServer.exe: cannot stop the server: %s\n", std::strerror(errno));
    }
    return kServerExitFailed;
  }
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

bool SameSwitch(std::string_view argument, std::string_view name) {
  return argument.size() == name.size() &&
         std::equal(argument.begin(), argument.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// "-h" is not among them: it belongs to the start command line ("-start -h",
// hidden window).
bool IsHelpSwitch(std::string_view argument) {
  return SameSwitch(argument, "--help") || argument == "/?" || argument == "-?";
}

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
    "accepted and ignored: the server has no window. A stop is SIGTERM, SIGINT or\n"
    "SIGHUP to the server, which is what -stopui and the service manager's stop\n"
    "control send. Started as a service (PORTAVO_SERVICE_NAME set) the server\n"
    "reports start pending, running, stop pending and stopped, with advancing\n"
    "checkpoints while pending.\n"
    "\n"
    "Environment (times in milliseconds; unset or not a number means the default):\n"
    "  PORTAVO_SYSROOT             the folder that stands in for the system: the run\n"
    "                              mutex (run/mutex/Global), the instance record\n"
    "                              run/VelaServer.pid and the service status record\n"
    "                              live below it. Default: $XDG_STATE_HOME/portavo,\n"
    "                              else $HOME/.local/state/portavo.\n"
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
    "                              without any answer. Either way only SIGKILL ends\n"
    "                              the server. Any other value: no hang.\n"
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
    "     signalled\n"
    "  4  usage error: neither -start nor -stopui is given (this text goes to\n"
    "     standard error)\n";

}  // namespace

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
    return RunServer();
  }
  std::fprintf(stderr, "VelaServer.exe: -start or -stopui is needed.\n\n%s", kUsage);
  return kServerExitUsage;
}
