// The controller against real processes of the substitute server, the real
// service manager and a temporary system root.
#include "server_control/server_controller.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes/child_process.h"
#include "platform/processes/named_mutex.h"
#include "platform/processes/process_table.h"
#include "platform/services/service_manager.h"
#include "server_control/substitute_server.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitUntil;

constexpr const char* kRunMutex = "Global\\KVelastore2RunMutex";

class ServerControllerTest : public ::testing::Test {
 protected:
  ~ServerControllerTest() override {
    // No process started in this system root outlives the test. (Our own
    // environment got the root after we started, so we are not listed.) A
    // service just started may not have reached its program yet, so that its
    // environment does not show the root: its status record names it.
    std::vector<int> ids;
    if (const int servicePid = ServiceState().processId; servicePid > 0) {
      ids.push_back(servicePid);
    }
    std::vector<int> listed;
    SystemProcessTable().ListProcessIds(listed);
    ids.insert(ids.end(), listed.begin(), listed.end());
    for (const int pid : ids) {
      if (pid != static_cast<int>(::getpid())) {
        ::kill(pid, SIGKILL);
        WaitUntil([pid] { return !ReadProcessStartTime(pid); }, std::chrono::seconds(5));
      }
    }
  }

  ServerController MakeController() {
    ServerControllerSystem system;
    system.processTable = &SystemProcessTable();
    return ServerController(std::move(system));
  }

  // Starts a plain server: `shellLine` runs in `folder` through the shell,
  // which execs the server (so the server has the command line written).
  void StartPlain(const fs::path& folder, const std::string& shellLine) {
    ChildProcess child;
    ASSERT_TRUE(child.Start("/bin/sh",
                            {"sh", "-c", "cd \"$0\" && exec " + shellLine, folder.string()},
                            {.newSession = true, .nullStandardStreams = true}));
    child.Release();
    ASSERT_TRUE(WaitUntil([] { return NamedMutexExists(kRunMutex); }));
  }

  // A copy of the server program in `folder` under `name`.
  fs::path CopyServer(const fs::path& folder, const std::string& name = "VelaServer.exe") {
    fs::create_directories(folder);
    fs::copy_file(PORTAVO_VELA_SERVER, folder / name, fs::copy_options::overwrite_existing);
    return folder / name;
  }

  void InstallService(const fs::path& program = PORTAVO_VELA_SERVER) {
    int error = 0;
    std::unique_ptr<ServiceManager> manager = OpenSystemServiceManager(error);
    ASSERT_TRUE(manager) << error;
    ServiceConfig config;
    config.imagePath = L"\"" + program.wstring() + L"\" -start -h";
    ASSERT_EQ(manager->CreateService(L"kvela3", config), 0);
  }

  ServiceStatus ServiceState() {
    int error = 0;
    ServiceStatus status;
    std::unique_ptr<ServiceManager> manager = OpenSystemServiceManager(error);
    std::unique_ptr<Service> service = manager ? manager->OpenService(L"kvela3", error) : nullptr;
    if (service) {
      service->QueryStatus(status);
    }
    return status;
  }

  void StartService(std::uint32_t until = kServiceRunning) {
    int error = 0;
    std::unique_ptr<ServiceManager> manager = OpenSystemServiceManager(error);
    ASSERT_TRUE(manager);
    std::unique_ptr<Service> service = manager->OpenService(L"kvela3", error);
    ASSERT_TRUE(service);
    ASSERT_EQ(service->Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return ServiceState().currentState == until; }));
  }

  TempDir root_;
  ScopedEnv sysroot_{"PORTAVO_SYSROOT", root_.path().string()};
};

TEST_F(ServerControllerTest, PlainProcessIsStoppedAndRestartedWithItsExactArguments) {
  // Started from a relative path, with an argument holding a blank and a
  // command line far longer than 260 characters.
  const fs::path folder = root_.path() / "inst dir";
  const fs::path program = CopyServer(folder);
  const std::string longArgument(400, 'L');
  StartPlain(folder, "./VelaServer.exe -start -h \"two words\" " + longArgument);

  ServerController controller = MakeController();
  ASSERT_TRUE(controller.StopServer());
  EXPECT_EQ(controller.runMode(), ServerRunMode::kPlainProcess);
  EXPECT_EQ(controller.serverExecutable(), program.wstring());
  const std::vector<std::string> arguments{"-start", "-h", "two words", longArgument};
  EXPECT_EQ(controller.serverArguments(), arguments);
  EXPECT_FALSE(NamedMutexExists(kRunMutex));

  // The restart waits until the slow starter holds its mutex.
  ScopedEnv slow(std::string(server::kStartDelayVariable), "600");
  ASSERT_TRUE(controller.RestartServer());
  EXPECT_TRUE(NamedMutexExists(kRunMutex));
  EXPECT_EQ(controller.errorText(), L"");

  ServerController again = MakeController();
  ASSERT_TRUE(again.FindServerProcess());
  EXPECT_EQ(again.serverExecutable(), program.wstring());
  EXPECT_EQ(again.serverArguments(), arguments);
  ASSERT_TRUE(again.StopServer());
  EXPECT_FALSE(NamedMutexExists(kRunMutex));
}

