#include "platform/services/service_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes/child_process.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#include "platform/services/service_record.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether process `pid` has reached its program: until then its arguments
// and environment (and so its system root) cannot be read.
bool ReachedItsProgram(int pid) {
  return WaitUntil([pid] {
    std::vector<std::string> argv;
    return SystemProcessTable().ReadCommandLine(pid, argv) && argv.size() == 3;
  });
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  ServiceManagerTest() {
    int error = 0;
    manager_ = OpenSystemServiceManager(error, {.controlTimeoutMs = 2000});
  }
  ~ServiceManagerTest() override {
    for (const auto& [pid, start] : started_) {
      if (ReadProcessStartTime(pid) == start) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  // A service running the test child with `steps`.
  std::unique_ptr<Service> Install(const std::wstring& name, const std::wstring& steps,
                                   std::uint32_t startType = kServiceDemandStart) {
    ServiceConfig config;
    config.imagePath = L"\"" + fs::path(PORTAVO_TEST_CHILD).wstring() + L"\" " + steps;
    config.startType = startType;
    EXPECT_EQ(manager_->CreateService(name, config), 0);
    int error = 0;
    return manager_->OpenService(name, error);
  }

  ServiceStatus Status(Service& service) {
    ServiceStatus status;
    EXPECT_EQ(service.QueryStatus(status), 0);
    return status;
  }

  fs::path RecordPath(const std::string& foldedName) {
    return root_.path() / "run" / "services" / foldedName;
  }

  TempDir root_;
  ScopedEnv sysroot_{"PORTAVO_SYSROOT", root_.path().string()};
  std::unique_ptr<ServiceManager> manager_;
  std::vector<std::pair<int, std::optional<std::uint64_t>>> started_;
};

TEST_F(ServiceManagerTest, ConfigurationLivesInTheRegistry) {
  ASSERT_TRUE(manager_);
  ServiceConfig config;
  config.imagePath = L"\"/opt/vela srv/VelaServer.exe\" -start -h";
  config.displayName = L"Velastore";
  config.startType = kServiceAutoStart;
  ASSERT_EQ(manager_->CreateService(L"KVela3", config), 0);
  EXPECT_EQ(manager_->CreateService(L"kvela3", config), kServiceErrorExists);

  std::unique_ptr<Registry> registry = OpenSystemRegistry();
  std::wstring text;
  ASSERT_EQ(
      ReadRegistryString(*registry, RegistryRoot::kLocalMachine,
                         L"SYSTEM\\CurrentControlSet\\Services\\KVela3", L"ImagePath", text, false),
      kRegOk);
  EXPECT_EQ(text, config.imagePath);

  int error = 0;
  std::unique_ptr<Service> service = manager_->OpenService(L"kvela3", error);
  ASSERT_TRUE(service) << error;
  ServiceConfig read;
  ASSERT_EQ(service->QueryConfig(read), 0);
  EXPECT_EQ(read.imagePath, config.imagePath);
  EXPECT_EQ(read.displayName, L"Velastore");
  EXPECT_EQ(read.startType, kServiceAutoStart);
  EXPECT_EQ(Status(*service).currentState, kServiceStopped);

  ASSERT_EQ(service->Delete(), 0);
  EXPECT_FALSE(manager_->OpenService(L"kvela3", error));
  EXPECT_EQ(error, kServiceErrorDoesNotExist);
  EXPECT_EQ(service->Delete(), kServiceErrorDoesNotExist);

  for (const std::wstring& bad :
       {std::wstring(), std::wstring(L".."), std::wstring(L"a/b"), std::wstring(L"a\\b"),
        std::wstring(L"a\nb"), std::wstring(300, L'x')}) {
    EXPECT_FALSE(manager_->OpenService(bad, error));
    EXPECT_EQ(error, kServiceErrorInvalidName);
    EXPECT_EQ(manager_->CreateService(bad, config), kServiceErrorInvalidName);
  }
}

TEST_F(ServiceManagerTest, StartedServiceIsPendingUntilItReportsAndStoppedWhenItsProcessIsGone) {
  std::unique_ptr<Service> service = Install(L"svc", L"sleep 20000");
  ASSERT_TRUE(service);
  ServiceStatus status;
  EXPECT_EQ(service->SendStop(status), kServiceErrorNotActive);
  EXPECT_EQ(status.currentState, kServiceStopped);

  ASSERT_EQ(service->Start(), 0);
  status = Status(*service);
  started_.emplace_back(status.processId, ReadProcessStartTime(status.processId));
  EXPECT_EQ(status.currentState, kServiceStartPending);
  EXPECT_EQ(status.waitHint, 2000u);
  ASSERT_GT(status.processId, 0);
  EXPECT_EQ(service->Start(), kServiceErrorAlreadyRunning);
  EXPECT_EQ(service->SendStop(status), kServiceErrorCannotAcceptControl);
  EXPECT_EQ(status.currentState, kServiceStartPending);

  // A crash leaves the record behind; it reads as stopped.
  ::kill(status.processId, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return Status(*service).currentState == kServiceStopped; }));
  EXPECT_EQ(Status(*service).processId, 0);
  EXPECT_TRUE(fs::exists(RecordPath("svc")));
}

