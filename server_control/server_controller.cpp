/*
 * Decides from the process table and the service manager how the server runs, then stops and
 * restarts it by the matching route. Survey merges the answers of FindServerProcess and
 * QueryServiceState into runMode_. StopServer surveys by itself, while RestartServer trusts what
 * is recorded in runMode_, serverExecutable_ and serverArguments_: a Survey between the two would
 * see the stopped server and turn the restart into a no-op. RunRecord and RestoreRunRecord carry
 * those three fields across processes. The service paths share OpenServerService and the polling
 * loop WaitWhilePending. errorText_ is overwritten but never cleared here, so read it only after a
 * failure.
 */
#include "server_control/server_controller.h"

#include <chrono>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "contract/server_contract.h"
#include "platform/processes/command_line.h"
#include "platform/processes/process_helpers.h"
#include "platform/registry/registry.h"
#include "util/format.h"
#include "util/system_error.h"
#include "util/text.h"

namespace portavo {
namespace {

std::string Narrow(std::wstring_view text) { return WideToUtf8Lenient(text); }

}  // namespace

// system_ holds the process table and the clock as plain pointers, so both must outlive the
// controller.
ServerController::ServerController(ServerControllerSystem system) : system_(std::move(system)) {}

// Wide copy for messages and callers; processes are started from the UTF-8 member itself.
std::wstring ServerController::serverExecutable() const {
  return Utf8ToWideLenient(serverExecutable_);
}

std::wstring ServerController::serverArgumentText() const {
  return Utf8ToWideLenient(JoinArguments(serverArguments_));
}

void ServerController::Sleep(std::uint32_t ms) const {
  if (system_.sleep) {
    system_.sleep(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// The order of the branches matters: the cases in which a found process may belong to a service
// are ruled out before it may count as a plain process.
bool ServerController::Survey() {
  const bool found = FindServerProcess();
  // Also sets or resets statusQueryError_, which the branches below read, so it must run before
  // them.
  const int state = QueryServiceState();
  // Pending alone does not stop the survey here. Without a found process it falls through to the
  // last branch, which is undetermined too but leaves errorText_ as it was.
  const bool pending = state == static_cast<int>(kServiceStartPending) ||
                       state == static_cast<int>(kServiceStopPending) ||
                       state == static_cast<int>(kServiceContinuePending) ||
                       state == static_cast<int>(kServicePausePending);
  if (found && pending) {
    // The process is the service's own, on its way up or down: stopping it
    // as a plain process and starting it again as one would break the
    // service.
    runMode_ = ServerRunMode::kUndetermined;
    errorText_ = FormatWide(
        L"The service '%s' is changing state (state %d); nothing was "
        L"stopped. Try again once it has started or stopped.",
        server::kServiceName, state);
  } else if (statusQueryError_ != 0) {
    // The service is installed and its state cannot be read (its status
    // record damaged, say): a process found may be the service's own, and
    // stopping and restarting it as a plain process would break the
    // service.
    runMode_ = ServerRunMode::kUndetermined;
    errorText_ = FormatWide(L"The state of the service '%s' cannot be read (error %d: %s); %s",
                            server::kServiceName, statusQueryError_,
                            GetSystemErrorText(statusQueryError_, false),
                            found ? L"the server process that runs may be the service's own, so "
                                    L"nothing was stopped."
                                  : L"nothing was stopped.");
  } else if (state == static_cast<int>(kServiceRunning)) {
    // Also when its process was found: that is the service's own.
    runMode_ = ServerRunMode::kRunningService;
  } else if (const std::optional<std::wstring> other =
                 found ? ForeignServiceOfServer() : std::nullopt) {
    // ForeignServiceOfServer looks up serverPid_, which is fresh only because FindServerProcess
    // has just succeeded; hence the test of found before the call.
    runMode_ = ServerRunMode::kUndetermined;
    errorText_ = FormatWide(
        L"The server runs as the service '%s', but Portavo stops and starts the server's service "
        L"'%s'; nothing was stopped. Install the server as the service '%s', or stop the "
        L"service '%s' and run the server as a plain process.",
        *other, server::kServiceName, server::kServiceName, *other);
  } else if (found) {
    // Reached as well when the service manager cannot be opened: the state is then -1 but
    // statusQueryError_ stays 0, so the process found decides.
    runMode_ = ServerRunMode::kPlainProcess;
  } else if (state == static_cast<int>(kServiceStopped)) {
    runMode_ = ServerRunMode::kStoppedService;
  } else if (state == -2) {
    runMode_ = ServerRunMode::kNoService;
  } else {
    runMode_ = ServerRunMode::kUndetermined;
  }
  return runMode_ != ServerRunMode::kUndetermined;
}

bool ServerController::StopServer() {
  // The result can be ignored because runMode_ holds the same verdict, and kUndetermined is
  // handled in the switch.
  Survey();
  switch (runMode_) {
    case ServerRunMode::kUndetermined:
      return false;
    case ServerRunMode::kRunningService:
      return StopServerService();
    case ServerRunMode::kPlainProcess: {
      // The stop command's exit code is its verdict; a start failure (-1)
      // or any other code means the server may still run.
      SystemStatus notStarted;
      // Runs the very image that was found, with the stop arguments, so the server's own program
      // does the stopping. notStarted receives the system's reason when the command cannot be
      // started.
      const int code =
          RunProcessAndWait(serverExecutable_, Narrow(server::kStopArguments), &notStarted);
      if (code == 0) {
        return true;
      }
      if (code == kChildNotStarted) {
        errorText_ = FormatWide(L"Unable to stop the server: '%s %s' could not be run: %s",
                                serverExecutable(), server::kStopArguments,
                                GetSystemErrorText(notStarted.code, true));
      } else {
        errorText_ = FormatWide(L"Unable to stop the server: '%s %s' ended with exit code %d",
                                serverExecutable(), server::kStopArguments, code);
      }
      return false;
    }
    case ServerRunMode::kStoppedService:
    case ServerRunMode::kNoService:
      return true;
  }
  return false;
}

std::string ServerController::RunRecord() const {
  nlohmann::json record{{"mode", static_cast<int>(runMode_)},
                        {"program", serverExecutable_},
                        {"arguments", serverArguments_}};
  // The path and the arguments are raw system bytes and need not be valid UTF-8. The replace
  // handler substitutes such bytes, where the default handler would throw.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ServerController::RestoreRunRecord(std::string_view record) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next test.
  const nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false);
  if (!parsed.is_object()) {
    return false;
  }
  const auto mode = parsed.find("mode");
  const auto program = parsed.find("program");
  const auto arguments = parsed.find("arguments");
  if (mode == parsed.end() || !mode->is_number_integer() || program == parsed.end() ||
      !program->is_string() || arguments == parsed.end() || !arguments->is_array()) {
    return false;
  }
  const int value = mode->get<int>();
  // Accepts 0 to 4, the whole enum; a 5 is refused before the cast below could produce a mode that
  // no switch handles. A record with 0 is valid, but RestartServer then returns false.
  if (value < static_cast<int>(ServerRunMode::kUndetermined) ||
      value > static_cast<int>(ServerRunMode::kPlainProcess)) {
    return false;
  }
  std::vector<std::string> list;
  for (const nlohmann::json& argument : *arguments) {
    if (!argument.is_string()) {
      return false;
    }
    list.push_back(argument.get<std::string>());
  }
  // Members are assigned only once every field has passed, so a refused record leaves the earlier
  // state whole.
  runMode_ = static_cast<ServerRunMode>(value);
  serverExecutable_ = program->get<std::string>();
  serverArguments_ = std::move(list);
  return true;
}

bool ServerController::IsServerRunning() {
  // FindServerProcess overwrites or empties both fields, so they are saved here and put back
  // below; otherwise a check between stop and restart could change what RestartServer starts.
  std::vector<std::string> arguments = serverArguments_;
  std::string executable = serverExecutable_;
  const bool found = FindServerProcess();
  serverExecutable_ = std::move(executable);
  serverArguments_ = std::move(arguments);
  // The service is asked only when no process was found. A service still starting or stopping,
  // with no process found, counts as not running.
  return found || QueryServiceState() == static_cast<int>(kServiceRunning);
}

bool ServerController::RestartServer() {
  switch (runMode_) {
    case ServerRunMode::kUndetermined:
      return false;
    case ServerRunMode::kRunningService:
      return StartServerService();
    case ServerRunMode::kPlainProcess: {
      // Quoted where needed, the text splits back into exactly the
      // arguments the server ran with.
      const std::string arguments = JoinArguments(serverArguments_);
      // Only the appearance of the run mutex counts as success; every other outcome of the wait, a
      // timeout included, gives false.
      return RunProcessWaitForMutex(serverExecutable_, arguments, Narrow(server::kRunMutexName),
                                    kRestartTimeLimitMs, *system_.clock) == kMutexAppeared;
    }
    case ServerRunMode::kStoppedService:
    case ServerRunMode::kNoService:
      return true;
  }
  return false;
}

bool ServerController::FindServerProcess() {
  const ProcessTable& table = *system_.processTable;
  std::vector<int> ids;
  if (!table.ListProcessIds(ids)) {
    return false;
  }
  const std::string wanted = Narrow(server::kExecutableName);
  for (const int pid : ids) {
    std::string name;
    // The name must match exactly, letter case included: "velaserver.exe" is passed over.
    // Processes whose name cannot be read are skipped as well.
    if (pid == 0 || !table.ReadModuleName(pid, name) || name != wanted) {
      continue;
    }
    // The first match decides; later ones are not looked at.
    std::vector<std::string> argv;
    if (!ReadProcessCommandLine(pid, argv, table) || argv.empty()) {
      // Emptied so that the command line of an earlier find is not mistaken for this process's.
      serverExecutable_.clear();
      serverArguments_.clear();
      return false;
    }
    // The image's absolute path, not argv[0]: a server started from a
    // relative path, or through a link, must be found again from our folder.
    std::string image;
    serverPid_ = pid;
    // Falls back to argv[0] when the image path cannot be read.
    serverExecutable_ = table.ReadExecutablePath(pid, image) ? std::move(image) : argv.front();
    // argv is known not to be empty here, so begin() + 1 is valid. For "./VelaServer.exe -start
    // -h" the list becomes "-start", "-h".
    serverArguments_.assign(argv.begin() + 1, argv.end());
    return true;
  }
  return false;
}

// Nothing is returned in three cases: the manager cannot be opened, the process belongs to no
// service, or it belongs to the server's own one. Survey then goes on as for a plain process.
std::optional<std::wstring> ServerController::ForeignServiceOfServer() {
  int error = 0;
  const std::unique_ptr<ServiceManager> manager = system_.openServiceManager(error);
  if (!manager) {
    return std::nullopt;
  }
  std::optional<std::wstring> name = manager->ServiceOfProcess(serverPid_);
  if (!name || RegistryNamesEqual(*name, server::kServiceName)) {
    return std::nullopt;
  }
  return name;
}

int ServerController::QueryServiceState() {
  // Reset first, so that an error from an earlier call cannot make Survey report an unreadable
  // state.
  statusQueryError_ = 0;
  int error = 0;
  const std::unique_ptr<ServiceManager> manager = system_.openServiceManager(error);
  if (!manager) {
    return -1;
  }
  const std::unique_ptr<Service> service = manager->OpenService(server::kServiceName, error);
  if (!service) {
    return -2;
  }
  ServiceStatus status;
  if (const int failed = service->QueryStatus(status); failed != kServiceOk) {
    // Tells the two -1 results apart: nonzero means the service was opened but its status could
    // not be read, zero that the manager could not be opened.
    statusQueryError_ = failed;
    errorText_ = GetSystemErrorText(failed, false);
    return -1;
  }
  return static_cast<int>(status.currentState);
}

// On return, status holds the last state read successfully. The caller must check it, since giving
// up and reaching the target return alike.
void ServerController::WaitWhilePending(Service& service, std::uint32_t pending,
                                        std::uint32_t target, ServiceStatus& status) {
  if (status.currentState != pending) {
    return;
  }
  const Clock& clock = *system_.clock;
  std::uint32_t start = clock.TickCount();
  std::uint32_t checkPoint = status.checkPoint;
  while (status.currentState == pending) {
    Sleep(kServicePollIntervalMs);
    ServiceStatus next;
    // Queried into a separate variable, so a failed query leaves status at its last good value,
    // which is still pending, and callers see a failure.
    if (service.QueryStatus(next) != kServiceOk) {
      return;
    }
    status = next;
    if (status.currentState == target) {
      return;
    }
    // Only a rising checkpoint counts as progress and restarts the patience period. Otherwise the
    // wait ends after ten times the wait hint, multiplied in 64 bits so that a large hint cannot
    // wrap. A hint of 20 allows 200 ms, so with a 500 ms poll the first query without progress
    // already ends the wait.
    if (status.checkPoint > checkPoint) {
      start = clock.TickCount();
      checkPoint = status.checkPoint;
    } else if (static_cast<std::uint64_t>(clock.TickCount() - start) >
               static_cast<std::uint64_t>(status.waitHint) * 10) {
      return;
    }
  }
}

// The manager is handed back so that it stays open while the service is used. Callers declare it
// before the service, which therefore is destroyed first.
std::unique_ptr<Service> ServerController::OpenServerService(
    std::unique_ptr<ServiceManager>& manager) {
  int error = 0;
  manager = system_.openServiceManager(error);
  if (!manager) {
    errorText_ = FormatWide(L"Failed to open SCM : %d", error);
    return nullptr;
  }
  std::unique_ptr<Service> service = manager->OpenService(server::kServiceName, error);
  if (!service) {
    errorText_ = FormatWide(L"Failed to open service : %d", error);
  }
  return service;
}

bool ServerController::WaitWhileServiceStops() {
  std::unique_ptr<ServiceManager> manager;
  const std::unique_ptr<Service> service = OpenServerService(manager);
  ServiceStatus status;
  if (!service || service->QueryStatus(status) != kServiceOk) {
    return false;
  }
  WaitWhilePending(*service, kServiceStopPending, kServiceStopped, status);
  // Any state but stop pending passes, even running: the question is whether the stop is over, not
  // whether it succeeded.
  return status.currentState != kServiceStopPending;
}

bool ServerController::StopServerService() {
  std::unique_ptr<ServiceManager> manager;
  const std::unique_ptr<Service> service = OpenServerService(manager);
  if (!service) {
    return false;
  }
  ServiceStatus status;
  if (const int refused = service->SendStop(status); refused != kServiceOk) {
    errorText_ = FormatWide(L"%s %d", L"StopService failed", refused);
    // Not active means there may be nothing left to stop, so the query below settles it. Any other
    // refusal ends here, and succeeds only if status already says stopped.
    if (refused != kServiceErrorNotActive) {
      return status.currentState == kServiceStopped;
    }
  }
  ServiceStatus queried;
  if (service->QueryStatus(queried) != kServiceOk) {
    errorText_ = L"QueryServiceStatus failed";
  } else {
    // Taken over only from a successful query; otherwise the status passed to SendStop stays in
    // use.
    status = queried;
  }
  WaitWhilePending(*service, kServiceStopPending, kServiceStopped, status);
  // A wait that gave up also ends here: a service still stopping gives "Service not stopped : 3".
  if (status.currentState != kServiceStopped) {
    errorText_ = FormatWide(L"Service not stopped : %d", status.currentState);
    return false;
  }
  return true;
}

bool ServerController::StartServerService() {
  std::unique_ptr<ServiceManager> manager;
  const std::unique_ptr<Service> service = OpenServerService(manager);
  if (!service) {
    return false;
  }
  if (const int refused = service->Start(); refused != kServiceOk) {
    errorText_ = FormatWide(L"%s : %d", L"StartService failed", refused);
    return false;
  }
  ServiceStatus status;
  if (const int failed = service->QueryStatus(status); failed != kServiceOk) {
    errorText_ = FormatWide(L"QueryServiceStatus failed : %d", failed);
    // Drops whatever the failed query may have left, so the wait and the check below work on a
    // default status.
    status = {};
  }
  // Returns at once if the service is already past start pending; the check below then tells
  // running from any other state.
  WaitWhilePending(*service, kServiceStartPending, kServiceRunning, status);
  if (status.currentState != kServiceRunning) {
    errorText_ = FormatWide(L"Service not running : %d", status.currentState);
    return false;
  }
  return true;
}

}  // namespace portavo
