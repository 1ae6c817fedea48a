/*
 * Drives the service manager from outside: tests install services whose image path is a helper
 * program, start and stop them, and compare the states, process ids and error codes that come
 * back. The fixture points PORTAVO_SYSROOT at a temporary folder before it opens the manager, so
 * on POSIX the registry and the status records live and die with the test. Many POSIX tests
 * overwrite a service's record file between two calls to put the manager in front of a state the
 * helper would not report itself. On Windows those tests are skipped and the others run against
 * the machine's own service manager. Started processes and installed names are collected along the
 * way, so that the destructor can clear up after a failed assertion too.
 */
#include "platform/services/service_manager.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes/child_process.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#ifndef _WIN32
#include "platform/services/service_record.h"
#include "platform/services/service_status_reporter.h"
#endif
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

#ifndef _WIN32
// Whether process `pid` has reached its program: until then its arguments
// and environment (and so its system root) cannot be read.
bool ReachedItsProgram(int pid) {
  // Three is the argument count of both ways the sleeping helper is launched here: the image path
  // followed by `sleep 20000`, and the list test_child, sleep, 20000. A helper started with
  // another number of arguments would time out in this wait.
  return WaitUntil([pid] {
    std::vector<std::string> argv;
    return SystemProcessTable().ReadCommandLine(pid, argv) && argv.size() == 3;
  });
}
#endif

// Fixture whose member order matters: root_ is created first, sysroot_ then points the environment
// at it, and only after that does the constructor body open the manager. Destruction runs the
// other way round, so the manager goes before the variable is restored and the folder removed.
class ServiceManagerTest : public ::testing::Test {
 protected:
  ServiceManagerTest() {
    int error = 0;
    // The 2000 ms set here come back as the wait hint of a service that has not reported yet, and
    // they are the limit the test of a refused stop must stay well under. If one changes, the
    // others must follow.
    manager_ = OpenSystemServiceManager(error, {.controlTimeoutMs = 2000});
  }
  ~ServiceManagerTest() override {
#ifdef _WIN32
    // The service manager is the machine's: what a test installed goes,
    // stopped first so that it goes at once.
    for (const std::wstring& name : installed_) {
      int error = 0;
      std::unique_ptr<Service> service = manager_->OpenService(name, error);
      ServiceStatus status;
      // A name the test deleted itself, or never got to create, opens as null and is passed over.
      // The wait for the stopped state is entered only if the stop was accepted, so a service that
      // was not running costs no time here.
      if (service && service->SendStop(status) == 0) {
        WaitUntil([&] { return Status(*service).currentState == kServiceStopped; });
      }
      if (service) {
        service->Delete();
      }
    }
#else
    // The start time is compared because the system may reuse an id: if the process has ended and
    // a stranger now has its number, the start times differ and the stranger is left alone.
    for (const auto& [pid, start] : started_) {
      if (ReadProcessStartTime(pid) == start) {
        ::kill(pid, SIGKILL);
      }
    }
#endif
  }

  // A service name of this test. The service manager of Windows is the
  // machine's, shared by every test process: there the name carries this
  // process's id, and the service is removed when the test ends.
  std::wstring Name(const std::wstring& base) {
#ifdef _WIN32
    // With process id 4321, "off" becomes "off-4321". The name is noted before the service is
    // created, so even a half-finished installation is looked at in the destructor.
    const std::wstring name = base + L"-" + std::to_wstring(CurrentProcessId());
    installed_.push_back(name);
    return name;
#else
    return base;
#endif
  }

  // A service running the test child with `steps`.
  std::unique_ptr<Service> Install(const std::wstring& name, const std::wstring& steps,
                                   std::uint32_t startType = kServiceDemandStart) {
    ServiceConfig config;
    // The quotes keep a program path with blanks in one piece; what follows the closing quote is
    // split into the program's arguments.
    config.imagePath = L"\"" + fs::path(PORTAVO_TEST_CHILD).wstring() + L"\" " + steps;
    config.startType = startType;
    // EXPECT rather than ASSERT, because the fatal macros return without a value and cannot be
    // used in a function that returns one. Callers notice a failed installation by the null
    // service.
    EXPECT_EQ(manager_->CreateService(name, config), 0);
    int error = 0;
    return manager_->OpenService(name, error);
  }

