// The service manager's contract, run against the machine's service manager
// (in a system root of its own) and against the fake, so that tests written
// against the fake hold for the real one.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#include "platform/services/service_manager.h"
#include "platform/services/service_record.h"
#include "testing/fake_service_manager.h"
#include "testing/kill_process.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;

// A service manager under test, and what stands in for the service's own
// process: its reports.
class ServicesUnderTest {
 public:
  virtual ~ServicesUnderTest() = default;
  virtual ServiceManager& manager() = 0;
  // The command line of a program that a service can run.
  virtual std::wstring ImagePath() const = 0;
  // The started service `name`, whose process is `status.processId`,
  // reports `status`; only where CanReport says so.
  virtual bool CanReport() const { return true; }
  virtual void Report(const std::wstring& name, const ServiceStatus& status) = 0;
};

// On Windows the manager is the machine's: the services a case made are
// deleted at its end.
class SystemServices final : public ServicesUnderTest {
 public:
  SystemServices() {
    int error = 0;
    system_ = OpenSystemServiceManager(error, {.controlTimeoutMs = 2000});
  }
  ~SystemServices() override {
    for (const auto& [pid, start] : started_) {
      if (ReadProcessStartTime(pid) == start) {
        testing::KillProcess(pid);
      }
    }
    for (const std::wstring& name : manager_.created) {
      int error = 0;
      if (std::unique_ptr<Service> service = system_->OpenService(name, error)) {
        ServiceStatus status;
        if (service->QueryStatus(status) == kServiceOk && status.processId > 0) {
          testing::KillProcess(status.processId);
        }
        service->Delete();
      }
    }
  }
  ServiceManager& manager() override { return manager_; }
  std::wstring ImagePath() const override {
    return L"\"" + fs::path(PORTAVO_TEST_CHILD).wstring() + L"\" sleep 20000";
  }
#ifdef _WIN32
  // Only a service's own process reports its state, through the service
  // control dispatcher.
  bool CanReport() const override { return false; }
  void Report(const std::wstring&, const ServiceStatus&) override {}
#else
  // Writes the record as the service's process would, with the moment that
  // process started, so that it reads as the service's own.
  void Report(const std::wstring& name, const ServiceStatus& status) override {
    const std::optional<std::uint64_t> start = ReadProcessStartTime(status.processId);
    ASSERT_TRUE(start);
    started_.emplace_back(status.processId, *start);
    std::string file;
    for (const wchar_t c : FoldRegistryName(name)) {
      file.push_back(static_cast<char>(c));
    }
    service_detail::StatusRecord record;
    record.state = status.currentState;
    record.checkPoint = status.checkPoint;
    record.waitHint = status.waitHint;
    record.processId = status.processId;
    record.startTime = *start;
    record.sequence = ++sequence_;
    testing::WriteFile(root_.path() / "run" / "services" / file,
                       service_detail::FormatServiceRecord(record));
  }
#endif

 private:
  // The system's manager, keeping the names of the services made through it.
  class Recording final : public ServiceManager {
   public:
    explicit Recording(SystemServices& owner) : owner_(owner) {}
    std::unique_ptr<Service> OpenService(std::wstring_view name, int& error) override {
      return owner_.system_->OpenService(name, error);
    }
    int CreateService(std::wstring_view name, const ServiceConfig& config) override {
      const int result = owner_.system_->CreateService(name, config);
      if (result == kServiceOk) {
        created.emplace_back(name);
      }
      return result;
    }
    std::optional<std::wstring> ServiceOfProcess(int pid) override {
      return owner_.system_->ServiceOfProcess(pid);
    }
    std::vector<std::wstring> created;

   private:
    SystemServices& owner_;
  };

  testing::TempDir root_;
  testing::ScopedEnv sysroot_{"PORTAVO_SYSROOT", root_.path().string()};
  std::unique_ptr<ServiceManager> system_;
  Recording manager_{*this};
  std::vector<std::pair<int, std::uint64_t>> started_;
  std::uint64_t sequence_ = 100;
};

class FakeServices final : public ServicesUnderTest {
 public:
  FakeServices() {
    int error = 0;
    manager_ = fake_.Opener()(error);
  }
  ServiceManager& manager() override { return *manager_; }
  std::wstring ImagePath() const override { return L"/opt/vela/VelaServer.exe -start"; }
  void Report(const std::wstring& name, const ServiceStatus& status) override {
    // The entry must already exist, since at() does not add one: a report for a service that was
    // not installed fails instead of creating it.
    fake_.services.at(name).status = status;
  }

 private:
  // Declared before the manager made from it, so that the manager is destroyed first.
  testing::FakeServiceManager fake_;
  std::unique_ptr<ServiceManager> manager_;
};

// Holds a factory and not an object, so that each test builds its own services and none sees what
// another installed.
struct Implementation {
  const char* name;
  std::unique_ptr<ServicesUnderTest> (*make)();
};

