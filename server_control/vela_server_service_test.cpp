// The substitute server as the two kinds of process it runs as, the same on
// both systems: a plain process that holds the run mutex until its stop
// command, and a service of the machine's service manager (on Windows the
// system's, through the service dispatcher) that holds it from running until
// stopped.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes/child_process.h"
#include "platform/processes/named_mutex.h"
#include "platform/processes/process_helpers.h"
#include "platform/processes/process_table.h"
#include "platform/services/service_manager.h"
#include "server_control/substitute_server.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace portavo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitUntil;

constexpr const char* kRunMutex = "Global\\KVelastore2RunMutex";

class VelaServerProcessTest : public ::testing::Test {
 protected:
  ~VelaServerProcessTest() override {
    if (service_) {
      ServiceStatus status;
      if (service_->SendStop(status) == 0) {
        WaitUntil([&] {
          return service_->QueryStatus(status) != 0 || status.currentState == kServiceStopped;
        });
      }
      service_->Delete();
    }
  }

  int Run(const std::string& arguments) {
    std::string output;
    return RunProcessCaptureOutput(PORTAVO_VELA_SERVER, arguments, output);
  }

  TempDir root_;
  ScopedEnv sysroot_{"PORTAVO_SYSROOT", root_.path().string()};
  std::unique_ptr<Service> service_;
};

TEST_F(VelaServerProcessTest, PlainProcessHoldsTheRunMutexUntilItsStopCommand) {
  ASSERT_FALSE(NamedMutexExists(kRunMutex));
  ChildProcess server;
  ASSERT_TRUE(server.Start(PORTAVO_VELA_SERVER, {"VelaServer.exe", "-start", "-h"}));
  ASSERT_TRUE(WaitUntil([] { return NamedMutexExists(kRunMutex); }));
  EXPECT_EQ(Run("-start -h"), server::kServerExitAlreadyRunning);
  EXPECT_EQ(Run("-stopui -q"), server::kServerExitOk);
  EXPECT_FALSE(NamedMutexExists(kRunMutex));
  EXPECT_EQ(server.Wait(), server::kServerExitOk);
}

TEST_F(VelaServerProcessTest, ServiceHoldsTheRunMutexFromRunningUntilStopped) {
  int error = 0;
  std::unique_ptr<ServiceManager> manager = OpenSystemServiceManager(error);
  ASSERT_TRUE(manager) << error;
  // The machine's service manager is shared by every test process.
  const std::wstring name = L"PortavoVela-" + std::to_wstring(CurrentProcessId());
  ServiceConfig config;
  config.imagePath = L"\"" + std::filesystem::path(PORTAVO_VELA_SERVER).wstring() + L"\" -start -h";
  ASSERT_EQ(manager->CreateService(name, config), 0);
  service_ = manager->OpenService(name, error);
  ASSERT_TRUE(service_) << error;

  ASSERT_EQ(service_->Start(), 0);
  ServiceStatus status;
  ASSERT_TRUE(WaitUntil([&] {
    return service_->QueryStatus(status) == 0 && status.currentState == kServiceRunning;
  }));
  EXPECT_TRUE(NamedMutexExists(kRunMutex));
  EXPECT_EQ(manager->ServiceOfProcess(status.processId), std::optional<std::wstring>(name));
  const int pid = status.processId;

  ASSERT_EQ(service_->SendStop(status), 0);
  EXPECT_NE(status.currentState, kServiceRunning);
  ASSERT_TRUE(WaitUntil([&] {
    return service_->QueryStatus(status) == 0 && status.currentState == kServiceStopped;
  }));
  EXPECT_FALSE(NamedMutexExists(kRunMutex)) << "let go before the service said stopped";
  EXPECT_TRUE(WaitUntil([&] { return !ReadProcessStartTime(pid); }));
}

}  // namespace
}  // namespace portavo