TEST_F(ServerControllerTest, PlainProcessBesideAStoppedService) {
  InstallService();
  const fs::path program = CopyServer(root_.path() / "plain");
  StartPlain(program.parent_path(), "./VelaServer.exe -start -h");
  ServerController controller = MakeController();
  ASSERT_TRUE(controller.StopServer());
  EXPECT_EQ(controller.runMode(), ServerRunMode::kPlainProcess);
  ASSERT_TRUE(controller.RestartServer());
  EXPECT_EQ(ServiceState().currentState, kServiceStopped);
  EXPECT_TRUE(NamedMutexExists(kRunMutex));
}

TEST_F(ServerControllerTest, PlainProcessThatRefusesToStop) {
  ScopedEnv refuse(std::string(server::kRefuseStopVariable), "1");
  ScopedEnv limit(std::string(server::kStopTimeoutVariable), "300");
  StartPlain(root_.path(), std::string("'") + PORTAVO_VELA_SERVER + "' -start -h");
  ServerController controller = MakeController();
  EXPECT_FALSE(controller.StopServer());
  EXPECT_EQ(controller.runMode(), ServerRunMode::kPlainProcess);
  // The program and the stop command's exit code (2: did not end in time).
  EXPECT_EQ(controller.errorText(), L"Unable to stop the server: '" +
                                        fs::path(PORTAVO_VELA_SERVER).wstring() +
                                        L" -stopui -q' ended with exit code 2");
  EXPECT_TRUE(NamedMutexExists(kRunMutex));
}

TEST_F(ServerControllerTest, ServiceIsStoppedAndStartedThroughTheServiceManager) {
  // Slow both ways, with checkpoints advancing faster than the controller's
  // patience (wait hint 20 ms: 200 ms without progress would end the wait).
  ScopedEnv start(std::string(server::kStartDelayVariable), "1200");
  ScopedEnv stop(std::string(server::kStopDelayVariable), "1200");
  ScopedEnv interval(std::string(server::kCheckpointIntervalVariable), "50");
  ScopedEnv hint(std::string(server::kWaitHintVariable), "20");
  InstallService();
  StartService();
  const int servicePid = ServiceState().processId;
  ASSERT_GT(servicePid, 0);

  ServerController controller = MakeController();
  ASSERT_TRUE(controller.FindServerProcess());  // the service's own process
  ASSERT_TRUE(controller.StopServer()) << controller.errorText();
  EXPECT_EQ(controller.runMode(), ServerRunMode::kRunningService);
  EXPECT_EQ(ServiceState().currentState, kServiceStopped);
  EXPECT_FALSE(NamedMutexExists(kRunMutex));
  EXPECT_TRUE(WaitUntil([&] { return !ReadProcessStartTime(servicePid); }));

  ASSERT_TRUE(controller.RestartServer()) << controller.errorText();
  EXPECT_EQ(ServiceState().currentState, kServiceRunning);
  EXPECT_TRUE(NamedMutexExists(kRunMutex));
}

TEST_F(ServerControllerTest, ServiceStopWithWaitHintZeroEndsAtTheFirstQuery) {
  ScopedEnv stop(std::string(server::kStopDelayVariable), "1500");
  ScopedEnv interval(std::string(server::kCheckpointIntervalVariable), "5000");
  ScopedEnv hint(std::string(server::kWaitHintVariable), "0");
  InstallService();
  StartService();
  ServerController controller = MakeController();
  // Had the wait gone on, the service would have stopped after 1500 ms.
  EXPECT_FALSE(controller.StopServer());
  EXPECT_EQ(controller.errorText(), L"Service not stopped : 3");
}

TEST_F(ServerControllerTest, ServiceThatRefusesToStop) {
  ScopedEnv refuse(std::string(server::kRefuseStopVariable), "1");
  InstallService();
  StartService();
  ServerController controller = MakeController();
  EXPECT_FALSE(controller.StopServer());
  EXPECT_EQ(controller.runMode(), ServerRunMode::kRunningService);
  EXPECT_EQ(controller.errorText(), L"Service not stopped : 4");
  EXPECT_EQ(ServiceState().currentState, kServiceRunning);
}

