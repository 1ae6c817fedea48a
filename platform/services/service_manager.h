// The service manager: services that the machine knows by name, each a
// program that runs detached and reports its state, and the service side of
// that report.
//
// A service's configuration lives in the registry under
// HKLM\SYSTEM\CurrentControlSet\Services\NAME: "ImagePath" (the command line
// of the service program, its %NAME% references expanded before use),
// "DisplayName", "Start" (2 automatic, 3 on demand, 4 disabled) and "Type"
// (16, a service of its own process).
//
// On POSIX the manager is a stand-in of our own. A service's status record is
// the file run/services/NAME below the system root, written whole (a new file
// renamed over the old): state, checkpoint, wait hint, the process id and the
// process's start time. A record whose process has gone, or whose id now
// belongs to a process started later, reads as stopped, so a service that
// crashed never looks as if it ran. No record at all means the service never
// ran: stopped. A record that is there but cannot be read as one (empty,
// garbage, too large, unreadable) is damaged: its status is unknown, and the
// service's process, if one runs, is the process of this system root that
// runs the service's program (see Service). Starting a service runs its
// program in a session of its own, standard streams on /dev/null, with
// PORTAVO_SERVICE_NAME set to the service's name; the program reports its
// states into the record and receives the stop control as SIGTERM (see
// RunServiceProgram).
//
// On Windows the manager is the system's service control manager, which keeps
// the configuration under the same key and the status in its own memory:
// there are no status records (so none is ever damaged, and
// kServiceErrorRecordDamaged never comes), no PORTAVO_SERVICE_NAME, and no
// signal. A started service runs in the manager's session with the manager's
// environment (not its starter's), talks to the manager through its dispatcher
// (RunServiceProgram) and receives the stop control through it. A deleted
// service is gone once no handle holds it any more: a running one stays until
// its process ends.
//
// Service names are 1 to 255 bytes long in UTF-8 (on POSIX a name is also the
// name of its record file), not "." or "..", without "/", "\", control
// characters (U+0000 to U+001F, U+007F) or surrogates, and compare without
// regard to the case of A-Z, as registry names do. Results are the Windows
// error numbers below (0 success), on Windows as the service manager gives
// them; GetSystemErrorText gives their texts. Errors of the system itself (a
// program that cannot be started, a file that cannot be written) are errno
// values.
//
// Objects are used by one thread at a time; any number of objects, in any
// processes, may work on the same services at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace portavo {

// Service states, with the Windows numbers.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// Start types, with the Windows numbers.
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;

// Results, with the Windows numbers.
inline constexpr int kServiceOk = 0;
inline constexpr int kServiceErrorAccessDenied = 5;
inline constexpr int kServiceErrorInvalidName = 123;
inline constexpr int kServiceErrorCannotAcceptControl = 1061;  // pending
inline constexpr int kServiceErrorRequestTimeout = 1053;       // no answer
inline constexpr int kServiceErrorAlreadyRunning = 1056;
inline constexpr int kServiceErrorDisabled = 1058;
inline constexpr int kServiceErrorDoesNotExist = 1060;
inline constexpr int kServiceErrorNotActive = 1062;
inline constexpr int kServiceErrorDatabaseLocked = 1055;  // registry unusable
inline constexpr int kServiceErrorExists = 1073;
inline constexpr int kServiceErrorRecordDamaged = 1392;  // status record damaged

// The extended status of a service.
struct ServiceStatus {
  std::uint32_t currentState = 0;  // 1 to 7; 0 when nothing was read
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;  // milliseconds
  int processId = 0;           // 0 unless the service's process runs

  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceConfig {
  std::wstring imagePath;  // the command line, as stored
  std::wstring displayName;
  std::uint32_t startType = kServiceDemandStart;
};

// One opened service.
class Service {
 public:
  virtual ~Service() = default;

  virtual const std::wstring& name() const = 0;

  // The extended status. 0, or an error with `status` unchanged:
  // kServiceErrorRecordDamaged when the status record is damaged (POSIX).
  // Reads only, so it works where nothing can be written (a full disk).
  virtual int QueryStatus(ServiceStatus& status) = 0;

  // Sends the stop control and waits until the service has answered it (it
  // wrote a new status, or its process ended), as long as the manager's
  // control time-out. `status` is the status then, also on failure:
  // kServiceErrorNotActive when the service is stopped,
  // kServiceErrorCannotAcceptControl while it is starting or stopping,
  // kServiceErrorRequestTimeout when it did not answer in time.
  // On Windows the service's answer is the return of its control handler
  // (see RunServiceProgram); a refused control gives the manager's own
  // number (1052 when the service does not take stops).
  // With a damaged record (POSIX) the control goes to the service's process when
  // one can be told among the processes of this system root that run the
  // service's program and were not started as another service: the one the
  // record still names, else the only one started as this service, else
  // the only one. Once that process has ended, or when none runs
  // (kServiceErrorNotActive), the record is rewritten as stopped.
  // kServiceErrorRecordDamaged when several processes could be the
  // service's; nothing is signalled then.
  virtual int SendStop(ServiceStatus& status) = 0;

