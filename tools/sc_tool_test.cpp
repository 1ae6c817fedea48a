/*
 * Tests the service control tool at two levels. The ScToolTest cases call RunScTool in-process on
 * a fake manager and check its full error numbers and exact texts. The ScProgramTest cases run the
 * built program with PORTAVO_SYSROOT set to a temporary folder, so they see only the low eight
 * bits of those numbers. The cases that start a real server put up a guard object that ends it on
 * the way out, and poll with query because a start or stop may be reported while still pending.
 */
#include "tools/sc_tool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes/process_helpers.h"
#include "platform/processes/process_table.h"
#include "testing/fake_service_manager.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace portavo {
namespace {

using testing::FakeServiceManager;

// What one run left behind. The code starts at -1, so an outcome that was never filled in does not
// read as success.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

class ScToolTest : public ::testing::Test {
 protected:
  // Gives each run fresh streams, so the texts of one command never mix with those of the one
  // before; the services carry over between runs within a test.
  Outcome Run(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    Outcome outcome;
    outcome.code = RunScTool(args, services_.Opener(), out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  // GoogleTest builds a new fixture object for each test, so services added in one test are not
  // seen by the next.
  FakeServiceManager services_;
};

TEST_F(ScToolTest, CommandLineErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* part;
  };
  // Each row holds the arguments, the full error number and a part of the message. The row with a
  // line break shows it replaced by "?", and the last row passes the argument checks and fails
  // only at OpenService.
  const Case cases[] = {
      {"no name", {"query"}, 87, "a command and a service name"},
      {"unknown command", {"pause", "kvela3"}, 87, "unknown command pause"},
      {"line break in the command", {"c\nd", "kvela3"}, 87, "unknown command c?d"},
      {"extra argument", {"start", "kvela3", "now"}, 87, "takes the service name only"},
      {"create without binPath", {"create", "x"}, 87, "needs binPath="},
      {"option glued to its value", {"create", "x", "binPath=/a/b"}, 87, "unknown option"},
      {"option without value", {"create", "x", "binPath="}, 87, "has no value"},
      {"bad start type", {"create", "x", "binPath=", "/a", "start=", "boot"}, 87, "start= takes"},
      {"no such service",
       {"start", "kvela3"},
       1060,
       "[SC] OpenService FAILED 1060: The specified service does not exist as an installed "
       "service.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_NE(o.err.find(c.part), std::string::npos) << o.err;
    // The first line break must be the last character, which proves that the error is one line and
    // that it is ended.
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    EXPECT_EQ(o.out, "");
  }
  // The bad create lines must be refused before anything is stored.
  EXPECT_TRUE(services_.services.empty());
}

TEST_F(ScToolTest, CreateStoresTheConfiguration) {
  // Command, option names and start type are in mixed case on purpose. The "-h" inside the
  // binPath= value must be kept as text: only the first argument is looked at for help words.
  const Outcome o =
      Run({"CREATE", "kvela3", "binPath=", "\"/opt/vela srv/VelaServer.exe\" -start -h",
           "DisplayName=", "Velastore server", "START=", "Disabled"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "[SC] CreateService SUCCESS\n");
  const ServiceConfig& config = services_.services[L"kvela3"].config;
  EXPECT_EQ(config.imagePath, L"\"/opt/vela srv/VelaServer.exe\" -start -h");
  EXPECT_EQ(config.displayName, L"Velastore server");
  EXPECT_EQ(config.startType, kServiceDisabled);

  // The name is taken now, so the manager's refusal has to come through with its own number.
  const Outcome again = Run({"create", "kvela3", "binPath=", "/x"});
  EXPECT_EQ(again.code, 1073);
  EXPECT_EQ(again.err, "[SC] CreateService FAILED 1073: The specified service already exists.\n");
}

TEST_F(ScToolTest, ServiceCommandsReportTheServiceManagersNumbers) {
  // The values are in the order of the status fields: the state comes first and the process id,
  // 77, last, as the query below shows.
  services_.Add(L"kvela3", {kServiceRunning, 0, 0, 77});
  Outcome o = Run({"query", "kvela3"});
  ASSERT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("STATE              : 4  RUNNING\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("PID                : 77\n"), std::string::npos) << o.out;

  o = Run({"start", "kvela3"});
  EXPECT_EQ(o.code, 1056);
  EXPECT_EQ(o.err.rfind("[SC] StartService FAILED 1056: ", 0), 0u) << o.err;

  o = Run({"stop", "kvela3"});
  ASSERT_EQ(o.code, 0);
  EXPECT_NE(o.out.find("3  STOP_PENDING"), std::string::npos) << o.out;

  // The stop above was answered with STOP_PENDING, so the test sets the stopped state by hand to
  // reach the error for a service that is not running.
  services_.services[L"kvela3"].status = {kServiceStopped, 0, 0, 0};
  o = Run({"stop", "kvela3"});
  EXPECT_EQ(o.code, 1062);
  EXPECT_EQ(o.err.rfind("[SC] ControlService FAILED 1062: ", 0), 0u) << o.err;

  o = Run({"delete", "kvela3"});
  ASSERT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "[SC] DeleteService SUCCESS\n");
  EXPECT_TRUE(services_.services.empty());

  // Makes the opener itself fail, so the error must name OpenSCManager and no service is looked
  // up.
  services_.openError = 1055;
  o = Run({"query", "kvela3"});
  EXPECT_EQ(o.code, 1055);
  EXPECT_EQ(o.err.rfind("[SC] OpenSCManager FAILED 1055: ", 0), 0u) << o.err;
}

// 1060 is 4 * 256 + 36 and 1056 is 4 * 256 + 32, while 87 fits in a byte and stays as it is. 1024
// is the case that needs care: its low byte is 0, so it must become 1.
TEST(ScExitStatusTest, NoFailureReadsAsSuccess) {
  EXPECT_EQ(ScExitStatus(0), 0);
  EXPECT_EQ(ScExitStatus(1060), 36);
  EXPECT_EQ(ScExitStatus(1056), 32);
  EXPECT_EQ(ScExitStatus(87), 87);
  EXPECT_EQ(ScExitStatus(1024), 1);
}

// The program against the real service manager, with the substitute server
// as the service.
TEST(ScProgramTest, CreateStartQueryStopDelete) {
  testing::TempDir root;
  // Declared before the guard below, so it is still in force when the guard runs its last stop:
  // locals are destroyed in reverse order.
  testing::ScopedEnv sysroot("PORTAVO_SYSROOT", root.path().string());
  const auto sc = [](const std::string& arguments, std::string& output) {
    return RunProcessCaptureOutput(PORTAVO_SC_PROGRAM, arguments, output);
  };
  std::string output;
  // The inner escaped quotes become part of the binPath= value, which keeps the server's path in
  // one piece even if it holds a blank; "-start -h" are the server's own arguments.
  ASSERT_EQ(sc(std::string("create svc binPath= \"\\\"") + PORTAVO_VELA_SERVER +
                   "\\\" -start -h\" DisplayName= \"Test server\"",
               output),
            0)
      << output;
  ASSERT_EQ(sc("start svc", output), 0) << output;
  // Whatever fails below, the service does not outlive the test.
  struct StopAtEnd {
    std::function<void()> stop;
    // A failed ASSERT returns from the test function, and the destructor runs then as well. After
    // a full run the service is already gone, and the error of this stop is ignored.
    ~StopAtEnd() { stop(); }
  } stopAtEnd{[&] {
    std::string ignored;
    sc("stop svc", ignored);
  }};
  // This still reads the output of the start command, as nothing has written to it since.
  EXPECT_NE(output.find("START_PENDING"), std::string::npos) << output;
  const auto waitFor = [&](const char* state) {
    // Up to 500 queries with 20 ms between them, so about 10 seconds plus the time of the queries.
    // A query that fails is simply tried again.
    for (int i = 0; i < 500; ++i) {
      if (sc("query svc", output) == 0 && output.find(state) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(waitFor("4  RUNNING"));
  EXPECT_EQ(sc("start svc", output), 1056 & 0xFF) << output;
  ASSERT_EQ(sc("stop svc", output), 0) << output;
  // The stop may be answered while the service is still stopping, so the test waits for STOPPED;
  // otherwise the second stop could find it still running and not give 1062.
  ASSERT_TRUE(waitFor("1  STOPPED"));
  EXPECT_EQ(sc("stop svc", output), 1062 & 0xFF) << output;
  // The captured text includes standard error and comes without the line break that the tool
  // writes at the end.
  EXPECT_EQ(output, "[SC] ControlService FAILED 1062: The service has not been started.");
  ASSERT_EQ(sc("delete svc", output), 0) << output;
  EXPECT_EQ(sc("query svc", output), 1060 & 0xFF) << output;
}

// The usage, for every way of asking and for no arguments at all; nothing
// opens the service manager, so the system root stays empty.
TEST(ScProgramTest, HelpShowsTheUsageAndTouchesNoService) {
  testing::TempDir dir;
  // Only named here, not created, so that its existence after a run shows that the program made
  // it.
  const std::filesystem::path root = dir.path() / "sys";
  const std::filesystem::path out = dir.path() / "out";
  const std::filesystem::path err = dir.path() / "err";
  // The spellings with "?" are in single quotes because the shell would otherwise take them as
  // file patterns. The last two show that help as the first word wins over whatever follows.
  const char* const spellings[] = {"",
                                   "help",
                                   "HELP",
                                   "--help",
                                   "'/?'",
                                   "'-?'",
                                   "-h",
                                   "query '/?'",
                                   "create '/?'",
                                   "help query",
                                   "--help stop kvela3"};
  for (const char* arguments : spellings) {
    SCOPED_TRACE(arguments);
    // The variable is set for this one command only, and the two streams go to separate files so
    // that the error stream can be checked on its own.
    const std::string command = "PORTAVO_SYSROOT='" + root.string() + "' '" + PORTAVO_SC_PROGRAM +
                                "' " + arguments + " >'" + out.string() + "' 2>'" + err.string() +
                                "'";
    // The value from system() is a wait status, not the exit status, so it has to be taken apart
    // with the macros below.
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string usage = testing::ReadFile(out);
    for (const char* item :
         {"query---", "queryex---", "start---", "stop---", "create---", "delete---",
          "portavo-sc create NAME binPath= COMMANDLINE", "[DisplayName= TEXT]",
          "[start= demand|auto|disabled]", "PORTAVO_SYSROOT", "PORTAVO_SERVICE_NAME",
          "        0  success", "or 1 when those are 0", "1060 no such service gives 36",
          "        87 a command line that cannot be understood"}) {
      EXPECT_NE(usage.find(item), std::string::npos) << item << "\n" << usage;
    }
    EXPECT_EQ(testing::ReadFile(err), "");
    EXPECT_FALSE(std::filesystem::exists(root)) << "the system root was touched";
  }
}

// A damaged status record while the service runs: query names the damage,
// start refuses a second server, stop still stops the running one and leaves
// a sound record; once nothing runs, start starts afresh.
TEST(ScProgramTest, DamagedRecordWhileTheServiceRuns) {
  testing::TempDir root;
  testing::ScopedEnv sysroot("PORTAVO_SYSROOT", root.path().string());
  const auto sc = [](const std::string& arguments, std::string& output) {
    return RunProcessCaptureOutput(PORTAVO_SC_PROGRAM, arguments, output);
  };
  std::string output;
  ASSERT_EQ(sc(std::string("create svc binPath= \"\\\"") + PORTAVO_VELA_SERVER + "\\\" -start -h\"",
               output),
            0)
      << output;
  struct StopAtEnd {
    std::function<void()> stop;
    ~StopAtEnd() { stop(); }
  } stopAtEnd{[&] {
    std::vector<int> ids;
    SystemProcessTable().ListProcessIds(ids);
    for (const int pid : ids) {
      if (pid != static_cast<int>(::getpid())) {
        ::kill(pid, SIGKILL);
      }
    }
  }};
  // The process id once the service runs; 0 when it does not get there.
  const auto startAndWait = [&]() -> int {
    if (sc("start svc", output) != 0) {
      return 0;
    }
    constexpr std::string_view kPid = "PID                : ";
    for (int i = 0; i < 500; ++i) {
      if (sc("query svc", output) == 0 && output.find("4  RUNNING") != std::string::npos) {
        const std::size_t at = output.find(kPid);
        return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + kPid.size());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  };
  // The status file of the service named svc; the cases overwrite it behind the program's back.
  const std::filesystem::path record = root.path() / "run" / "services" / "svc";
  struct Case {
    const char* name;
    std::function<std::string(int pid)> text;
  };
  // Two of the texts carry the real process id: one is followed by 8000 blanks, the other breaks
  // off inside a key. All four must count as damaged, however much of them could be read.
  const Case cases[] = {
      {"empty", [](int) { return std::string(); }},
      {"garbage", [](int) { return std::string("portavo-service-status 2\n\xff\xfe"); }},
      {"oversized",
       [](int pid) {
         return "portavo-service-status 1\nstate=4\ncheckpoint=0\nwaithint=0\npid=" +
                std::to_string(pid) + "\nstarttime=0\nsequence=3\n" + std::string(8000, ' ');
       }},
      {"truncated",
       [](int pid) {
         return "portavo-service-status 1\nstate=4\npid=" + std::to_string(pid) + "\nstartt";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs a running server of its own, since the round before ended with none.
    const int pid = startAndWait();
    ASSERT_GT(pid, 0) << output;
    testing::WriteFile(record, c.text(pid));

    EXPECT_EQ(sc("query svc", output), 1392 & 0xFF);
    EXPECT_EQ(output,
              "[SC] QueryServiceStatus FAILED 1392: The status record of the service is damaged "
              "(the file or directory is corrupted and unreadable).");
    // The record cannot tell that the server runs, yet start must still answer 1056, which the
    // exit status carries as 32.
    EXPECT_EQ(sc("start svc", output), 1056 & 0xFF) << output;
    ASSERT_EQ(sc("stop svc", output), 0) << output;
    // The wait only gives the process time to go; the check after it is what fails the test when
    // the server is still there.
    testing::WaitUntil([&] { return !ReadProcessStartTime(pid); });
    EXPECT_FALSE(ReadProcessStartTime(pid)) << "the server still runs";
    // A query that succeeds again shows that stop replaced the damaged record with a readable one.
    EXPECT_EQ(sc("query svc", output), 0) << output;
    EXPECT_NE(output.find("1  STOPPED"), std::string::npos) << output;

    // Nothing runs now: a damaged record does not keep the service down.
    testing::WriteFile(record, c.text(pid));
    const int again = startAndWait();
    EXPECT_GT(again, 0) << output;
    ASSERT_EQ(sc("stop svc", output), 0) << output;
    // The second server must be gone before the next round, whose start would otherwise find the
    // service running.
    testing::WaitUntil([&] { return !ReadProcessStartTime(again); });
  }
}

}  // namespace
}  // namespace portavo