class ServiceManagerContractTest : public ::testing::TestWithParam<Implementation> {
 protected:
  ServiceManagerContractTest() : under_(GetParam().make()) {}

  ServiceManager& manager() { return under_->manager(); }

  // Installs `name` and opens it.
  std::unique_ptr<Service> Install(const std::wstring& name,
                                   std::uint32_t startType = kServiceDemandStart) {
    ServiceConfig config;
    config.imagePath = under_->ImagePath();
    config.startType = startType;
    // ASSERT cannot be used in a function that returns a value, so a failure here is only noted;
    // callers check the returned pointer before using it.
    EXPECT_EQ(manager().CreateService(name, config), kServiceOk);
    int error = -1;
    std::unique_ptr<Service> service = manager().OpenService(name, error);
    EXPECT_EQ(error, kServiceOk);
    return service;
  }

  ServiceStatus Status(Service& service) {
    // Filled with nines so that a field QueryStatus leaves unwritten shows up in the comparison.
    ServiceStatus status{9, 9, 9, 9};
    EXPECT_EQ(service.QueryStatus(status), kServiceOk);
    return status;
  }

  std::unique_ptr<ServicesUnderTest> under_;
};

// Stopped, with check point, wait hint and process id all zero.
constexpr ServiceStatus kNeverRan{kServiceStopped, 0, 0, 0};

TEST_P(ServiceManagerContractTest, NamesCompareWithoutRegardToTheCaseOfLetters) {
  ServiceConfig config;
  config.imagePath = under_->ImagePath();
  config.displayName = L"Velastore";
  config.startType = kServiceAutoStart;
  ASSERT_EQ(manager().CreateService(L"KVela3", config), kServiceOk);
  EXPECT_EQ(manager().CreateService(L"kvela3", config), kServiceErrorExists);
  EXPECT_EQ(manager().CreateService(L"KVELA3", config), kServiceErrorExists);

  int error = -1;
  std::unique_ptr<Service> service = manager().OpenService(L"kVELA3", error);
  ASSERT_TRUE(service) << error;
  // The open service carries the spelling it was opened with, not "KVela3", under which it was
  // installed.
  EXPECT_EQ(service->name(), L"kVELA3");
  ServiceConfig read;
  ASSERT_EQ(service->QueryConfig(read), kServiceOk);
  EXPECT_EQ(read.imagePath, config.imagePath);
  EXPECT_EQ(read.displayName, L"Velastore");
  EXPECT_EQ(read.startType, kServiceAutoStart);

  // Without a display name the service shows its name.
  config.displayName.clear();
  ASSERT_EQ(manager().CreateService(L"Other", config), kServiceOk);
  service = manager().OpenService(L"OTHER", error);
  ASSERT_TRUE(service) << error;
  ASSERT_EQ(service->QueryConfig(read), kServiceOk);
  // The fallback is the spelling given at installation: "Other", although the service was opened
  // as "OTHER".
  EXPECT_EQ(read.displayName, L"Other");
}

TEST_P(ServiceManagerContractTest, BadNamesAndConfigurationsAreRefused) {
  ServiceConfig config;
  config.imagePath = under_->ImagePath();
  int error = -1;
  // A well-formed name that is not installed gives a different error from the malformed names
  // below.
  EXPECT_FALSE(manager().OpenService(L"missing", error));
  EXPECT_EQ(error, kServiceErrorDoesNotExist);

  struct NameCase {
    const char* name;
    std::wstring serviceName;
  };
  // The "delete" text is split in two literals because a hex escape takes every hex digit that
  // follows, and the "b" would become part of it.
  const NameCase names[] = {
      {"empty", L""},
      {"dot", L"."},
      {"dot dot", L".."},
      {"slash", L"a/b"},
      {"backslash", L"a\\b"},
      {"line feed", L"a\nb"},
      {"delete",
       L"a\x7f"
       L"b"},
      {"too long", std::wstring(300, L'x')},
  };
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.name);
    error = -1;
    EXPECT_FALSE(manager().OpenService(c.serviceName, error));
    EXPECT_EQ(error, kServiceErrorInvalidName);
    EXPECT_EQ(manager().CreateService(c.serviceName, config), kServiceErrorInvalidName);
  }

  struct ConfigCase {
    const char* name;
    std::wstring imagePath;
    std::uint32_t startType;
  };
  // Each case breaks one rule and keeps the other value valid, so the refusal can come only from
  // that rule.
  const ConfigCase configs[] = {
      {"no command line", L"", kServiceDemandStart},
      {"start type below automatic", under_->ImagePath(), 1},
      {"start type above disabled", under_->ImagePath(), 5},
  };
  for (const ConfigCase& c : configs) {
    SCOPED_TRACE(c.name);
    config.imagePath = c.imagePath;
    config.startType = c.startType;
    EXPECT_EQ(manager().CreateService(L"bad", config), static_cast<int>(kRegInvalidParameter));
    // A refused creation must leave nothing behind. The cases share the name "bad", so a service
    // left by one of them would be found here.
    EXPECT_FALSE(manager().OpenService(L"bad", error));
    EXPECT_EQ(error, kServiceErrorDoesNotExist);
  }
}

