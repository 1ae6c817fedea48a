// ServerController: finds out how the directory server runs (as the service
// "kvela3" or as a plain "VelaServer.exe" process), stops it the matching way,
// remembers how it ran and with which command line, and starts it again the
// same way afterwards.
//
// The import calls StopServer before it replaces the server's configuration
// and RestartServer afterwards; after a false result errorText() says why
// (when the controller described the failure; some paths leave the text of an
// earlier failure, see StopServer). Every call blocks its thread: service
// waits last as long as the service reports progress, the stop command is
// waited for without limit, and a restart of the plain process waits up to
// 10000 ms for the server's run mutex while serving the thread's message
// queue. One thread at a time.
//
// The server's command line is kept as the argument vector it ran with and
// its program as the absolute path of the running image, so that a restart
// runs exactly the same program with exactly the same arguments (an argument
// holding a blank stays one argument; a server started from a relative path
// is found again), whatever the length of the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes/process_table.h"
#include "platform/services/service_manager.h"
#include "platform/system/clock.h"

namespace portavo {

// How the server ran when StopServer looked.
enum class ServerRunMode : int {
  kUndetermined = 0,    // the service state pending, or unreadable (except for a
                        // process found while the manager cannot be opened)
  kStoppedService = 1,  // service installed and stopped, no process
  kRunningService = 2,  // the service runs
  kNoService = 3,       // no service installed, no process
  kPlainProcess = 4,    // a server process runs and the service does not
};

// What the controller works with; the defaults are the machine's own. Tests
// put fakes here.
struct ServerControllerSystem {
  ServiceManagerOpener openServiceManager = SystemServiceManagerOpener();
  const ProcessTable* processTable = &SystemProcessTable();
  const Clock* clock = &SystemClock();
  // Sleeps the given number of milliseconds between service status queries.
  std::function<void(std::uint32_t)> sleep;  // empty: the thread sleeps
};

class ServerController {
 public:
  // Between two status queries while a service changes state.
  static constexpr std::uint32_t kServicePollIntervalMs = 500;
  // How long a restarted plain process may take to create its run mutex.
  static constexpr std::uint32_t kRestartTimeLimitMs = 10000;

  explicit ServerController(ServerControllerSystem system = {});

  // Finds out how the server runs and records it, without stopping it. False
  // when that cannot be told (kUndetermined), also when the server process
  // runs as a service of another name than "kvela3" (stopping it as a plain
  // process would leave that service stopped and the server restarted
  // outside it; errorText names both services).
  bool Survey();

  // Finds out how the server runs, records it, and stops it. True when the
  // server is down afterwards or did not need stopping (no process, and the
  // service stopped or not installed). False, with errorText saying why, for
  // a server process whose service is changing state (start or stop
  // pending: nothing is stopped), an installed service whose state cannot
  // be read (a damaged status record: nothing is stopped), a failed service
  // stop, or a stop command that could not be run or did not exit with 0
  // (the program and the exit code named); false for another undetermined
  // state (errorText untouched).
  bool StopServer();

  // Starts the server again the way the last StopServer found it running:
  // the service again, or the program again with its arguments (true once
  // its run mutex exists, within 10000 ms). True, doing nothing, when it did
  // not run. False without a StopServer that returned true before.
  bool RestartServer();

  // The recorded run mode, program and arguments as one text (JSON), to be
  // kept where a later process finds it (an import's journal).
  std::string RunRecord() const;
  // Takes a text from RunRecord as the recorded state, so that RestartServer
  // starts the server the way it ran then. False (nothing changed) for a
  // text that is not such a record.
  bool RestoreRunRecord(std::string_view record);
  // Whether a server process runs or the service is running now. The
  // recorded state is left as it was.
  bool IsServerRunning();

  // Fills serverExecutable and serverArguments from the first process whose
  // program file is named "VelaServer.exe" (letter case included). False when
  // none runs (both left as they were) or its command line cannot be read
  // (both emptied).
  bool FindServerProcess();

  // The state (1 to 7) of the service "kvela3"; -1 when the service manager
  // cannot be opened or the query fails (errorText then holds the system's
  // text of the query's error), -2 when the service cannot be opened.
  int QueryServiceState();

  // Stops the service and waits while it reports stop pending; true when it
  // is stopped at the end.
  bool StopServerService();
  // Starts the service and waits while it reports start pending; true when
  // it is running at the end.
  bool StartServerService();
  // Waits while the service reports stop pending (a stop asked for by a
  // process that may have died since); true when it is not pending at the
  // end, false also when its state cannot be read.
  bool WaitWhileServiceStops();

  const std::wstring& errorText() const { return errorText_; }
  ServerRunMode runMode() const { return runMode_; }
  // The absolute path of the server's program, as found.
  std::wstring serverExecutable() const;
  // The server's arguments after the program, exactly as found (UTF-8).
  const std::vector<std::string>& serverArguments() const { return serverArguments_; }
  // The arguments as one command-line text, quoted where needed, for logs.
  std::wstring serverArgumentText() const;

 private:
  // Opens the service manager into `manager` and the server's service; on
  // failure sets errorText_ ("Failed to open SCM : %d" or "Failed to open
  // service : %d") and returns nullptr.
  std::unique_ptr<Service> OpenServerService(std::unique_ptr<ServiceManager>& manager);

  // Waits while `status` is `pending`, querying every poll interval; ends
  // when the state changes, a query fails, or the checkpoint has not
  // advanced for more than the wait hint times 10 ms.
  void WaitWhilePending(Service& service, std::uint32_t pending, std::uint32_t target,
                        ServiceStatus& status);
  void Sleep(std::uint32_t ms) const;

  ServerControllerSystem system_;
  std::wstring errorText_;
  ServerRunMode runMode_ = ServerRunMode::kUndetermined;
  // The error of the last status query of an opened service; 0 otherwise.
  int statusQueryError_ = 0;
  // The service the found server process runs as, when it is not the
  // server's own; nothing otherwise.
  std::optional<std::wstring> ForeignServiceOfServer();

  int serverPid_ = 0;             // of the process FindServerProcess found
  std::string serverExecutable_;  // UTF-8 path, bytes as the system gave them
  std::vector<std::string> serverArguments_;
};

}  // namespace portavo
