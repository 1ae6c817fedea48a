#include "platform/processes/process_helpers.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes/command_line.h"
#include "platform/processes/message_queue.h"
#include "platform/processes/named_mutex.h"
#include "testing/fake_clock.h"
#include "testing/fake_process_table.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using portavo::testing::FakeClock;
using portavo::testing::ReadFile;
using portavo::testing::ScopedEnv;
using portavo::testing::TempDir;

constexpr const char* kChild = PORTAVO_TEST_CHILD;

class ProcessHelpersTest : public ::testing::Test {
 protected:
  // The argument vector a test child wrote with its "args" step.
  std::vector<std::string> ArgsWritten() const {
    const std::string content = ReadFile(argsFile());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < content.size()) {
      const std::size_t end = content.find('\0', start);
      args.push_back(content.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }
  fs::path argsFile() const { return dir_.path() / "args"; }
  std::string ArgsStep() const { return "args " + QuoteArgument(argsFile().string()); }

  // Waits until the test child wrote its pid file; 0 when it never does.
  static int WaitForPidFile(const fs::path& file) {
    int pid = 0;
    testing::WaitUntil([&] {
      const std::string text = ReadFile(file);
      pid = text.empty() ? 0 : std::stoi(text);
      return pid != 0;
    });
    return pid;
  }

  // Waits until process `pid` is gone, and on POSIX reaped (a zombie keeps
  // its /proc entry).
  static bool WaitUntilReaped(int pid) {
    testing::WaitUntil([&] { return !ReadProcessStartTime(pid); });
#ifdef _WIN32
    return !ReadProcessStartTime(pid);
#else
    const fs::path entry = "/proc/" + std::to_string(pid);
    testing::WaitUntil([&] { return !fs::exists(entry); });
    return !fs::exists(entry);
#endif
  }

  TempDir dir_;
  ScopedEnv sysroot_{"PORTAVO_SYSROOT", dir_.path().string()};
};

TEST_F(ProcessHelpersTest, ComposesTheQuotedProgramAndTheArgumentText) {
  std::vector<std::string> argv;
  ASSERT_TRUE(ComposeArgumentVector("/opt/Vela Srv/VelaServer.exe", R"(-start "-h x" a\"b)", argv));
  EXPECT_EQ(argv,
            (std::vector<std::string>{"/opt/Vela Srv/VelaServer.exe", "-start", "-h x", R"(a"b)"}));
  ASSERT_TRUE(ComposeArgumentVector("/bin/x", "", argv));
  EXPECT_EQ(argv, std::vector<std::string>{"/bin/x"});
  // A path that cannot stand in quotes is refused rather than reinterpreted.
  errno = 0;
  EXPECT_FALSE(ComposeArgumentVector(R"(/tmp/a" /evil)", "", argv));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(RunProcessAndWait(R"(/tmp/a" /evil)", ""), kChildNotStarted);
}

TEST_F(ProcessHelpersTest, RunAndWaitPassesTheArgumentsAndReturnsTheExitCode) {
  // Longer than any fixed buffer of the helpers' Windows ancestry.
  const std::string longArgument(1500, 'L');
  EXPECT_EQ(RunProcessAndWait(kChild, ArgsStep() + R"( code 7 -- "a b" c\"d "" )" + longArgument),
            7);
  EXPECT_EQ(ArgsWritten(),
            (std::vector<std::string>{kChild, "args", argsFile().string(), "code", "7", "--", "a b",
                                      R"(c"d)", "", longArgument}));
}

#ifdef _WIN32
TEST_F(ProcessHelpersTest, AWindowsExitCodeComesBackWhole) {
  // A crash code is negative as an int and must not read as success.
  EXPECT_EQ(RunProcessAndWait(kChild, "signal -1073741819"), -1073741819);  // 0xC0000005
  EXPECT_EQ(RunProcessAndWait(kChild, "exit 256"), 256);
  std::string output;
  EXPECT_EQ(RunProcessCaptureOutput(kChild, "out x exit -2", output), -2);
}
#endif

TEST_F(ProcessHelpersTest, CaptureTrimsTheOutputAndKeepsTheExitCode) {
  std::string output = "old";
  EXPECT_EQ(RunProcessCaptureOutput(kChild, "out \"  ok\r\n\" exit 3", output), 3);
  EXPECT_EQ(output, "ok");
  // Both streams land in one text; blanks inside stay.
  EXPECT_EQ(RunProcessCaptureOutput(kChild, "out \"\t first \" err \"second line\n\"", output), 0);
  EXPECT_EQ(output, "first second line");
  EXPECT_EQ(RunProcessCaptureOutput(kChild, "exit 1", output), 1);
  EXPECT_EQ(output, "");
  EXPECT_EQ(RunProcessCaptureOutput(kChild, "fds", output), 0);
  EXPECT_EQ(output, "") << "descriptors reached the child";
  EXPECT_EQ(RunProcessCaptureOutput(kChild, "bulk 2000000", output), 0);
  EXPECT_EQ(output.size(), 4000000u);
}

TEST_F(ProcessHelpersTest, AChildThatCannotStartGivesMinusOneAndLeavesTheOutput) {
  const std::string missing = (dir_.path() / "no-such-tool").string();
  std::string output = "unchanged";
  errno = 0;
  EXPECT_EQ(RunProcessCaptureOutput(missing, "IMPORT \"x\"", output), kChildNotStarted);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(output, "unchanged");
  errno = 0;
  EXPECT_EQ(RunProcessAndWait(dir_.path().string(), ""), kChildNotStarted);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(ProcessHelpersTest, MutexWaitEndsWhenTheMutexAppears) {
  const fs::path pidFile = dir_.path() / "pid";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProcessWaitForMutex(kChild,
                                   "sleep 2000 mutex Global\\TestRunMutex pidfile " +
                                       QuoteArgument(pidFile.string()) + " sleep 200",
                                   "TestRunMutex", 10000),
            kMutexAppeared);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2000ms);
  // The child runs on, and is reaped when it ends.
  const int pid = WaitForPidFile(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitUntilReaped(pid));
  EXPECT_FALSE(NamedMutexExists("Global\\TestRunMutex"));
}

TEST_F(ProcessHelpersTest, MutexWaitGivesUpAtTheLimitWithoutSpinning) {
  timespec cpuBefore{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProcessWaitForMutex(kChild, "sleep 100", "NeverThere", 500), kMutexWaitTimedOut);
  const auto wall = std::chrono::steady_clock::now() - started;
  timespec cpuAfter{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
  const auto cpu = std::chrono::seconds(cpuAfter.tv_sec - cpuBefore.tv_sec) +
                   std::chrono::nanoseconds(cpuAfter.tv_nsec - cpuBefore.tv_nsec);
  // The tick count counts whole milliseconds: its 500 may be a fraction of
  // one short of 500 ms.
  EXPECT_GE(wall, 499ms);
  // A busy loop would burn the whole wait on the processor.
  EXPECT_LT(cpu, wall / 2);
}

// A clock whose tick count moves one second on at every reading.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::uint32_t ticks) : ticks_(ticks) {}
  LocalTime Now() const override { return {}; }
  std::int64_t UnixSeconds() const override { return 0; }
  std::uint32_t TickCount() const override {
    ++readings_;
    return std::exchange(ticks_, ticks_ + 1000u);
  }
  int readings() const { return readings_; }

 private:
  mutable std::uint32_t ticks_;
  mutable int readings_ = 0;
};

TEST_F(ProcessHelpersTest, MutexWaitCountsTicksByUnsignedDifference) {
  // The counter wraps during the wait; the limit is reached at the reading
  // ten seconds after the start, not one earlier or later.
  SteppingClock clock(0xFFFFFFFFu - 2500u);
  EXPECT_EQ(RunProcessWaitForMutex(kChild, "", "NeverThere", 10000, clock), kMutexWaitTimedOut);
  EXPECT_EQ(clock.readings(), 11);
}

TEST_F(ProcessHelpersTest, ACloseMessageEndsTheMutexWaitAtOnce) {
  const MessageThreadId self = CurrentMessageThreadId();
  int workRan = 0;
  std::thread poster([&] {
    std::this_thread::sleep_for(100ms);
    PostMessageToThread(self, {1024, 0, 0, [&workRan] { ++workRan; }});
    PostMessageToThread(self, {kCloseMessage, 0, 0, {}});
    PostMessageToThread(self, {1024, 0, 0, [&workRan] { workRan += 100; }});
  });
  FakeClock clock;  // stands still: only the close message can end the wait
  EXPECT_EQ(RunProcessWaitForMutex(kChild, "", "NeverThere", 10000, clock), kMutexWaitClosed);
  poster.join();
  // Work posted before the close message ran inside the wait; what came
  // after it waits for the thread's loop.
  EXPECT_EQ(workRan, 1);
  EXPECT_EQ(PumpWindowMessages(), 0u);
  EXPECT_EQ(workRan, 101);
}

TEST_F(ProcessHelpersTest, MutexWaitLeavesAQuitMessageToTheMessageLoop) {
  ASSERT_TRUE(PostQuitToThread(CurrentMessageThreadId(), 0));
  EXPECT_EQ(PumpWindowMessages(), 0u);
  EXPECT_EQ(RunProcessWaitForMutex(kChild, "mutex Global\\QuitRun sleep 3000", "QuitRun", 10000),
            kMutexAppeared);
  ThreadMessage message;
  EXPECT_FALSE(this_thread_queue::Get(message));
  EXPECT_EQ(message.message, kQuitMessage);
}

TEST_F(ProcessHelpersTest, MutexWaitRefusesWhatCannotStart) {
  const fs::path pidFile = dir_.path() / "pid";
  const std::string pidStep = "pidfile " + QuoteArgument(pidFile.string());
  errno = 0;
  EXPECT_EQ(RunProcessWaitForMutex((dir_.path() / "missing").string(), "", "X", 10000),
            kChildNotStarted);
  EXPECT_EQ(errno, ENOENT);
  // A mutex name that would leave its folder starts nothing.
  errno = 0;
  EXPECT_EQ(RunProcessWaitForMutex(kChild, pidStep, "../x", 10000), kChildNotStarted);
  EXPECT_EQ(errno, EINVAL);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(pidFile));
  // A name is used whole up to the longest file name, and beyond that
  // refused rather than cut (a cut name could be another program's mutex).
  const std::string longName(255, 'M');
  EXPECT_EQ(
      RunProcessWaitForMutex(kChild, "mutex Global\\" + longName + " sleep 3000", longName, 10000),
      kMutexAppeared);
  errno = 0;
  EXPECT_EQ(RunProcessWaitForMutex(kChild, pidStep, longName + "M", 10000), kChildNotStarted);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(ProcessHelpersTest, ReadsALongCommandLineWhole) {
  const fs::path pidFile = dir_.path() / "pid";
  const std::string longArgument(600, 'x');
  const std::string text =
      "pidfile " + QuoteArgument(pidFile.string()) + " sleep 2000 out \"" + longArgument + " y\"";
  std::vector<std::string> argv;
  ASSERT_TRUE(ComposeArgumentVector(kChild, text, argv));
  ASSERT_GT(JoinArguments(argv).size(), 600u);
  // Started through the mutex wait, which leaves it running.
  EXPECT_EQ(RunProcessWaitForMutex(kChild, text, "NeverThere", 0), kMutexWaitTimedOut);
  const int pid = WaitForPidFile(pidFile);
  ASSERT_GT(pid, 0);
  std::vector<std::string> read;
  ASSERT_TRUE(ReadProcessCommandLine(pid, read));
  EXPECT_EQ(read, argv);
  EXPECT_FALSE(ReadProcessCommandLine(0, read));
  EXPECT_TRUE(read.empty());

  // Any table will do; a process whose command line cannot be read gives
  // false.
  portavo::testing::FakeProcessTable table;
  table.Add(42, "VelaServer.exe", std::vector<std::string>{"/srv/VelaServer.exe", "-start"});
  table.Add(43, "VelaServer.exe", std::nullopt);
  ASSERT_TRUE(ReadProcessCommandLine(42, read, table));
  EXPECT_EQ(read, (std::vector<std::string>{"/srv/VelaServer.exe", "-start"}));
  EXPECT_FALSE(ReadProcessCommandLine(43, read, table));
}

}  // namespace
}  // namespace portavo
