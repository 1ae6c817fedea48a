// The controller's decisions, texts and waits, against a fake service
// manager, a fake process table and a fake clock.
#include <algorithm>

#include <gtest/gtest.h>

#include "server_control/server_controller.h"
#include "testing/fake_clock.h"
#include "testing/fake_process_table.h"
#include "testing/fake_service_manager.h"
#include "util/system_error.h"
#include "util/text.h"

namespace portavo {
namespace {

using testing::FakeClock;
using testing::FakeProcessTable;
using testing::FakeServiceManager;

// Settled states with checkpoint and wait hint 0: neither is pending, so a stop or start that
// reads one ends without sleeping.
constexpr ServiceStatus kRunning{kServiceRunning, 0, 0, 4242};
constexpr ServiceStatus kStopped{kServiceStopped, 0, 0, 0};

// Holds the fakes that a controller from MakeController works on. Tests script the services and
// processes, run the controller, then read back its texts, the recorded service calls and the
// sleeps. Tests that loop over cases reset the fakes themselves, since the fixture is built once
// per test and not once per case.
class ControllerFakeTest : public ::testing::Test {
 protected:
  // The controller keeps pointers to the table and the clock, and its sleep hook captures this
  // fixture, so it must not outlive the test. Changes made to services_ after this call are still
  // seen by the controller.
  ServerController MakeController() {
    ServerControllerSystem system;
    system.openServiceManager = services_.Opener();
    system.processTable = &table_;
    system.clock = &clock_;
    // Time moves only through this hook, by exactly the time asked for, so the limits in
    // WaitWhilePending can be checked to the poll without real delay.
    system.sleep = [this](std::uint32_t ms) {
      sleeps_.push_back(ms);
      clock_.Advance(ms);
    };
    return ServerController(std::move(system));
  }

  // Returns the stored fake, so a test can go on to script its answers. The reference must not be
  // used after services_ is reset.
  FakeServiceManager::FakeService& Service(ServiceStatus status) {
    return services_.Add(L"kvela3", status);
  }