  // A service running the test service program with `arguments`.
  std::unique_ptr<Service> InstallProgram(const std::wstring& name, const std::wstring& arguments) {
    // Unlike the child used by Install, this program reports its own states, so services made here
    // can get past start pending without a record written by the test.
    ServiceConfig config;
    config.imagePath = L"\"" + fs::path(PORTAVO_TEST_SERVICE).wstring() + L"\" " + arguments;
    EXPECT_EQ(manager_->CreateService(name, config), 0);
    int error = 0;
    return manager_->OpenService(name, error);
  }

  // Remembers the process of a started service, to be ended with the test.
  void Started(int pid) {
#ifndef _WIN32
    // Call this while the process is still running: the start time read now is what later
    // identifies it, the id alone is not enough.
    started_.emplace_back(pid, ReadProcessStartTime(pid));
#else
    static_cast<void>(pid);
#endif
  }

  // Expects the query to succeed, so it must not be called while the record is damaged; the tests
  // call QueryStatus directly there. It is fit for polling, since each call asks the manager
  // afresh.
  ServiceStatus Status(Service& service) {
    ServiceStatus status;
    EXPECT_EQ(service.QueryStatus(status), 0);
    return status;
  }

  // Takes the lower-case form, as the record's file name is folded: the service "Reported" has its
  // record in "reported".
  fs::path RecordPath(const std::string& foldedName) {
    return root_.path() / "run" / "services" / foldedName;
  }

  TempDir root_;
  // Must stay below root_, whose path it reads while being initialized.
  ScopedEnv sysroot_{"PORTAVO_SYSROOT", root_.path().string()};
  std::unique_ptr<ServiceManager> manager_;
  std::vector<std::pair<int, std::optional<std::uint64_t>>> started_;
  std::vector<std::wstring> installed_;
};

TEST_F(ServiceManagerTest, ConfigurationLivesInTheRegistry) {
  ASSERT_TRUE(manager_);
  ServiceConfig config;
  config.imagePath = L"\"/opt/vela srv/VelaServer.exe\" -start -h";
  config.displayName = L"Velastore";
  config.startType = kServiceAutoStart;
  const std::wstring name = Name(L"KVela3");
  std::wstring folded = name;
  for (wchar_t& c : folded) {
    // Folds ASCII letters alone, so "KVela3" becomes "kvela3" and the digits and hyphen of the
    // Windows suffix stay as they are.
    c = c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
  }
  ASSERT_EQ(manager_->CreateService(name, config), 0);
  // Names that differ only in case are the same service, so the second creation must fail and not
  // overwrite the first.
  EXPECT_EQ(manager_->CreateService(folded, config), kServiceErrorExists);

  std::unique_ptr<Registry> registry = OpenSystemRegistry();
  std::wstring text;
  ASSERT_EQ(ReadRegistryString(*registry, RegistryRoot::kLocalMachine,
                               L"SYSTEM\\CurrentControlSet\\Services\\" + name, L"ImagePath", text,
                               false),
            kRegOk);
  // The image path is stored exactly as given, quotes and arguments included; splitting it is left
  // to the start.
  EXPECT_EQ(text, config.imagePath);
  EXPECT_EQ(ServiceConfigKey(name), L"SYSTEM\\CurrentControlSet\\Services\\" + name);

  int error = 0;
  std::unique_ptr<Service> service = manager_->OpenService(folded, error);
  ASSERT_TRUE(service) << error;
  ServiceConfig read;
  ASSERT_EQ(service->QueryConfig(read), 0);
  EXPECT_EQ(read.imagePath, config.imagePath);
  EXPECT_EQ(read.displayName, L"Velastore");
  EXPECT_EQ(read.startType, kServiceAutoStart);
  EXPECT_EQ(Status(*service).currentState, kServiceStopped);

  ASSERT_EQ(service->Delete(), 0);
  EXPECT_FALSE(manager_->OpenService(folded, error));
  EXPECT_EQ(error, kServiceErrorDoesNotExist);
  // The handle outlives the service it was opened for. A second deletion through it must report
  // the missing service, not success.
  EXPECT_EQ(service->Delete(), kServiceErrorDoesNotExist);

  // An empty name, a parent folder step, both kinds of slash, a line break and 300 characters.
  // Since the name becomes part of a registry key and, on POSIX, a file name, a separator let
  // through could reach another place.
  for (const std::wstring& bad :
       {std::wstring(), std::wstring(L".."), std::wstring(L"a/b"), std::wstring(L"a\\b"),
        std::wstring(L"a\nb"), std::wstring(300, L'x')}) {
    EXPECT_FALSE(manager_->OpenService(bad, error));
    // Checked as well as the null result, so that a malformed name is told apart from a
    // well-formed one that is not installed.
    EXPECT_EQ(error, kServiceErrorInvalidName);
    EXPECT_EQ(manager_->CreateService(bad, config), kServiceErrorInvalidName);
  }
}