TEST_F(ServiceManagerTest, StopControlIsSigtermAndAnEndedProcessAnswersIt) {
  // The test child dies of SIGTERM without a word.
  std::unique_ptr<Service> service = Install(L"svc", L"sleep 20000");
  ASSERT_EQ(service->Start(), 0);
  const int pid = Status(*service).processId;
  started_.emplace_back(pid, ReadProcessStartTime(pid));
  // Make it look running, as a real service would report.
  const std::uint64_t start = ReadProcessStartTime(pid).value();
  WriteFile(RecordPath("svc"), "portavo-service-status 1\nstate=4\ncheckpoint=0\nwaithint=0\npid=" +
                                   std::to_string(pid) + "\nstarttime=" + std::to_string(start) +
                                   "\nsequence=5\n");
  EXPECT_EQ(Status(*service).currentState, kServiceRunning);
  ServiceStatus status;
  ASSERT_EQ(service->SendStop(status), 0);
  EXPECT_EQ(status.currentState, kServiceStopped);
  // The ended process is reaped in the background; give that a moment.
  for (int i = 0; i < 200 && ReadProcessStartTime(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(ReadProcessStartTime(pid));
}

TEST_F(ServiceManagerTest, ReporterWritesThisProcessAndAStaleRecordReadsStopped) {
  std::unique_ptr<Service> service = Install(L"Reported", L"exit 0");
  ASSERT_TRUE(service);
  ServiceStatusReporter reporter(L"REPORTED");
  ASSERT_TRUE(reporter.Report(kServiceStopPending, 3, 700));
  ServiceStatus status = Status(*service);
  EXPECT_EQ(status, (ServiceStatus{kServiceStopPending, 3, 700, static_cast<int>(::getpid())}));
  ASSERT_TRUE(reporter.Report(kServiceStopped, 0, 0));
  EXPECT_EQ(Status(*service), (ServiceStatus{kServiceStopped, 0, 0, 0}));

  // A sound record whose id now belongs to a process started later.
  WriteFile(RecordPath("reported"),
            "portavo-service-status 1\nstate=4\ncheckpoint=0\nwaithint=0\npid=" +
                std::to_string(::getpid()) + "\nstarttime=1\nsequence=1\n");
  EXPECT_EQ(Status(*service).currentState, kServiceStopped);

  ScopedEnv named(std::string(kServiceNameVariable), "Reported");
  std::unique_ptr<ServiceStatusReporter> own = ServiceStatusReporter::ForThisProcess();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->name(), L"Reported");
  ScopedEnv bad(std::string(kServiceNameVariable), "../x");
  EXPECT_FALSE(ServiceStatusReporter::ForThisProcess());
}

TEST_F(ServiceManagerTest, StartRefusals) {
  std::unique_ptr<Service> disabled = Install(L"off", L"exit 0", kServiceDisabled);
  EXPECT_EQ(disabled->Start(), kServiceErrorDisabled);

  ServiceConfig config;
  config.imagePath = L"\"" + root_.Wide("missing/program") + L"\" -start";
  ASSERT_EQ(manager_->CreateService(L"missing", config), 0);
  int error = 0;
  std::unique_ptr<Service> missing = manager_->OpenService(L"missing", error);
  EXPECT_EQ(missing->Start(), ENOENT);
  EXPECT_EQ(Status(*missing).currentState, kServiceStopped);
}

// A record that is there but is no record: the service's state is unknown,
// and its process is found by the program it runs. The test child dies of
// SIGTERM without reporting, so the manager itself makes the record sound.
TEST_F(ServiceManagerTest, DamagedRecordFailsTheQueryAndItsRunningProgramIsStillFound) {
  std::unique_ptr<Service> service = Install(L"svc", L"sleep 20000");
  ASSERT_TRUE(service);
  struct Case {
    const char* name;
    std::function<std::string(int pid)> record;
  };
  const std::string sound = "portavo-service-status 1\nstate=4\ncheckpoint=0\nwaithint=0\npid=";
  const Case cases[] = {
      {"empty", [](int) { return std::string(); }},
      {"garbage",
       [](int) {
         return std::string(
             "\x7f"
             "ELF\x02\x01\x01\0\0\0",
             10);
       }},
      {"oversized",
       [&](int pid) {
         return sound + std::to_string(pid) + "\nstarttime=1\nsequence=1\n" +
                std::string(5000, '\n');
       }},
      {"truncated", [&](int pid) { return sound + std::to_string(pid); }},
      {"names a process that is not the service's",
       [&](int) { return sound + std::to_string(::getpid()) + "\nstarttime=1\nsequ"; }},
      {"state out of range",
       [](int pid) {
         return "portavo-service-status 1\nstate=9\ncheckpoint=0\nwaithint=0\npid=" +
                std::to_string(pid) + "\nstarttime=1\nsequence=1\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(service->Start(), 0);
    ServiceStatus status = Status(*service);
    const int pid = status.processId;
    started_.emplace_back(pid, ReadProcessStartTime(pid));
    ASSERT_TRUE(ReachedItsProgram(pid));
    WriteFile(RecordPath("svc"), c.record(pid));

    status = {9, 9, 9, 9};
    EXPECT_EQ(service->QueryStatus(status), kServiceErrorRecordDamaged);
    EXPECT_EQ(status, (ServiceStatus{9, 9, 9, 9}));
    EXPECT_EQ(service->Start(), kServiceErrorAlreadyRunning);

    ASSERT_EQ(service->SendStop(status), 0);
    EXPECT_EQ(status.currentState, kServiceStopped);
    EXPECT_FALSE(ReadProcessStartTime(pid));
    EXPECT_EQ(Status(*service), (ServiceStatus{kServiceStopped, 0, 0, 0}));

    // Nothing runs: stop says so and start starts afresh.
    WriteFile(RecordPath("svc"), c.record(pid));
    EXPECT_EQ(service->SendStop(status), kServiceErrorNotActive);
    EXPECT_EQ(Status(*service).currentState, kServiceStopped);
    WriteFile(RecordPath("svc"), c.record(pid));
    ASSERT_EQ(service->Start(), 0);
    status = Status(*service);
    started_.emplace_back(status.processId, ReadProcessStartTime(status.processId));
    EXPECT_EQ(status.currentState, kServiceStartPending);
    ASSERT_EQ(::kill(status.processId, SIGKILL), 0);
    EXPECT_TRUE(WaitUntil([&] { return Status(*service).currentState == kServiceStopped; }));
  }

  fs::remove(RecordPath("svc"));
  fs::create_directory(RecordPath("svc"));
  ServiceStatus status;
  EXPECT_EQ(service->QueryStatus(status), kServiceErrorRecordDamaged) << "a folder";
}

// With a damaged record, the process started as the service is the one
// stopped; a process started as another service with the same program is
// never taken for it; when the processes running the program cannot be
// told apart, none is stopped.
TEST_F(ServiceManagerTest, DamagedRecordTellsTheServicesProcessApart) {
  std::unique_ptr<Service> service = Install(L"svc", L"sleep 20000");
  ASSERT_TRUE(service);
  std::vector<ChildProcess> others(3);
  const auto startOther = [&](ChildProcess& child, std::vector<std::string> environment) {
    ASSERT_TRUE(child.Start(PORTAVO_TEST_CHILD, {"test_child", "sleep", "20000"},
                            {.environment = std::move(environment)}));
    started_.emplace_back(child.pid(), ReadProcessStartTime(child.pid()));
    ASSERT_TRUE(ReachedItsProgram(child.pid()));
  };
  ChildProcess& otherService = others[0];
  startOther(otherService, {std::string(kServiceNameVariable) + "=other"});
  startOther(others[1], {});
  ASSERT_EQ(service->Start(), 0);
  const int servicePid = Status(*service).processId;
  started_.emplace_back(servicePid, ReadProcessStartTime(servicePid));
  ASSERT_TRUE(ReachedItsProgram(servicePid));

  WriteFile(RecordPath("svc"), "");
  ServiceStatus status;
  ASSERT_EQ(service->SendStop(status), 0);
  EXPECT_FALSE(ReadProcessStartTime(servicePid));
  EXPECT_TRUE(ReadProcessStartTime(others[0].pid()));
  EXPECT_TRUE(ReadProcessStartTime(others[1].pid()));

  // A plain process of the program runs: start refuses a second, and stop
  // does not take it for the service's.
  WriteFile(RecordPath("svc"), "");
  EXPECT_EQ(service->Start(), kServiceErrorAlreadyRunning);
  EXPECT_EQ(service->SendStop(status), kServiceErrorRecordDamaged);
  EXPECT_TRUE(ReadProcessStartTime(others[1].pid()));
  // Two, and none started as the service: nothing is stopped.
  startOther(others[2], {});
  EXPECT_EQ(service->SendStop(status), kServiceErrorRecordDamaged);
  EXPECT_TRUE(ReadProcessStartTime(others[1].pid()));
  EXPECT_TRUE(ReadProcessStartTime(others[2].pid()));
  // The id a damaged record still holds tells them apart.
  WriteFile(RecordPath("svc"), "portavo-service-status 1\nstate=4\ncheckpoint=0\npid=" +
                                   std::to_string(others[2].pid()) + "\nstartt");
  ASSERT_EQ(service->SendStop(status), 0);
  EXPECT_EQ(status.currentState, kServiceStopped);
  EXPECT_EQ(others[2].Wait(), kSignalExitBase + SIGTERM);
  EXPECT_TRUE(ReadProcessStartTime(others[1].pid()));
  ::kill(others[1].pid(), SIGKILL);
  others[1].Wait();
  // Only the other service's process runs the program: the service starts.
  ASSERT_EQ(service->Start(), 0);
  status = Status(*service);
  started_.emplace_back(status.processId, ReadProcessStartTime(status.processId));
  EXPECT_EQ(status.currentState, kServiceStartPending);
  EXPECT_TRUE(ReadProcessStartTime(otherService.pid()));
  ::kill(otherService.pid(), SIGKILL);
  otherService.Wait();
}

// A process is a service's when it was started as that service and the
// service's record names it (or is damaged); the variable alone, which any
// process may carry, is not enough.
TEST_F(ServiceManagerTest, TheServiceOfAProcessIsConfirmedByItsRecord) {
  std::unique_ptr<Service> service = Install(L"velapre", L"sleep 20000");
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), 0);
  const int pid = Status(*service).processId;
  started_.emplace_back(pid, ReadProcessStartTime(pid));
  ASSERT_TRUE(ReachedItsProgram(pid));
  ChildProcess pretender;
  ASSERT_TRUE(pretender.Start(PORTAVO_TEST_CHILD, {"test_child", "sleep", "20000"},
                              {.environment = {std::string(kServiceNameVariable) + "=velapre"}}));
  started_.emplace_back(pretender.pid(), ReadProcessStartTime(pretender.pid()));
  ASSERT_TRUE(ReachedItsProgram(pretender.pid()));

  EXPECT_EQ(manager_->ServiceOfProcess(pid), std::optional<std::wstring>(L"velapre"));
  EXPECT_EQ(manager_->ServiceOfProcess(pretender.pid()), std::nullopt);
  EXPECT_EQ(manager_->ServiceOfProcess(::getpid()), std::nullopt);
  WriteFile(RecordPath("velapre"), "");
  EXPECT_EQ(manager_->ServiceOfProcess(pid), std::optional<std::wstring>(L"velapre"));
  ::kill(pretender.pid(), SIGKILL);
  pretender.Wait();
}

// Every file the manager and the registry write below the system root is
// private, whatever the umask.
TEST_F(ServiceManagerTest, FilesAreWrittenPrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    TempDir root;
    ScopedEnv sysroot("PORTAVO_SYSROOT", (root.path() / "sys").string());
    struct RestoreUmask {
      mode_t previous;
      ~RestoreUmask() { ::umask(previous); }
    } restore{::umask(mask)};
    int error = 0;
    std::unique_ptr<ServiceManager> manager = OpenSystemServiceManager(error);
    ASSERT_TRUE(manager) << error;
    std::unique_ptr<Registry> held = OpenSystemRegistry();  // keeps -wal and -shm
    ASSERT_TRUE(held);
    ServiceConfig config;
    config.imagePath = L"\"" + fs::path(PORTAVO_TEST_CHILD).wstring() + L"\" exit 0";
    ASSERT_EQ(manager->CreateService(L"svc", config), 0);
    ASSERT_TRUE(ServiceStatusReporter(L"svc").Report(kServiceStopped, 0, 0));

    const fs::path sys = root.path() / "sys";
    for (const fs::path& file :
         {sys / "registry.db", sys / "registry.db-wal", sys / "registry.db-shm",
          sys / "run/services/svc", sys / "run/service-locks/svc"}) {
      struct stat info {};
      ASSERT_EQ(::lstat(file.c_str(), &info), 0) << file;
      EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    }
    for (const fs::path& folder : {sys, sys / "run", sys / "run/services"}) {
      struct stat info {};
      ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(sys / "run")) {
      ++entries;
    }
    EXPECT_EQ(entries, 2u) << "nothing but services and service-locks";
  }
}

TEST(ServiceRecordTest, SalvagedIdIsTheOnlyValidPidLine) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<int> pid;
  };
  const Case cases[] = {
      {"last line cut", "state=4\npid=1234", 1234},
      {"among garbage", "\x01\x02\npid=77\nstart", 77},
      {"largest id", "pid=2147483647\n", 2147483647},
      {"none", "state=4\nwaithint=0\n", std::nullopt},
      {"two", "pid=5\npid=6\n", std::nullopt},
      {"zero", "pid=0\n", std::nullopt},
      {"leading zero", "pid=012\n", std::nullopt},
      {"too large", "pid=2147483648\n", std::nullopt},
      {"not at the start of its line", "xpid=5\n", std::nullopt},
      {"trailing blank", "pid=5 \n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_detail::SalvageServiceRecordPid(c.text), c.pid) << c.name;
  }
}

}  // namespace
}  // namespace portavo