  FakeServiceManager services_;
  FakeProcessTable table_;
  FakeClock clock_;
  std::vector<std::uint32_t> sleeps_;
};

// Walks through Survey's branches by way of StopServer. With the manager unavailable the outcome
// depends on the process alone: a found one is taken as plain, none leaves the mode undetermined.
TEST_F(ControllerFakeTest, RunModeFollowsProcessAndServiceState) {
  struct Case {
    const char* name;
    bool process;
    bool service;
    ServiceStatus status;
    int openError;
    ServerRunMode mode;
    bool stopResult;
  };
  const Case cases[] = {
      {"service running, its process found", true, true, kRunning, 0,
       ServerRunMode::kRunningService, true},
      {"service running, no process", false, true, kRunning, 0, ServerRunMode::kRunningService,
       true},
      {"service stopped, no process", false, true, kStopped, 0, ServerRunMode::kStoppedService,
       true},
      {"no service, no process", false, false, kStopped, 0, ServerRunMode::kNoService, true},
      {"start pending, no process",
       false,
       true,
       {kServiceStartPending, 1, 2000, 7},
       0,
       ServerRunMode::kUndetermined,
       false},
      {"paused, no process",
       false,
       true,
       {kServicePaused, 0, 0, 7},
       0,
       ServerRunMode::kUndetermined,
       false},
      {"manager unavailable, no process", false, true, kStopped, 5, ServerRunMode::kUndetermined,
       false},
      // The stop command of a fake path cannot start: the process route is
      // taken and fails.
      {"manager unavailable, process", true, true, kStopped, 5, ServerRunMode::kPlainProcess,
       false},
      {"service stopped, process", true, true, kStopped, 0, ServerRunMode::kPlainProcess, false},
      {"no service, process", true, false, kStopped, 0, ServerRunMode::kPlainProcess, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, a service or process from the case before would still be present.
    services_ = {};
    table_ = {};
    if (c.process) {
      // The image path and argv[0] differ on purpose: the error text expected below names the
      // image path, which shows which of the two the stop command was run from.
      table_.AddProgram(17, "/nonexistent/VelaServer.exe",
                        {{"/opt/x/VelaServer.exe", "-start", "-h"}});
    }
    if (c.service) {
      FakeServiceManager::FakeService& service = Service(c.status);
      // The stop leads straight to stopped, so the running-service cases succeed without a wait.
      service.statusAfterStop = kStopped;
    }
    services_.openError = c.openError;
    ServerController controller = MakeController();
    EXPECT_EQ(controller.StopServer(), c.stopResult);
    EXPECT_EQ(controller.runMode(), c.mode);
    // A stop command that could not run is named; the other cases here set
    // no text.
    if (c.mode == ServerRunMode::kPlainProcess) {
      // rfind with position 0 is a prefix test. The rest of the text is the system's own wording
      // for the failed start, which differs between platforms.
      EXPECT_EQ(controller.errorText().rfind(L"Unable to stop the server: "
                                             L"'/nonexistent/VelaServer.exe -stopui -q' could not "
                                             L"be run: ",
                                             0),
                0u)
          << WideToUtf8Lenient(controller.errorText());
    } else {
      EXPECT_EQ(controller.errorText(), L"");
    }
  }
}

TEST_F(ControllerFakeTest, StoppedOrMissingServiceIsLeftAlone) {
  Service(kStopped);
  ServerController controller = MakeController();
  ASSERT_TRUE(controller.StopServer());
  ASSERT_TRUE(controller.RestartServer());
  // Opening and querying the service are allowed; a stop or start call would mean that a server
  // found down had been touched.
  for (const std::string& call : services_.calls) {
    EXPECT_NE(call, "stop");
    EXPECT_NE(call, "start");
  }
  EXPECT_EQ(services_.services[L"kvela3"].status, kStopped);
}

// A new controller has kUndetermined as its mode, so RestartServer returns before it opens the
// service manager, and the call record stays empty.
TEST_F(ControllerFakeTest, RestartWithoutStopFails) {
  Service(kStopped);
  ServerController controller = MakeController();
  EXPECT_FALSE(controller.RestartServer());
  EXPECT_TRUE(services_.calls.empty());
}

// A process beside an installed service whose state cannot be read may be
// the service's own: it is neither stopped nor restarted as a plain one.
// Without a process there is nothing to stop either way.
TEST_F(ControllerFakeTest, UnreadableServiceStateStopsNothing) {
  for (const bool process : {true, false}) {
    SCOPED_TRACE(process ? "process" : "no process");
    services_ = {};
    table_ = {};
    if (process) {
      table_.AddProgram(17, "/opt/x/VelaServer.exe", {{"/opt/x/VelaServer.exe", "-start", "-h"}});
    }
    // Queues one failing answer, error 1392 with an empty status. The service opens normally, so
    // Survey takes the unreadable-state branch and not the one for a missing service.
    Service(kRunning).queries.push_back({1392, {}});
    ServerController controller = MakeController();
    EXPECT_FALSE(controller.StopServer());
    EXPECT_EQ(controller.runMode(), ServerRunMode::kUndetermined);
    // The system's text of 1392 ("The file or directory is corrupted and
    // unreadable." here on Linux; Windows has its own words).
    const std::wstring reason =
        L"The state of the service 'kvela3' cannot be read (error 1392: " +
        GetSystemErrorText(1392, false) + L")";
    EXPECT_EQ(controller.errorText(),
              process ? reason + L"; the server process that runs may be the service's own, so "
                                 L"nothing was stopped."
                      : reason + L"; nothing was stopped.");
    // The undetermined mode left by the failed stop also blocks the restart, so a caller that
    // ignores the first result still starts nothing.
    EXPECT_FALSE(controller.RestartServer());
    for (const std::string& call : services_.calls) {
      EXPECT_NE(call, "stop");
      EXPECT_NE(call, "start");
    }
  }
}

// The server process runs as a service of another name: stopping it as a
// plain process would leave that service stopped and the server started
// again outside it, so nothing is stopped, whether the server's own service
// is missing or stopped. A process of the server's own service (named in
// other letter case) is no other service.
TEST_F(ControllerFakeTest, AServerRunningAsAnotherServiceIsNotStopped) {
  for (const bool ownServiceInstalled : {false, true}) {
    SCOPED_TRACE(ownServiceInstalled ? "kvela3 installed, stopped" : "no kvela3");
    services_ = {};
    table_ = {};
    table_.AddProgram(17, "/opt/x/VelaServer.exe", {{"/opt/x/VelaServer.exe", "-start", "-h"}});
    services_.Add(L"velapre", kRunning);
    // Ties process 17 to the other service, which is what ServiceOfProcess answers when the
    // controller asks about the process it found.
    services_.processServices[17] = L"velapre";
    if (ownServiceInstalled) {
      // The own service then reads as stopped instead of missing. Both states must reach the
      // ownership check before the process can be taken as plain.
      Service(kStopped);
    }
    ServerController controller = MakeController();
    EXPECT_FALSE(controller.StopServer());
    EXPECT_EQ(controller.runMode(), ServerRunMode::kUndetermined);
    EXPECT_EQ(controller.errorText(),
              L"The server runs as the service 'velapre', but Portavo stops and starts the "
              L"server's service 'kvela3'; nothing was stopped. Install the server as the "
              L"service 'kvela3', or stop the service 'velapre' and run the server as a plain "
              L"process.");
    EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "stop"), 0);
  }
  // Builds on the last loop pass: process 17 still runs and "kvela3" is still installed and
  // stopped. Only the owner's name changes, and the mode becomes kPlainProcess.
  services_.processServices[17] = L"KVELA3";
  ServerController controller = MakeController();
  EXPECT_TRUE(controller.Survey());
  EXPECT_EQ(controller.runMode(), ServerRunMode::kPlainProcess);
}

// Covers the three failure results in turn: a failed status query gives -1 and the system's text,
// an unavailable manager also gives -1, and a service that cannot be opened gives -2.
TEST_F(ControllerFakeTest, FailedStatusQueryGivesTheSystemText) {
  Service(kRunning).queries.push_back({1061, {}});
  ServerController controller = MakeController();
  EXPECT_EQ(controller.QueryServiceState(), -1);
  EXPECT_EQ(controller.errorText(), GetSystemErrorText(1061, false));
  services_.openError = 5;
  EXPECT_EQ(controller.QueryServiceState(), -1);
  services_.openError = 0;
  services_.services.clear();
  EXPECT_EQ(controller.QueryServiceState(), -2);
}

// Calls the service stop and start directly, without Survey, and compares the whole text. Several
// rows expect true together with a text, because the methods record a refused call or failed query
// even when the service ends up stopped.
TEST_F(ControllerFakeTest, ServiceFailureTexts) {
  struct Case {
    const char* name;
    bool stop;  // else start
    std::function<void(FakeServiceManager&)> arrange;
    bool result;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"stop: manager", true, [](FakeServiceManager& f) { f.openError = 5; }, false,
       L"Failed to open SCM : 5"},
      {"start: manager", false, [](FakeServiceManager& f) { f.openError = 1055; }, false,
       L"Failed to open SCM : 1055"},
      {"stop: service", true, [](FakeServiceManager& f) { f.services.clear(); }, false,
       L"Failed to open service : 1060"},
      {"start: service", false, [](FakeServiceManager& f) { f.openServiceError = 5; }, false,
       L"Failed to open service : 5"},
      {"stop refused while starting", true,
       [](FakeServiceManager& f) {
         // The fake refuses the stop with 1061. That is not the not-active error, so the status
         // from the refusal decides at once, and start pending means failure.
         f.services[L"kvela3"].status = {kServiceStartPending, 1, 2000, 4242};
       },
       false, L"StopService failed 1061"},
      {"stop refused, but stopped", true,
       [](FakeServiceManager& f) {
         // Here the status that comes with the refusal is already stopped, so the stop counts as
         // done although the text of the refusal stays.
         f.services[L"kvela3"].stopError = 1052;
         f.services[L"kvela3"].status = kStopped;
       },
       true, L"StopService failed 1052"},
      {"stop refused as not active goes on", true,
       [](FakeServiceManager& f) { f.services[L"kvela3"].status = kStopped; }, true,
       L"StopService failed 1062"},
      {"stop: query fails, stop answer is stopped", true,
       [](FakeServiceManager& f) {
         f.services[L"kvela3"].statusAfterStop = kStopped;
         // The one query after the stop fails, so the result rests on the status the stop call
         // returned.
         f.services[L"kvela3"].queries.push_back({5, {}});
       },
       true, L"QueryServiceStatus failed"},
      {"stop: query fails, then not stopped", true,
       [](FakeServiceManager& f) {
         // The stop call answers with running, which is not stop pending. No wait takes place, and
         // the final check reports state 4.
         f.services[L"kvela3"].statusAfterStop = kRunning;
         f.services[L"kvela3"].queries.push_back({5, {}});
       },
       false, L"Service not stopped : 4"},
      {"start refused", false,
       [](FakeServiceManager& f) { f.services[L"kvela3"].config.startType = kServiceDisabled; },
       false, L"StartService failed : 1058"},
      {"start: query fails", false,
       [](FakeServiceManager& f) {
         f.services[L"kvela3"].status = kStopped;
         // The failed query clears the status, so the text ends in 0 and replaces the one that
         // named the query error.
         f.services[L"kvela3"].queries.push_back({5, {}});
       },
       false, L"Service not running : 0"},
      {"start: service stops again", false,
       [](FakeServiceManager& f) {
         f.services[L"kvela3"].status = kStopped;
         // The start is accepted but the next query already reads stopped, which is state 1 in the
         // text.
         f.services[L"kvela3"].statusAfterStart = kStopped;
       },
       false, L"Service not running : 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_ = {};
    // Stop cases begin with a running service and start cases with a stopped one. The case's own
    // arrangement comes after this, so it can override the state or remove the service.
    Service(c.stop ? kRunning : kStopped);
    c.arrange(services_);
    ServerController controller = MakeController();
    EXPECT_EQ(c.stop ? controller.StopServerService() : controller.StartServerService(), c.result);
    EXPECT_EQ(controller.errorText(), c.text);
  }
}

// Statuses of a stop, one per query; the controller sleeps 500 ms before each.
struct WaitCase {
  const char* name;
  // Goes into the status the stop returns and into the first query's answer; the later answers
  // carry hints of their own.
  std::uint32_t waitHint;
  std::vector<ServiceStatus> queries;  // after the first, immediate one
  bool result;
  std::size_t sleeps;
};

// Feeds scripted statuses to StopServerService and counts the sleeps, which shows the exact poll
// at which WaitWhilePending gave up or was satisfied. With hint 0 and checkpoints 2, 3 and 4, each
// poll beats the checkpoint before it, so the wait reaches the stopped status at the fourth poll.
TEST_F(ControllerFakeTest, StopWaitFollowsCheckpointsAndWaitHint) {
  const auto pending = [](std::uint32_t checkPoint, std::uint32_t hint) {
    return ServiceStatus{kServiceStopPending, checkPoint, hint, 9};
  };
  const WaitCase cases[] = {
      {"advancing checkpoints keep the wait going",
       0,
       {pending(2, 0), pending(3, 0), pending(4, 0), kStopped},
       true,
       4},
      {"wait hint 0 ends at the first query without progress",
       0,
       {pending(1, 0), kStopped},
       false,
       1},
      {"wait hint 0, stopped at the first query", 0, {kStopped}, true, 1},
      // 1000 ms hint: no progress allowed for more than 10000 ms, that is 21
      // polls of 500 ms.
      {"no progress past wait hint x 10 ms", 1000, std::vector<ServiceStatus>(30, pending(1, 1000)),
       false, 21},
      // 100 ms hint: more than 1000 ms without progress ends the wait; the
      // progress at 1500 ms puts that off until 3000 ms.
      {"progress restarts the clock",
       100,
       {pending(1, 100), pending(1, 100), pending(2, 100), pending(2, 100), pending(2, 100),
        pending(2, 100), kStopped},
       false,
       6},
      {"state leaving stop pending ends the wait", 2000, {kRunning}, false, 1},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    services_ = {};
    sleeps_.clear();
    FakeServiceManager::FakeService& service = Service(kRunning);
    service.statusAfterStop = pending(1, c.waitHint);
    // Answers the query that StopServerService makes right after the stop, before any sleep, so it
    // does not count towards the expected sleeps.
    service.queries.push_back({0, pending(1, c.waitHint)});
    for (const ServiceStatus& status : c.queries) {
      service.queries.push_back({0, status});
    }
    ServerController controller = MakeController();
    EXPECT_EQ(controller.StopServerService(), c.result);
    EXPECT_EQ(sleeps_.size(), c.sleeps);
    for (const std::uint32_t ms : sleeps_) {
      EXPECT_EQ(ms, 500u);
    }
    if (!c.result) {
      // The number after the prefix differs by case: a wait that ran out reports stop pending,
      // while the service that left that state reports running.
      EXPECT_EQ(controller.errorText().rfind(L"Service not stopped : ", 0), 0u);
    }
  }
}

// With a wait hint of 0, a poll without progress would end the wait, so the start succeeds only
// because the checkpoint rises from 1 to 2 to 3 before the service runs. The first of the four
// answers is read without a sleep, which leaves three.
TEST_F(ControllerFakeTest, StartWaitsThroughStartPending) {
  FakeServiceManager::FakeService& service = Service(kStopped);
  service.statusAfterStart = {kServiceStartPending, 1, 0, 9};
  service.queries = {{0, {kServiceStartPending, 1, 0, 9}},
                     {0, {kServiceStartPending, 2, 0, 9}},
                     {0, {kServiceStartPending, 3, 0, 9}},
                     {0, kRunning}};
  ServerController controller = MakeController();
  EXPECT_TRUE(controller.StartServerService());
  EXPECT_EQ(sleeps_.size(), 3u);
  EXPECT_EQ(controller.errorText(), L"");
}

TEST_F(ControllerFakeTest, FindServerProcessTakesTheFirstExactNameAndTheImagePath) {
  // A long argument shows that the command line is kept whole.
  const std::string longArgument(5000, 'x');
  // Three entries must not be chosen: this one differs in letter case, the next has no readable
  // name, and process 9 comes after the first match.
  table_.Add(3, "velaserver.exe", {{"velaserver.exe", "-start"}});
  table_.Add(5, std::nullopt, {{"VelaServer.exe"}});
  // argv[0] is relative while the image path is absolute, and the image path is the one expected
  // as the program.
  table_.AddProgram(8, "/srv/vela/VelaServer.exe",
                    {{"./VelaServer.exe", "-start", "-h", "a b", longArgument}});
  table_.Add(9, "VelaServer.exe", {{"/other/VelaServer.exe", "-start"}});
  ServerController controller = MakeController();
  ASSERT_TRUE(controller.FindServerProcess());
  EXPECT_EQ(controller.serverExecutable(), L"/srv/vela/VelaServer.exe");
  EXPECT_EQ(controller.serverArguments(),
            (std::vector<std::string>{"-start", "-h", "a b", longArgument}));
  // The first 17 characters end at the first x of the long argument. The quotes around "a b" keep
  // it one argument when the text is split again.
  EXPECT_EQ(controller.serverArgumentText().substr(0, 17), L"-start -h \"a b\" x");
}

TEST_F(ControllerFakeTest, FindServerProcessMisses) {
  ServerController controller = MakeController();
  // No image path is given here, so the fake supplies one under /fake/bin. That is the path
  // expected below, and not argv[0].
  table_.Add(8, "VelaServer.exe", {{"/a/VelaServer.exe", "-start"}});
  ASSERT_TRUE(controller.FindServerProcess());

  // No match: what was found before stays.
  table_.Remove(8);
  // The name differs from the wanted one in letter case alone, which makes it a miss that leaves
  // the earlier path in place.
  table_.Add(3, "VELASERVER.EXE", {{"/a/VELASERVER.EXE", "-start"}});
  EXPECT_FALSE(controller.FindServerProcess());
  EXPECT_EQ(controller.serverExecutable(), L"/fake/bin/VelaServer.exe");

  // A match whose command line cannot be read: nothing usable.
  table_.Add(4, "VelaServer.exe", std::nullopt);
  // Process 4 matches by name, so the scan ends there and clears both members instead of keeping
  // those of process 8.
  EXPECT_FALSE(controller.FindServerProcess());
  EXPECT_EQ(controller.serverExecutable(), L"");
  EXPECT_TRUE(controller.serverArguments().empty());

  // When the process ids cannot be listed, the scan returns false before it looks at any process.
  table_.set_list_fails(true);
  EXPECT_FALSE(controller.FindServerProcess());
}

}  // namespace
}  // namespace portavo