TEST_F(ServiceManagerTest, StartedServiceIsPendingUntilItReportsAndStoppedWhenItsProcessIsGone) {
#ifdef _WIN32
  GTEST_SKIP() << "the test child never talks to a service dispatcher, which the service manager "
                  "of Windows waits for, and the status record that outlives a crash is the POSIX "
                  "stand-in's; see ServiceProgramReportsItsStatesThroughTheManager";
#else
  // The child just sleeps and reports nothing, which holds the service in start pending for the
  // whole test.
  std::unique_ptr<Service> service = Install(L"svc", L"sleep 20000");
  ASSERT_TRUE(service);
  ServiceStatus status;
  // A refused stop still fills in the status, here and in the start pending case below, so a
  // caller can see why it was refused.
  EXPECT_EQ(service->SendStop(status), kServiceErrorNotActive);
  EXPECT_EQ(status.currentState, kServiceStopped);

  ASSERT_EQ(service->Start(), 0);
  status = Status(*service);
  started_.emplace_back(status.processId, ReadProcessStartTime(status.processId));
  EXPECT_EQ(status.currentState, kServiceStartPending);
  // The service has given no hint of its own, so this is the fixture's control timeout.
  EXPECT_EQ(status.waitHint, 2000u);
  ASSERT_GT(status.processId, 0);
  EXPECT_EQ(service->Start(), kServiceErrorAlreadyRunning);
  EXPECT_EQ(service->SendStop(status), kServiceErrorCannotAcceptControl);
  EXPECT_EQ(status.currentState, kServiceStartPending);

  // A crash leaves the record behind; it reads as stopped.
  ::kill(status.processId, SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return Status(*service).currentState == kServiceStopped; }));
  EXPECT_EQ(Status(*service).processId, 0);
  // The file is still there, so the stopped state above came from checking the process and not
  // from a missing record.
  EXPECT_TRUE(fs::exists(RecordPath("svc")));
#endif
}

TEST_F(ServiceManagerTest, StopControlIsSigtermAndAnEndedProcessAnswersIt) {
#ifdef _WIN32
  GTEST_SKIP() << "the stop control is SIGTERM and the status a record file only in the POSIX "
                  "stand-in; on Windows it reaches the service's control handler";
#else
  // The test child dies of SIGTERM without a word.
  std::unique_ptr<Service> service = Install(L"svc", L"sleep 20000");
  ASSERT_EQ(service->Start(), 0);
  const int pid = Status(*service).processId;
  started_.emplace_back(pid, ReadProcessStartTime(pid));
  // Make it look running, as a real service would report.
  const std::uint64_t start = ReadProcessStartTime(pid).value();
  // The id and the start time must both be those of the live process; with another start time the
  // record would count as stale and read as stopped. State 4 reads as running, which is needed
  // because a stop is refused during start pending.
  WriteFile(RecordPath("svc"), "portavo-service-status 1\nstate=4\ncheckpoint=0\nwaithint=0\npid=" +
                                   std::to_string(pid) + "\nstarttime=" + std::to_string(start) +
                                   "\nsequence=5\n");
  EXPECT_EQ(Status(*service).currentState, kServiceRunning);
  ServiceStatus status;
  // The child writes no record on its way out, so the stopped answer has to come from the manager
  // noticing that the process has ended.
  ASSERT_EQ(service->SendStop(status), 0);
  EXPECT_EQ(status.currentState, kServiceStopped);
  // The ended process is reaped in the background; give that a moment.
  testing::WaitUntil([&] { return !ReadProcessStartTime(pid); });
  EXPECT_FALSE(ReadProcessStartTime(pid));
#endif
}