// A service whose process runs while it starts or stops is not a plain
// process: nothing is stopped, and the controller says why.
TEST_F(ServerControllerTest, AServiceChangingStateIsLeftAlone) {
  for (const char* hang : {"start", "stop"}) {
    SCOPED_TRACE(hang);
    // Hangs while starting, or takes a minute to stop.
    ScopedEnv hanging(std::string(server::kHangVariable),
                      std::string(hang) == "start" ? "start" : "");
    ScopedEnv slow(std::string(server::kStopDelayVariable), "60000");
    ScopedEnv hint(std::string(server::kWaitHintVariable), "100");
    InstallService();
    const std::uint32_t state =
        std::string(hang) == "start" ? kServiceStartPending : kServiceStopPending;
    StartService(std::string(hang) == "start" ? kServiceStartPending : kServiceRunning);
    if (state == kServiceStopPending) {
      int error = 0;
      auto manager = OpenSystemServiceManager(error);
      auto service = manager->OpenService(L"kvela3", error);
      ServiceStatus status;
      service->SendStop(status);
      ASSERT_TRUE(WaitUntil([&] { return ServiceState().currentState == state; }));
    }
    const int pid = ServiceState().processId;
    ASSERT_TRUE(WaitUntil([&] {
      std::vector<int> ids;
      SystemProcessTable().ListProcessIds(ids);
      return std::find(ids.begin(), ids.end(), pid) != ids.end();
    }));
    ServerController controller = MakeController();
    EXPECT_FALSE(controller.StopServer());
    EXPECT_EQ(controller.runMode(), ServerRunMode::kUndetermined);
    EXPECT_EQ(controller.errorText(),
              L"The service 'kvela3' is changing state (state " + std::to_wstring(state) +
                  L"); nothing was stopped. Try again once it has started or stopped.");
    EXPECT_FALSE(controller.RestartServer());
    EXPECT_EQ(ServiceState().currentState, state);
    EXPECT_TRUE(ReadProcessStartTime(pid).has_value());
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(WaitUntil([&] { return !ReadProcessStartTime(pid); }));
    int error = 0;
    OpenSystemServiceManager(error)->OpenService(L"kvela3", error)->Delete();
  }
}

// A running service whose status record is damaged is not taken for a
// plain process: nothing is stopped, and the import is refused with the
// reason.
TEST_F(ServerControllerTest, AServiceWithADamagedRecordIsLeftAlone) {
  InstallService();
  StartService();
  const int pid = ServiceState().processId;
  ASSERT_GT(pid, 0);
  testing::WriteFile(root_.path() / "run" / "services" / "kvela3", "");

  ServerController controller = MakeController();
  EXPECT_FALSE(controller.StopServer());
  EXPECT_EQ(controller.runMode(), ServerRunMode::kUndetermined);
  EXPECT_EQ(controller.errorText(),
            L"The state of the service 'kvela3' cannot be read (error 1392: The file or "
            L"directory is corrupted and unreadable.); the server process that runs may be the "
            L"service's own, so nothing was stopped.");
  EXPECT_FALSE(controller.RestartServer());
  EXPECT_TRUE(ReadProcessStartTime(pid).has_value());
  EXPECT_TRUE(NamedMutexExists(kRunMutex));
}

// The system root is the machine: a server of another root, with the same
// program, is neither found, stopped nor restarted.
TEST_F(ServerControllerTest, AServerOfAnotherSystemRootIsNotTouched) {
  TempDir other;
  ChildProcess foreign;
  ASSERT_TRUE(foreign.Start(PORTAVO_VELA_SERVER, {PORTAVO_VELA_SERVER, "-start", "-h"},
                            {.newSession = true,
                             .nullStandardStreams = true,
                             .environment = {"PORTAVO_SYSROOT=" + other.path().string()}}));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(other.path() / "run/VelaServer.pid"); }));
  const std::optional<std::uint64_t> started = ReadProcessStartTime(foreign.pid());
  ASSERT_TRUE(started.has_value());

  ServerController controller = MakeController();
  EXPECT_FALSE(controller.FindServerProcess());
  EXPECT_TRUE(controller.StopServer());
  EXPECT_EQ(controller.runMode(), ServerRunMode::kNoService);
  EXPECT_TRUE(controller.RestartServer());
  EXPECT_FALSE(NamedMutexExists(kRunMutex));                // nothing started in our root
  EXPECT_EQ(ReadProcessStartTime(foreign.pid()), started);  // the same process runs on

  ::kill(foreign.pid(), SIGTERM);
  foreign.Wait();
}

TEST_F(ServerControllerTest, NothingRunning) {
  {
    SCOPED_TRACE("no service");
    ServerController controller = MakeController();
    EXPECT_TRUE(controller.StopServer());
    EXPECT_EQ(controller.runMode(), ServerRunMode::kNoService);
    EXPECT_TRUE(controller.RestartServer());
  }
  {
    SCOPED_TRACE("service stopped");
    InstallService();
    ServerController controller = MakeController();
    EXPECT_TRUE(controller.StopServer());
    EXPECT_EQ(controller.runMode(), ServerRunMode::kStoppedService);
    EXPECT_TRUE(controller.RestartServer());
    EXPECT_EQ(ServiceState().currentState, kServiceStopped);
    EXPECT_FALSE(NamedMutexExists(kRunMutex));
  }
}

TEST_F(ServerControllerTest, ProcessNamedInOtherLetterCaseIsNotFound) {
  const fs::path program = CopyServer(root_.path() / "lower", "velaserver.exe");
  StartPlain(program.parent_path(), "./velaserver.exe -start -h");
  ServerController controller = MakeController();
  EXPECT_FALSE(controller.FindServerProcess());
  EXPECT_TRUE(controller.StopServer());
  EXPECT_EQ(controller.runMode(), ServerRunMode::kNoService);
  EXPECT_TRUE(NamedMutexExists(kRunMutex));
}

}  // namespace
}  // namespace portavo
