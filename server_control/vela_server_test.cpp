// The substitute server on its own: its stop command, a second instance, the
// hang knob, its usage and its version.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
#include "util/file_version.h"

namespace portavo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kRunMutex = "Global\\KVelastore2RunMutex";

// Each test gets its own system root, and the programs it starts inherit that root from the
// environment. StartServer leaves one long-lived child in server_, while Run launches short
// commands beside it that find it through the state they share.
class VelaServerTest : public ::testing::Test {
 protected:
  // Kills with SIGKILL because a test may leave behind a server that doesn't act on its stop
  // command. Wait then reaps the child before the members go, so the temporary root is removed
  // only after the server has ended.
  ~VelaServerTest() override {
    if (server_.running()) {
      ::kill(server_.pid(), SIGKILL);
      server_.Wait();
    }
  }

  void StartServer() {
    ASSERT_TRUE(server_.Start(PORTAVO_VELA_SERVER, {"VelaServer.exe", "-start", "-h"}));
    // A successful Start only means that the process was launched. Waiting for the mutex ensures
    // that a following Run meets an instance that already holds it.
    ASSERT_TRUE(testing::WaitUntil([] { return NamedMutexExists(kRunMutex); }));
  }

  // Blocks until the command ends and returns its exit code; the captured output is dropped.
  int Run(const std::string& arguments) {
    std::string output;
    return RunProcessCaptureOutput(PORTAVO_VELA_SERVER, arguments, output);
  }

  TempDir root_;
  // Must stay below root_, whose path its initializer reads.
  ScopedEnv sysroot_{"PORTAVO_SYSROOT", root_.path().string()};
  ChildProcess server_;
};

TEST_F(VelaServerTest, StopCommandEndsTheRunningInstance) {
  // One exit code serves two refusals: a stop when nothing runs, as here, and a start when an
  // instance already runs, as below.
  EXPECT_EQ(Run("-stopui -q"), server::kServerExitAlreadyRunning);  // none runs
  EXPECT_EQ(Run(""), server::kServerExitUsage);
  StartServer();
  EXPECT_EQ(Run("-start -h"), server::kServerExitAlreadyRunning);
  EXPECT_EQ(Run("-stopui -q"), 0);
  // Checked without waiting: the stop command may return 0 only once the mutex is gone.
  EXPECT_FALSE(NamedMutexExists(kRunMutex));
  EXPECT_EQ(server_.Wait(), 0);
  EXPECT_EQ(Run("-stopui -q"), server::kServerExitAlreadyRunning);
}

// The instance record is private and whole, whatever umask the server got.
TEST_F(VelaServerTest, InstanceRecordIsPrivate) {
  // The child inherits the umask when it starts. With 0 nothing is masked, so a file created with
  // 0666 would stay 0666, and the modes below must come from the server itself.
  const mode_t previous = ::umask(0);
  StartServer();
  ::umask(previous);
  const std::filesystem::path record = root_.path() / server::kInstanceRecord;
  // StartServer waits for the mutex only, so the record may appear a little later.
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(record); }));
  struct stat info {};
  ASSERT_EQ(::lstat(record.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(record.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // The record is the pid, a space, the process start time and a newline: pid 4321 started at
  // 98765 gives "4321 98765\n".
  EXPECT_EQ(testing::ReadFile(record),
            std::to_string(server_.pid()) + " " +
                std::to_string(ReadProcessStartTime(server_.pid()).value_or(0)) + "\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(record.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting puts the capital V before the small m. The exact match
  // also rules out leftover temporary files.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"VelaServer.pid", "mutex"}));
}

TEST_F(VelaServerTest, AHangingServerIsReportedNotEnded) {
  // Both variables must be set before StartServer, since a child gets its environment at launch.
  ScopedEnv hang(std::string(server::kHangVariable), "stop");
  ScopedEnv limit(std::string(server::kStopTimeoutVariable), "200");
  StartServer();
  EXPECT_EQ(Run("-stopui -q"), server::kServerExitNotEnded);
  EXPECT_TRUE(NamedMutexExists(kRunMutex));
}

TEST_F(VelaServerTest, AHangingServiceLetsTheStopControlTimeOut) {
  ScopedEnv hang(std::string(server::kHangVariable), "stop");
  int error = 0;
  std::unique_ptr<ServiceManager> manager =
      OpenSystemServiceManager(error, {.controlTimeoutMs = 300});
  ASSERT_TRUE(manager);
  ServiceConfig config;
  config.imagePath =
      std::wstring(L"\"") + std::filesystem::path(PORTAVO_VELA_SERVER).wstring() + L"\" -start -h";
  ASSERT_EQ(manager->CreateService(L"kvela3", config), 0);
  std::unique_ptr<Service> service = manager->OpenService(L"kvela3", error);
  ASSERT_EQ(service->Start(), 0);
  ServiceStatus status;
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return service->QueryStatus(status) != 0 || status.currentState == kServiceRunning; }));
  const int pid = status.processId;
  // A pid can be reused, so the start time is kept to recognise this very process before it is
  // killed below.
  const std::optional<std::uint64_t> start = ReadProcessStartTime(pid);
  EXPECT_EQ(service->SendStop(status), kServiceErrorRequestTimeout);
  // A timed-out stop still fills in the status, which must go on saying running.
  EXPECT_EQ(status.currentState, kServiceRunning);
  if (ReadProcessStartTime(pid) == start) {
    ::kill(pid, SIGKILL);
  }
}