TEST_F(ServiceManagerTest, ReporterWritesThisProcessAndAStaleRecordReadsStopped) {
#ifdef _WIN32
  GTEST_SKIP() << "status records and PORTAVO_SERVICE_NAME are the POSIX stand-in's; Windows keeps "
                  "the status in the service manager";
#else
  std::unique_ptr<Service> service = Install(L"Reported", L"exit 0");
  ASSERT_TRUE(service);
  // Spelled differently from the installed name on purpose: both fold to the same record, or the
  // queries below would not see the report.
  ServiceStatusReporter reporter(L"REPORTED");
  ASSERT_TRUE(reporter.Report(kServiceStopPending, 3, 700));
  ServiceStatus status = Status(*service);
  // The reporter enters the process it runs in, here the test itself. As that process is alive
  // with the recorded start time, the pending state is taken at its word.
  EXPECT_EQ(status, (ServiceStatus{kServiceStopPending, 3, 700, static_cast<int>(::getpid())}));
  ASSERT_TRUE(reporter.Report(kServiceStopped, 0, 0));
  // A stopped service has no process id, even though the reporting process is still running.
  EXPECT_EQ(Status(*service), (ServiceStatus{kServiceStopped, 0, 0, 0}));

  // A sound record whose id now belongs to a process started later.
  WriteFile(RecordPath("reported"),
            "portavo-service-status 1\nstate=4\ncheckpoint=0\nwaithint=0\npid=" +
                std::to_string(::getpid()) + "\nstarttime=1\nsequence=1\n");
  // The id is alive but its start time is not 1, so the manager must not take this process for the
  // service.
  EXPECT_EQ(Status(*service).currentState, kServiceStopped);

  ScopedEnv named(std::string(kServiceNameVariable), "Reported");
  std::unique_ptr<ServiceStatusReporter> own = ServiceStatusReporter::ForThisProcess();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->name(), L"Reported");
  // Shadows the value set above until the scope ends; the two are then undone in reverse order.
  // Used as a file name, "../x" would lead out of the folder of records, so no reporter is made
  // for it.
  ScopedEnv bad(std::string(kServiceNameVariable), "../x");
  EXPECT_FALSE(ServiceStatusReporter::ForThisProcess());
#endif
}

TEST_F(ServiceManagerTest, StartRefusals) {
  std::unique_ptr<Service> disabled = Install(Name(L"off"), L"exit 0", kServiceDisabled);
  EXPECT_EQ(disabled->Start(), kServiceErrorDisabled);

  ServiceConfig config;
  config.imagePath = L"\"" + root_.Wide("missing/program") + L"\" -start";
  const std::wstring missingName = Name(L"missing");
  ASSERT_EQ(manager_->CreateService(missingName, config), 0);
  int error = 0;
  std::unique_ptr<Service> missing = manager_->OpenService(missingName, error);
  // The launch error is handed on as it is, and the failed start must not leave the service in
  // start pending, as the next check shows.
  EXPECT_EQ(missing->Start(), ENOENT);
  EXPECT_EQ(Status(*missing).currentState, kServiceStopped);
}

