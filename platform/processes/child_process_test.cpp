#include "platform/processes/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

using Args = std::vector<std::string>;

Args ChildArgs(std::initializer_list<std::string> steps) {
  Args args{PORTAVO_TEST_CHILD};
  args.insert(args.end(), steps);
  return args;
}

TEST(ChildProcessTest, ReportsExitCodesAndSignals) {
  const struct {
    const char* name;
    Args steps;
    int code;
  } cases[] = {
      {"success", {}, 0},
      {"exit code", {"exit", "3"}, 3},
      {"largest exit code", {"exit", "255"}, 255},
      {"killed", {"signal", "9"}, kSignalExitBase + 9},
      {"terminated", {"signal", "15"}, kSignalExitBase + 15},
  };
  for (const auto& c : cases) {
    Args args{PORTAVO_TEST_CHILD};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    ChildProcess child;
    ASSERT_TRUE(child.Start(PORTAVO_TEST_CHILD, args)) << c.name;
    EXPECT_TRUE(child.running()) << c.name;
    EXPECT_EQ(child.Wait(), c.code) << c.name;
    EXPECT_FALSE(child.running()) << c.name;
    EXPECT_EQ(child.Wait(), c.code) << c.name << " (again)";
  }
}

TEST(ChildProcessTest, AStartFailureIsNoExitCode) {
  portavo::testing::TempDir dir;
  portavo::testing::WriteFile(dir.path() / "plain.txt", "not a program");
  const struct {
    const char* name;
    std::string program;
    int error;
  } cases[] = {
      {"missing", (dir.path() / "missing").string(), ENOENT},
      {"not executable", (dir.path() / "plain.txt").string(), EACCES},
      {"a folder", dir.path().string(), EACCES},
      {"empty path", "", ENOENT},
      {"zero character", std::string("/bin/true\0x", 11), EINVAL},
  };
  for (const auto& c : cases) {
    ChildProcess child;
    errno = 0;
    EXPECT_FALSE(child.Start(c.program, {c.program})) << c.name;
    EXPECT_EQ(errno, c.error) << c.name;
    EXPECT_EQ(child.startError(), c.error) << c.name;
    EXPECT_FALSE(child.running()) << c.name;
    EXPECT_EQ(child.Wait(), -1) << c.name;
  }
  ChildProcess child;
  EXPECT_FALSE(child.Start(PORTAVO_TEST_CHILD, {"x", std::string("a\0b", 3)}));
  EXPECT_EQ(child.startError(), EINVAL);
}

TEST(ChildProcessTest, CapturesBothStreamsWithoutBlockingOnLargeOutput) {
  // Far more than a pipe holds, on both streams: the child only ends if the
  // reader keeps taking.
  constexpr long kBytes = 3 * 1024 * 1024;
  ChildProcess child;
  ASSERT_TRUE(
      child.Start(PORTAVO_TEST_CHILD,
                  ChildArgs({"out", "A", "err", "B", "bulk", std::to_string(kBytes), "exit", "4"}),
                  {.captureOutput = true}));
  std::string output = "kept ";
  ASSERT_TRUE(child.ReadOutput(output));
  EXPECT_EQ(child.Wait(), 4);
  ASSERT_EQ(output.size(), 5 + 2 + 2 * static_cast<std::size_t>(kBytes));
  EXPECT_EQ(output.substr(0, 9), "kept ABab");
}

TEST(ChildProcessTest, SetsVariablesOverOurEnvironment) {
  testing::ScopedEnv ours("PORTAVO_CHILD_TEST_A", "ours");
  ChildProcess child;
  ASSERT_TRUE(
      child.Start("/bin/sh",
                  {"sh", "-c",
                   "printf '%s,%s,%s' \"$PORTAVO_CHILD_TEST_A\" "
                   "\"$PORTAVO_CHILD_TEST_B\" \"$HOME\""},
                  {.captureOutput = true,
                   .environment = {"PORTAVO_CHILD_TEST_A=theirs", "PORTAVO_CHILD_TEST_B=b c"}}));
  std::string output;
  ASSERT_TRUE(child.ReadOutput(output));
  EXPECT_EQ(child.Wait(), 0);
  const char* home = std::getenv("HOME");
  EXPECT_EQ(output, std::string("theirs,b c,") + (home != nullptr ? home : ""));

  EXPECT_FALSE(child.Start("/bin/sh", {"sh"}, {.environment = {"NOEQUALS"}}));
  EXPECT_EQ(child.startError(), EINVAL);
}

TEST(ChildProcessTest, HandsNoDescriptorToTheChild) {
  // Opened the careless way, without close-on-exec, as a library might.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ChildProcess child;
  ASSERT_TRUE(child.Start(PORTAVO_TEST_CHILD, ChildArgs({"fds"}), {.captureOutput = true}));
  std::string output;
  ASSERT_TRUE(child.ReadOutput(output));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(output, "");
  ::close(stray);
}

TEST(ChildProcessTest, AChildLeftRunningIsReapedWhenItEnds) {
  int pid = 0;
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start(PORTAVO_TEST_CHILD, ChildArgs({"sleep", "100"})));
    pid = child.pid();
  }
  // A zombie keeps its /proc entry; a reaped child loses it.
  const std::filesystem::path entry = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 500 && std::filesystem::exists(entry); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace portavo
