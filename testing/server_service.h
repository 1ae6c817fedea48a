// The substitute server's service "kvela3" on the machine the tests run on,
// through the system's service manager: opening it, its state, and removing
// it together with every substitute server, so that a case starts and ends
// without them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/processes/process_table.h"
#include "platform/services/service_manager.h"
#include "testing/kill_process.h"
#include "testing/wait_until.h"

namespace portavo::testing {

inline constexpr const wchar_t* kServerServiceName = L"kvela3";

// The service; null when there is none.
inline std::unique_ptr<Service> OpenServerService() {
  int error = 0;
  std::unique_ptr<ServiceManager> manager = OpenSystemServiceManager(error);
  return manager ? manager->OpenService(kServerServiceName, error) : nullptr;
}

// The service's status; a default status when there is no service.
inline ServiceStatus ServerServiceState() {
  ServiceStatus status;
  if (std::unique_ptr<Service> service = OpenServerService()) {
    service->QueryStatus(status);
  }
  return status;
}

// Stops and deletes the service, if there is one; a process of it that does
// not stop is killed.
inline void RemoveServerService() {
  std::unique_ptr<Service> service = OpenServerService();
  if (!service) {
    return;
  }
  ServiceStatus status;
  service->SendStop(status);
  WaitUntil([] { return ServerServiceState().currentState != kServiceRunning; },
            std::chrono::seconds(10));
  service->Delete();
  if (const int pid = ServerServiceState().processId; pid > 0) {
    KillProcess(pid);
  }
  WaitUntil([] { return OpenServerService() == nullptr; }, std::chrono::seconds(10));
}

// Kills every running process of the substitute server's program.
inline void KillSubstituteServers() {
  std::vector<int> ids;
  SystemProcessTable().ListProcessIds(ids);
  for (const int pid : ids) {
    std::string module;
    if (SystemProcessTable().ReadModuleName(pid, module) && module == "VelaServer.exe") {
      KillProcess(pid);
      WaitUntil([pid] { return !ReadProcessStartTime(pid); }, std::chrono::seconds(5));
    }
  }
}

}  // namespace portavo::testing