// A record that is there but is no record: the service's state is unknown,
// and its process is found by the program it runs. The test child dies of
// SIGTERM without reporting, so the manager itself makes the record sound.
TEST_F(ServiceManagerTest, DamagedRecordFailsTheQueryAndItsRunningProgramIsStillFound) {
#ifdef _WIN32
  GTEST_SKIP() << "status records, which can be damaged, are the POSIX stand-in's";
#else
  std::unique_ptr<Service> service = Install(L"svc", L"sleep 20000");
  ASSERT_TRUE(service);
  struct Case {
    const char* name;
    // A function, because the id that goes into the record is known only once the service has been
    // started for that case.
    std::function<std::string(int pid)> record;
  };
  // Ends right after "pid=", so that each case can append an id and then decide how the rest goes
  // wrong.
  const std::string sound = "portavo-service-status 1\nstate=4\ncheckpoint=0\nwaithint=0\npid=";
  // The case with a foreign process holds the id of the test itself. Were that id used without
  // checking which program it runs, the stop would send SIGTERM to the test.
  const Case cases[] = {
      {"empty", [](int) { return std::string(); }},
      {"garbage",
       [](int) {
         // The length is given because the bytes include zeros, at the first of which a plain C
         // string would end: 1 + 3 + 3 + 3 = 10. The literal is split after \x7f since E is a hex
         // digit and would be drawn into the escape.
         return std::string(
             "\x7f"
             "ELF\x02\x01\x01\0\0\0",
             10);
       }},
      {"oversized",
       [&](int pid) {
         // The fields are complete here; it is the 5000 line breaks after them that spoil the
         // record.
         return sound + std::to_string(pid) + "\nstarttime=1\nsequence=1\n" +
                std::string(5000, '\n');
       }},
      {"truncated", [&](int pid) { return sound + std::to_string(pid); }},
      {"names a process that is not the service's",
       [&](int) { return sound + std::to_string(::getpid()) + "\nstarttime=1\nsequ"; }},
      {"state out of range",
       [](int pid) {
         // Each line is present and well formed, but 9 is not a state, so values have to be
         // checked and not just the layout.
         return "portavo-service-status 1\nstate=9\ncheckpoint=0\nwaithint=0\npid=" +
                std::to_string(pid) + "\nstarttime=1\nsequence=1\n";
       }},
  };
  // The cases share one service, so each round must leave it stopped, or the first start of the
  // next round fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(service->Start(), 0);
    ServiceStatus status = Status(*service);
    const int pid = status.processId;
    started_.emplace_back(pid, ReadProcessStartTime(pid));
    // Must come before the record is damaged. From then on the process is found by its program and
    // environment, which cannot be read until it has reached its program.
    ASSERT_TRUE(ReachedItsProgram(pid));
    WriteFile(RecordPath("svc"), c.record(pid));

    // Marker values: a query that fails must leave the caller's status untouched.
    status = {9, 9, 9, 9};
    EXPECT_EQ(service->QueryStatus(status), kServiceErrorRecordDamaged);
    EXPECT_EQ(status, (ServiceStatus{9, 9, 9, 9}));
    // An unreadable record must not lead to a second process beside the one still running.
    EXPECT_EQ(service->Start(), kServiceErrorAlreadyRunning);

    ASSERT_EQ(service->SendStop(status), 0);
    EXPECT_EQ(status.currentState, kServiceStopped);
    // Checked without polling, so the stop has to return only after the process is gone.
    EXPECT_FALSE(ReadProcessStartTime(pid));
    EXPECT_EQ(Status(*service), (ServiceStatus{kServiceStopped, 0, 0, 0}));

    // Nothing runs: stop says so and start starts afresh.
    WriteFile(RecordPath("svc"), c.record(pid));
    // The id in the record now belongs to a process that has ended. Besides answering, this call
    // replaces the damaged record, which is why the query after it succeeds.
    EXPECT_EQ(service->SendStop(status), kServiceErrorNotActive);
    EXPECT_EQ(Status(*service).currentState, kServiceStopped);
    // Damaged once more, as the stop has just repaired it and the start is to meet a bad record
    // itself.
    WriteFile(RecordPath("svc"), c.record(pid));
    ASSERT_EQ(service->Start(), 0);
    status = Status(*service);
    started_.emplace_back(status.processId, ReadProcessStartTime(status.processId));
    EXPECT_EQ(status.currentState, kServiceStartPending);
    ASSERT_EQ(::kill(status.processId, SIGKILL), 0);
    // Ends the round with a sound record of a dead process, which reads as stopped and lets the
    // next round start.
    EXPECT_TRUE(WaitUntil([&] { return Status(*service).currentState == kServiceStopped; }));
  }

  fs::remove(RecordPath("svc"));
  // Something that cannot be read as a file is damage too, and must not pass for a service that
  // was never started.
  fs::create_directory(RecordPath("svc"));
  ServiceStatus status;
  EXPECT_EQ(service->QueryStatus(status), kServiceErrorRecordDamaged) << "a folder";
#endif
}