// Asking for help starts and stops nothing, whatever comes with it; "-h"
// alone is no help but half a start command, and a usage error. A server
// that started by mistake would be ended by the time limit (exit 124).
TEST_F(VelaServerTest, HelpShowsTheUsageAndDoesNothingElse) {
  struct Case {
    const char* arguments;  // as given to the shell
    int code;
    bool usageOnStandardOutput;
  };
  // The question marks are quoted because the shell would otherwise expand them as file patterns.
  const Case cases[] = {
      {"--help", 0, true},
      {"'/?'", 0, true},
      {"'-?'", 0, true},
      {"--HELP", 0, true},
      {"-start -h --help", 0, true},
      {"-stopui -q '/?'", 0, true},
      {"", server::kServerExitUsage, false},
      {"-h", server::kServerExitUsage, false},
  };
  // Kept apart from root_, which must stay empty for the last check of each case.
  const TempDir outputs;
  const std::filesystem::path out = outputs.path() / "out";
  const std::filesystem::path err = outputs.path() / "err";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Each redirection truncates its file, so a case never reads the output of the one before.
    const std::string command = std::string("timeout 10 '") + PORTAVO_VELA_SERVER + "' " +
                                c.arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    const std::string usage = testing::ReadFile(c.usageOnStandardOutput ? out : err);
    EXPECT_EQ(testing::ReadFile(c.usageOnStandardOutput ? err : out), "");
    // The spaces around the digits make them match entries of the exit code list, not digits
    // inside a number such as 60000.
    for (const std::string_view item :
         {std::string_view("-start"), std::string_view("-stopui"), std::string_view("-q"),
          std::string_view("PORTAVO_SYSROOT"), server::kStartDelayVariable,
          server::kStopDelayVariable, server::kCheckpointIntervalVariable,
          server::kWaitHintVariable, server::kHangVariable, server::kRefuseStopVariable,
          server::kStopTimeoutVariable, std::string_view("(default 60000)"),
          std::string_view("  0  "), std::string_view("  1  "), std::string_view("  2  "),
          std::string_view("  3  "), std::string_view("  4  usage error")}) {
      EXPECT_NE(usage.find(item), std::string::npos) << item << "\n" << usage;
    }
    EXPECT_FALSE(NamedMutexExists(kRunMutex));
    EXPECT_TRUE(std::filesystem::is_empty(root_.path())) << "the system root was touched";
  }
}

TEST_F(VelaServerTest, CarriesTheServerVersion) {
  EXPECT_EQ(GetFileVersionText(std::filesystem::path(PORTAVO_VELA_SERVER).wstring()), L"3.5.0.17");
}

}  // namespace
}  // namespace portavo