  // Starts the service's program; 0 once the program runs (its state is
  // start pending until it reports). kServiceErrorAlreadyRunning when its
  // process runs (with a damaged record: when a process of this system root
  // runs the service's program, not started as another service),
  // kServiceErrorDisabled for a disabled service, an errno when the program
  // cannot be started.
  virtual int Start() = 0;

  // The configuration as stored.
  virtual int QueryConfig(ServiceConfig& config) = 0;

  // Removes the service's configuration. A running service runs on until it
  // stops; the name can no longer be opened. A damaged record stays.
  virtual int Delete() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The service `name`; nullptr with `error` kServiceErrorDoesNotExist (or
  // kServiceErrorInvalidName, or the registry's trouble) when it cannot.
  virtual std::unique_ptr<Service> OpenService(std::wstring_view name, int& error) = 0;

  // Installs a service; kServiceErrorExists when the name is taken.
  virtual int CreateService(std::wstring_view name, const ServiceConfig& config) = 0;

  // The name of the service whose process `pid` is: it was started as that
  // service, and the service's status names it (or cannot be read). Nothing
  // for a process that runs as no service.
  virtual std::optional<std::wstring> ServiceOfProcess(int pid) = 0;
};

// Opens a service manager; nullptr with `error` set when it cannot be used.
// The controller of the directory server takes one of these, so that tests
// can hand it a fake.
using ServiceManagerOpener = std::function<std::unique_ptr<ServiceManager>(int& error)>;

struct ServiceManagerOptions {
  // How long SendStop waits for the service's answer, in milliseconds.
  std::uint32_t controlTimeoutMs = 30000;
};

// The service manager of this machine (the system root's registry and run
// folder); nullptr with `error` set when the registry cannot be opened. On a
// full disk it opens, and what only reads works.
std::unique_ptr<ServiceManager> OpenSystemServiceManager(int& error,
                                                         const ServiceManagerOptions& options = {});

// The opener of the machine's service manager.
ServiceManagerOpener SystemServiceManagerOpener(const ServiceManagerOptions& options = {});

// The registry key of a service's configuration, below HKEY_LOCAL_MACHINE.
std::wstring ServiceConfigKey(std::wstring_view name);

// The variable that names the service to a program started as one by the
// POSIX stand-in. Windows has none: the service's dispatcher names it.
inline constexpr std::string_view kServiceNameVariable = "PORTAVO_SERVICE_NAME";

// The service side, as a program that may run as a service sees it while its
// work runs through RunServiceProgram. Thread-safe.
class ServiceSession {
 public:
  virtual ~ServiceSession() = default;

  // True when the program runs as a service, whose reports reach the
  // service manager; false for a plain process.
  virtual bool isService() const = 0;

  // Reports the service's `state` (1 to 7), `checkPoint` and `waitHint` (ms).
  // A plain process reports nothing and gets true. False (errno set) when the
  // report cannot be made (EINVAL for a state out of range). On Windows the
  // stopped state is told to the manager when the work has returned, with
  // its result as the service's exit code, so that nothing of the program
  // runs on once the manager says stopped.
  virtual bool Report(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t waitHint) = 0;

  // Waits up to `limit` (for ever without one) for a request to stop; true
  // when one came, which is then taken. A request that comes while nobody
  // waits is kept for the next wait; several that come before a wait may
  // count as one. Requests are: on POSIX SIGTERM, SIGINT and SIGHUP (the
  // stand-in's stop control is SIGTERM); on Windows the service manager's
  // stop control, Ctrl+C, Ctrl+Break and the closing of the console, and
  // RequestProgramStop. A stop control is answered (the manager's control
  // call returns) once the work has taken a request and reported its next
  // state, or has returned.
  virtual bool WaitForStopRequest(std::optional<std::chrono::milliseconds> limit) = 0;
};

// The work of a program that may run as a service; its result is the
// program's exit code.
using ServiceBody = std::function<int(ServiceSession& session)>;

// Runs `body` as this process's service when the service manager started the
// process as one, else as a plain process, and returns its result. On POSIX
// it runs on the calling thread, a service being a process started with
// PORTAVO_SERVICE_NAME naming a valid service; SIGTERM, SIGINT and SIGHUP
// are blocked in the calling thread from here on (call it before starting
// threads, which inherit that), so that they are only ever taken as
// requests. On Windows a process started by the service manager hands the
// calling thread to the service dispatcher and `body` runs on the service's
// own thread, after the manager has been told start pending (wait hint
// 2000 ms); a plain process runs `body` on the calling thread. Called once
// per process.
int RunServiceProgram(const ServiceBody& body);

// Asks the program of process `pid`, whose work runs through
// RunServiceProgram, to stop: its next WaitForStopRequest takes the request.
// 0, or an errno: ESRCH when no such program runs (on Windows also a process
// that takes no requests), EPERM when it may not be asked.
int RequestProgramStop(int pid);

}  // namespace portavo