TEST_P(ServiceManagerContractTest, StoppedServiceRefusesTheStopAndDisabledOneTheStart) {
  std::unique_ptr<Service> service = Install(L"svc");
  ASSERT_TRUE(service);
  EXPECT_EQ(Status(*service), kNeverRan);
  ServiceStatus status{9, 9, 9, 9};
  // A refused stop still fills in the status, so the nines must be gone afterwards.
  EXPECT_EQ(service->SendStop(status), kServiceErrorNotActive);
  EXPECT_EQ(status, kNeverRan);

  std::unique_ptr<Service> disabled = Install(L"off", kServiceDisabled);
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->Start(), kServiceErrorDisabled);
  EXPECT_EQ(Status(*disabled), kNeverRan);
}

// While a service starts or stops it takes no control, and while its
// process runs it is not started again.
TEST_P(ServiceManagerContractTest, StartingStoppingAndRunningServiceRefuseControls) {
  if (!under_->CanReport()) {
    GTEST_SKIP() << "only a service's own process reports its state (through the service "
                    "control dispatcher), and the test child is no service";
  }
  std::unique_ptr<Service> service = Install(L"Svc");
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), kServiceOk);
  const ServiceStatus started = Status(*service);
  EXPECT_EQ(started.currentState, kServiceStartPending);
  EXPECT_EQ(started.checkPoint, 0u);
  EXPECT_EQ(started.waitHint, 2000u);
  ASSERT_GT(started.processId, 0);

  struct Case {
    const char* name;
    ServiceStatus status;
    int stopResult;
  };
  const int pid = started.processId;
  const Case cases[] = {
      {"start pending", started, kServiceErrorCannotAcceptControl},
      {"start pending, reported",
       {kServiceStartPending, 2, 5000, pid},
       kServiceErrorCannotAcceptControl},
      {"stop pending", {kServiceStopPending, 1, 3000, pid}, kServiceErrorCannotAcceptControl},
      // The stop of a running service is not tried here: what the service
      // answers is the fake's script.
      {"running", {kServiceRunning, 0, 0, pid}, kServiceOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status != started) {
      under_->Report(L"SVC", c.status);
    }
    EXPECT_EQ(Status(*service), c.status);
    EXPECT_EQ(service->Start(), kServiceErrorAlreadyRunning);
    if (c.stopResult != kServiceOk) {
      ServiceStatus status{9, 9, 9, 9};
      EXPECT_EQ(service->SendStop(status), c.stopResult);
      EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(Status(*service), c.status);
  }
}

TEST_P(ServiceManagerContractTest, DeletedServiceCannotBeOpenedAndReadsAsNeverRun) {
  std::unique_ptr<Service> service = Install(L"Gone");
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Delete(), kServiceOk);
  int error = -1;
  EXPECT_FALSE(manager().OpenService(L"gone", error));
  EXPECT_EQ(error, kServiceErrorDoesNotExist);

  ServiceConfig config;
  // The object opened before the deletion is still held. Calls that need the installed entry now
  // say it does not exist, while the status reads as never run and a stop finds nothing active.
  EXPECT_EQ(service->Delete(), kServiceErrorDoesNotExist);
  EXPECT_EQ(service->QueryConfig(config), kServiceErrorDoesNotExist);
  EXPECT_EQ(service->Start(), kServiceErrorDoesNotExist);
  EXPECT_EQ(Status(*service), kNeverRan);
  ServiceStatus status{9, 9, 9, 9};
  EXPECT_EQ(service->SendStop(status), kServiceErrorNotActive);
  EXPECT_EQ(status, kNeverRan);

  // The name is free again, in any case.
  config.imagePath = under_->ImagePath();
  // The old object is still open here, so holding it must not keep the name taken.
  EXPECT_EQ(manager().CreateService(L"GONE", config), kServiceOk);
  EXPECT_TRUE(manager().OpenService(L"gone", error)) << error;
}

TEST_P(ServiceManagerContractTest, APlainProcessIsNoService) {
  // The test's own process was not started as a service, so the lookup must give no name at all.
  EXPECT_EQ(manager().ServiceOfProcess(CurrentProcessId()), std::nullopt);
}

// The lambdas convert to the base pointer themselves, because their return type must match the
// function pointer in Implementation exactly. The last one turns the names into the test suffixes
// "System" and "Fake".
INSTANTIATE_TEST_SUITE_P(
    Implementations, ServiceManagerContractTest,
    ::testing::Values(
        Implementation{
            "System",
            [] { return std::unique_ptr<ServicesUnderTest>(std::make_unique<SystemServices>()); }},
        Implementation{
            "Fake",
            [] { return std::unique_ptr<ServicesUnderTest>(std::make_unique<FakeServices>()); }}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace portavo
