// The controller on Windows against real processes of the substitute server
// and the system's service control manager (Wine's, in the test prefix). The
// service manager and the kernel namespace are the machine's: each test
// removes the service it made and ends every substitute server it started.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/processes/child_process.h"
#include "platform/processes/named_mutex.h"
#include "platform/processes/process_table.h"
#include "platform/services/service_manager.h"
#include "server_control/server_controller.h"
#include "testing/kill_process.h"
#include "testing/server_service.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::OpenServerService;
using testing::ScopedEnv;
using testing::ServerServiceState;
using testing::TempDir;
using testing::WaitUntil;

constexpr const char* kRunMutex = "Global\\KVelastore2RunMutex";
class ServerControllerWindowsTest : public ::testing::Test {
 protected:
  ServerControllerWindowsTest() { testing::RemoveServerService(); }

  ~ServerControllerWindowsTest() override {
    testing::RemoveServerService();
    // Every substitute server of the machine: the prefix is the test's.
    testing::KillSubstituteServers();
  }

  ServerController MakeController() {
    ServerControllerSystem system;
    system.processTable = &SystemProcessTable();
    return ServerController(std::move(system));
  }

  // A copy of the server program in `folder`.
  fs::path CopyServer(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path copy = folder / "VelaServer.exe";
    fs::copy_file(PORTAVO_VELA_SERVER, copy, fs::copy_options::overwrite_existing);
    return copy;
  }

  // Starts `program` as a plain process with `arguments` after it.
  void StartPlain(const fs::path& program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program.string());
    ChildProcess child;
    ASSERT_TRUE(child.Start(program.string(), arguments,
                            {.newSession = true, .nullStandardStreams = true}));
    child.Release();
    ASSERT_TRUE(WaitUntil([] { return NamedMutexExists(kRunMutex); }));
  }

  void InstallService(const fs::path& program) {
    int error = 0;
    std::unique_ptr<ServiceManager> manager = OpenSystemServiceManager(error);
    ASSERT_TRUE(manager) << error;
    ServiceConfig config;
    config.imagePath = L"\"" + program.wstring() + L"\" -start -h";
    ASSERT_EQ(manager->CreateService(testing::kServerServiceName, config), 0);
  }

  void StartService() {
    std::unique_ptr<Service> service = OpenServerService();
    ASSERT_TRUE(service);
    ASSERT_EQ(service->Start(), 0);
    ASSERT_TRUE(WaitUntil([] { return ServerServiceState().currentState == kServiceRunning; }));
    ASSERT_TRUE(WaitUntil([] { return NamedMutexExists(kRunMutex); }));
  }

  TempDir root_;
  ScopedEnv sysroot_{"PORTAVO_SYSROOT", root_.path().string()};
};

// A plain server in a folder with a blank, with a quoted argument and a
// command line longer than 260 characters: stopped through its stop command
// and started again with the same program and arguments.
TEST_F(ServerControllerWindowsTest, PlainProcessIsStoppedAndRestartedWithItsExactArguments) {
  const fs::path program = CopyServer(root_.path() / "inst dir");
  const std::string longArgument(400, 'L');
  const std::vector<std::string> arguments{"-start", "-h", "two words", longArgument};
  StartPlain(program, arguments);

  ServerController controller = MakeController();
  ASSERT_TRUE(controller.StopServer()) << controller.errorText();
  EXPECT_EQ(controller.runMode(), ServerRunMode::kPlainProcess);
  EXPECT_EQ(controller.serverExecutable(), program.wstring());
  EXPECT_EQ(controller.serverArguments(), arguments);
  EXPECT_FALSE(NamedMutexExists(kRunMutex));

  ASSERT_TRUE(controller.RestartServer()) << controller.errorText();
  EXPECT_TRUE(NamedMutexExists(kRunMutex));
  ServerController again = MakeController();
  ASSERT_TRUE(again.FindServerProcess());
  EXPECT_EQ(again.serverExecutable(), program.wstring());
  EXPECT_EQ(again.serverArguments(), arguments);
  ASSERT_TRUE(again.StopServer()) << again.errorText();
  EXPECT_FALSE(NamedMutexExists(kRunMutex));
}

// The server as a real service: stopped and started through the service
// control manager, the mutex going and coming with it.
TEST_F(ServerControllerWindowsTest, ServiceIsStoppedAndStartedThroughTheServiceManager) {
  InstallService(CopyServer(root_.path() / "service"));
  StartService();
  const int servicePid = ServerServiceState().processId;
  ASSERT_GT(servicePid, 0);

  ServerController controller = MakeController();
  ASSERT_TRUE(controller.FindServerProcess());
  ASSERT_TRUE(controller.StopServer()) << controller.errorText();
  EXPECT_EQ(controller.runMode(), ServerRunMode::kRunningService);
  EXPECT_EQ(ServerServiceState().currentState, kServiceStopped);
  EXPECT_FALSE(NamedMutexExists(kRunMutex));
  EXPECT_TRUE(WaitUntil([&] { return !ReadProcessStartTime(servicePid); }));

  ASSERT_TRUE(controller.RestartServer()) << controller.errorText();
  EXPECT_EQ(ServerServiceState().currentState, kServiceRunning);
  EXPECT_TRUE(WaitUntil([] { return NamedMutexExists(kRunMutex); }));
}

// A plain server beside the stopped service is a plain process, and comes
// back as one: the service stays stopped.
TEST_F(ServerControllerWindowsTest, PlainProcessBesideAStoppedService) {
  InstallService(CopyServer(root_.path() / "service"));
  StartPlain(CopyServer(root_.path() / "plain"), {"-start", "-h"});
  ServerController controller = MakeController();
  ASSERT_TRUE(controller.StopServer()) << controller.errorText();
  EXPECT_EQ(controller.runMode(), ServerRunMode::kPlainProcess);
  ASSERT_TRUE(controller.RestartServer()) << controller.errorText();
  EXPECT_EQ(ServerServiceState().currentState, kServiceStopped);
  EXPECT_TRUE(NamedMutexExists(kRunMutex));
}

TEST_F(ServerControllerWindowsTest, NothingRunning) {
  {
    SCOPED_TRACE("no service");
    ServerController controller = MakeController();
    EXPECT_TRUE(controller.StopServer());
    EXPECT_EQ(controller.runMode(), ServerRunMode::kNoService);
    EXPECT_TRUE(controller.RestartServer());
  }
  {
    SCOPED_TRACE("service stopped");
    InstallService(CopyServer(root_.path() / "service"));
    ServerController controller = MakeController();
    EXPECT_TRUE(controller.StopServer());
    EXPECT_EQ(controller.runMode(), ServerRunMode::kStoppedService);
    EXPECT_TRUE(controller.RestartServer());
    EXPECT_EQ(ServerServiceState().currentState, kServiceStopped);
    EXPECT_FALSE(NamedMutexExists(kRunMutex));
  }
}

}  // namespace
}  // namespace portavo