// With a damaged record, the process started as the service is the one
// stopped; a process started as another service with the same program is
// never taken for it; when the processes running the program cannot be
// told apart, none is stopped.
TEST_F(ServiceManagerTest, DamagedRecordTellsTheServicesProcessApart) {
#ifdef _WIN32
  GTEST_SKIP() << "status records, which can be damaged, and SIGTERM are the POSIX stand-in's";
#else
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
  // Runs the same program but carries another service's name, so the program alone cannot settle
  // which process belongs to svc.
  startOther(otherService, {std::string(kServiceNameVariable) + "=other"});
  // Carries no service name at all; this is the kind of process that can be neither claimed nor
  // ruled out.
  startOther(others[1], {});
  // Succeeds although the program already runs twice: without a damaged record there is no need to
  // search the processes.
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
  // The cut-off record still yields the id of others[2], and that process runs the service's
  // program, so the choice between two equal candidates is settled. The test's own id in the
  // damaged-record cases above fails that second condition.
  ASSERT_EQ(service->SendStop(status), 0);
  EXPECT_EQ(status.currentState, kServiceStopped);
  // Shows that SIGTERM ended it, since Wait reports death by a signal as the base plus the signal
  // number.
  EXPECT_EQ(others[2].Wait(), kSignalExitBase + SIGTERM);
  EXPECT_TRUE(ReadProcessStartTime(others[1].pid()));
  ::kill(others[1].pid(), SIGKILL);
  // Waits until the plain process is really gone, leaving the other service's process as the one
  // that runs the program at the next start.
  others[1].Wait();
  // Only the other service's process runs the program: the service starts.
  ASSERT_EQ(service->Start(), 0);
  status = Status(*service);
  started_.emplace_back(status.processId, ReadProcessStartTime(status.processId));
  EXPECT_EQ(status.currentState, kServiceStartPending);
  EXPECT_TRUE(ReadProcessStartTime(otherService.pid()));
  ::kill(otherService.pid(), SIGKILL);
  otherService.Wait();
#endif
}

// A process is a service's when it was started as that service and the
// service's record names it (or is damaged); the variable alone, which any
// process may carry, is not enough.
TEST_F(ServiceManagerTest, TheServiceOfAProcessIsConfirmedByItsRecord) {
#ifdef _WIN32
  GTEST_SKIP()
      << "PORTAVO_SERVICE_NAME and status records are the POSIX stand-in's; on Windows the service "
         "manager names the process (see ServiceProgramReportsItsStatesThroughTheManager)";
#else
  std::unique_ptr<Service> service = Install(L"velapre", L"sleep 20000");
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), 0);
  const int pid = Status(*service).processId;
  started_.emplace_back(pid, ReadProcessStartTime(pid));
  ASSERT_TRUE(ReachedItsProgram(pid));
  // Has the right program and the right variable, but the manager did not start it, so the record
  // names a different id.
  ChildProcess pretender;
  ASSERT_TRUE(pretender.Start(PORTAVO_TEST_CHILD, {"test_child", "sleep", "20000"},
                              {.environment = {std::string(kServiceNameVariable) + "=velapre"}}));
  started_.emplace_back(pretender.pid(), ReadProcessStartTime(pretender.pid()));
  ASSERT_TRUE(ReachedItsProgram(pretender.pid()));

  EXPECT_EQ(manager_->ServiceOfProcess(pid), std::optional<std::wstring>(L"velapre"));
  EXPECT_EQ(manager_->ServiceOfProcess(pretender.pid()), std::nullopt);
  EXPECT_EQ(manager_->ServiceOfProcess(::getpid()), std::nullopt);
  WriteFile(RecordPath("velapre"), "");
  // The empty record has no id to compare with, so the variable the process was started with now
  // decides.
  EXPECT_EQ(manager_->ServiceOfProcess(pid), std::optional<std::wstring>(L"velapre"));
  ::kill(pretender.pid(), SIGKILL);
  pretender.Wait();
#endif
}

// Every file the manager and the registry write below the system root is
// private, whatever the umask.
TEST_F(ServiceManagerTest, FilesAreWrittenPrivateWhateverTheUmask) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes and the umask are POSIX's, and the service manager of Windows writes "
                  "no files of ours";
#else
  // Under these masks, files created with the usual 0666 would come out as 0666 and 0644. To get
  // 0600 both times, the code must ask for the mode itself.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    // A fresh root for each mask, with "sys" not yet created, so that every file and folder
    // checked below is made under that mask.
    TempDir root;
    ScopedEnv sysroot("PORTAVO_SYSROOT", (root.path() / "sys").string());
    // The umask belongs to the whole process, so it has to be put back even when an assertion
    // leaves the test early.
    struct RestoreUmask {
      mode_t previous;
      ~RestoreUmask() { ::umask(previous); }
    } restore{::umask(mask)};
    int error = 0;
    std::unique_ptr<ServiceManager> manager = OpenSystemServiceManager(error);
    ASSERT_TRUE(manager) << error;
    // SQLite removes the -wal and -shm files when the last connection closes; without this one
    // they could be gone before their modes are read.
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
      // The mask 07777 also takes in the setuid, setgid and sticky bits, so a stray one of those
      // fails the check as well.
      EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    }
    for (const fs::path& folder : {sys, sys / "run", sys / "run/services"}) {
      struct stat info {};
      ASSERT_EQ(::lstat(folder.c_str(), &info), 0) << folder;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    // Counting the entries catches leftovers, such as a temporary file, that the fixed lists above
    // would not look at.
    std::size_t entries = 0;
    for ([[maybe_unused]] const fs::directory_entry& entry : fs::directory_iterator(sys / "run")) {
      ++entries;
    }
    EXPECT_EQ(entries, 2u) << "nothing but services and service-locks";
  }
#endif
}

// The service side and the manager together, the same on both systems: a
// program whose work runs through RunServiceProgram reports start pending
// with advancing checkpoints, then running with its process id; the stop
// control is answered with stop pending, whose checkpoints advance until the
// service has stopped.
TEST_F(ServiceManagerTest, ServiceProgramReportsItsStatesThroughTheManager) {
  const std::wstring name = Name(L"PortavoTestService");
  // The delays are long against the checkpoint value (500 / 40 is about 12, 700 / 40 about 17),
  // which leaves the polls below plenty of advances to see, even if some are missed.
  std::unique_ptr<Service> service =
      InstallProgram(name, L"start-delay 500 stop-delay 700 checkpoint 40 hint 1500");
  ASSERT_TRUE(service);
  ServiceStatus status;
  EXPECT_EQ(service->SendStop(status), kServiceErrorNotActive);
  EXPECT_EQ(status.currentState, kServiceStopped);

  ASSERT_EQ(service->Start(), 0);
  status = Status(*service);
  const int pid = status.processId;
  ASSERT_GT(pid, 0);
  Started(pid);
  EXPECT_EQ(status.currentState, kServiceStartPending);
  EXPECT_EQ(service->Start(), kServiceErrorAlreadyRunning);
  EXPECT_EQ(service->SendStop(status), kServiceErrorCannotAcceptControl);
  std::uint32_t lastCheckPoint = 0;
  ASSERT_TRUE(WaitUntil([&] {
    status = Status(*service);
    if (status.currentState == kServiceStartPending) {
      // Equal values are allowed, because two polls may fall between the same two reports; a
      // checkpoint that goes back is an error.
      EXPECT_GE(status.checkPoint, lastCheckPoint);
      lastCheckPoint = status.checkPoint;
    }
    // Ends the wait on any other state, so a service that dies while starting fails at once in the
    // comparison below and does not use up the timeout.
    return status.currentState != kServiceStartPending;
  }));
  EXPECT_GT(lastCheckPoint, 1u) << "the checkpoint advanced while starting";
  EXPECT_EQ(status, (ServiceStatus{kServiceRunning, 0, 0, pid}));
  EXPECT_EQ(manager_->ServiceOfProcess(pid), std::optional<std::wstring>(name));
  EXPECT_EQ(manager_->ServiceOfProcess(CurrentProcessId()), std::nullopt);

  // Returns with the service's first answer, not with its end, so the progress of the stop can
  // still be watched afterwards.
  ASSERT_EQ(service->SendStop(status), 0);
  EXPECT_EQ(status.currentState, kServiceStopPending) << "the answer to the control";
  EXPECT_EQ(status.waitHint, 1500u);
  EXPECT_EQ(status.processId, pid);
  // Stopping counts its checkpoints anew, so the last value from the start must not be carried
  // over.
  lastCheckPoint = 0;
  std::uint32_t advances = 0;
  ASSERT_TRUE(WaitUntil([&] {
    status = Status(*service);
    if (status.currentState == kServiceStopPending) {
      EXPECT_GE(status.checkPoint, lastCheckPoint);
      // Counts rises rather than the height reached: polls that see 1, 1, 2, 4 make 3 advances,
      // the first coming from the step up from 0.
      advances += status.checkPoint > lastCheckPoint ? 1 : 0;
      lastCheckPoint = status.checkPoint;
    }
    return status.currentState != kServiceStopPending;
  }));
  EXPECT_GT(advances, 2u) << "the checkpoint advanced while stopping";
  EXPECT_EQ(status, (ServiceStatus{kServiceStopped, 0, 0, 0}));
  EXPECT_EQ(service->SendStop(status), kServiceErrorNotActive);
  // The service reports stopped while its process is still on the way out, so the end of the
  // process has to be waited for.
  EXPECT_TRUE(WaitUntil([&] { return !ReadProcessStartTime(pid); }));
  EXPECT_EQ(manager_->ServiceOfProcess(pid), std::nullopt);

  ASSERT_EQ(service->Delete(), 0);
  int error = 0;
  EXPECT_FALSE(manager_->OpenService(name, error));
  EXPECT_EQ(error, kServiceErrorDoesNotExist);
}

// A service that answers the stop control by reporting running again: the
// control is answered at once, and the service runs on.
TEST_F(ServiceManagerTest, AServiceMayAnswerTheStopControlByRunningOn) {
  std::unique_ptr<Service> service = InstallProgram(Name(L"PortavoRefuser"), L"refuse");
  ASSERT_TRUE(service);
  ASSERT_EQ(service->Start(), 0);
  ServiceStatus status;
  // The stop must not be sent earlier, since a service in start pending cannot accept it.
  ASSERT_TRUE(WaitUntil([&] { return Status(*service).currentState == kServiceRunning; }));
  const int pid = Status(*service).processId;
  Started(pid);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(service->SendStop(status), 0);
  // Below the fixture's control timeout of 2000 ms, so a manager that ignored the renewed running
  // report and waited the timeout out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
  EXPECT_EQ(status, (ServiceStatus{kServiceRunning, 0, 0, pid}));
  // Gives a service that stops after all the time to show it before the second look.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Status(*service), (ServiceStatus{kServiceRunning, 0, 0, pid}));
}

// Run as a plain process, the program reports to nobody and takes its stop
// requests from RequestProgramStop.
TEST_F(ServiceManagerTest, PlainProcessStopsOnRequest) {
  const fs::path ready = root_.path() / "ready";
  ChildProcess child;
  ASSERT_TRUE(child.Start(PORTAVO_TEST_SERVICE, {"test_service", "stop-delay", "100", "code", "7",
                                                 "ready", ready.string()}));
  // Without this wait the request could arrive before the program is ready to take it.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready); }));
  EXPECT_EQ(RequestProgramStop(child.pid()), 0);
  // The code handed over on the command line comes back, so the program finished its own way and
  // was not ended by a signal.
  EXPECT_EQ(child.Wait(), 7);
  // Id 0 has to be refused up front: on POSIX, kill with 0 signals the caller's whole process
  // group, the test included.
  EXPECT_EQ(RequestProgramStop(0), ESRCH);
}

// Checks on plain text how an id is recovered from a damaged record. Doubt has to end in no id,
// because the result can decide which process is stopped.
TEST(ServiceRecordTest, SalvagedIdIsTheOnlyValidPidLine) {
#ifdef _WIN32
  GTEST_SKIP() << "status records are the POSIX stand-in's";
#else
  struct Case {
    const char* name;
    std::string text;
    std::optional<int> pid;
  };
  // 2147483647 is the largest signed 32-bit value and is accepted; one more must be turned down
  // and not wrap round to a negative id. Two valid lines cancel each other out, as nothing tells
  // which is right, while a missing final line break does no harm.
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
#endif
}

}  // namespace
}  // namespace portavo
