#include "platform/processes/child_process.h"

#include <fcntl.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes/process_table.h"
#include "testing/kill_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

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
#ifdef _WIN32
      // No signals: a process ended from outside has the code it was given,
      // and any 32-bit code is the process's own.
      {"killed", {"signal", "9"}, 9},
      {"beyond a byte", {"exit", "256"}, 256},
      {"minus one", {"exit", "-1"}, -1},
      {"crash code", {"signal", "-1073741819"}, -1073741819},  // 0xC0000005
#else
      {"killed", {"signal", "9"}, kSignalExitBase + 9},
      {"terminated", {"signal", "15"}, kSignalExitBase + 15},
#endif
  };
  for (const auto& c : cases) {
    Args args{PORTAVO_TEST_CHILD};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    ChildProcess child;
    ASSERT_TRUE(child.Start(PORTAVO_TEST_CHILD, args)) << c.name;
    EXPECT_TRUE(child.running()) << c.name;
    EXPECT_EQ(child.Wait(), c.code) << c.name;
    EXPECT_TRUE(child.exited()) << c.name;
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
    std::vector<std::string> arguments;
    int error;
  } cases[] = {
      {"missing", (dir.path() / "missing").string(), {"missing"}, ENOENT},
#ifdef _WIN32
      {"not a program", (dir.path() / "plain.txt").string(), {"plain.txt"}, ENOEXEC},
      // The program's name cannot hold a quote in a command line, and the
      // system takes no line longer than 32767 characters.
      {"quote in the first argument", PORTAVO_TEST_CHILD, {"a\"b"}, EINVAL},
      {"command line too long", PORTAVO_TEST_CHILD, {"x", std::string(32767, 'x')}, E2BIG},
      {"not UTF-8", PORTAVO_TEST_CHILD, {"x", "\xff"}, EINVAL},
#else
      {"not executable", (dir.path() / "plain.txt").string(), {"plain.txt"}, EACCES},
#endif
      {"a folder", dir.path().string(), {"dir"}, EACCES},
      {"empty path", "", {""}, ENOENT},
      {"zero character", std::string("/bin/true\0x", 11), {"true"}, EINVAL},
      {"zero character in an argument", PORTAVO_TEST_CHILD, {"x", std::string("a\0b", 3)}, EINVAL},
  };
  // A child that ends with us is started another way on POSIX; its start
  // failures are reported the same.
  for (const bool endWithParent : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(endWithParent ? "ending with its parent" : "plain");
      ChildProcess child;
      errno = 0;
      EXPECT_FALSE(child.Start(c.program, c.arguments, {.endWithParent = endWithParent})) << c.name;
      EXPECT_EQ(errno, c.error) << c.name;
      EXPECT_EQ(child.startError(), c.error) << c.name;
      EXPECT_FALSE(child.running()) << c.name;
      EXPECT_EQ(child.Wait(), -1) << c.name;
      EXPECT_FALSE(child.exited()) << c.name;
    }
  }
  // A child cannot both outlive us and end with us.
  ChildProcess child;
  EXPECT_FALSE(child.Start(PORTAVO_TEST_CHILD, {"x"}, {.newSession = true, .endWithParent = true}));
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
  testing::ScopedEnv kept("PORTAVO_CHILD_TEST_C", "kept");
  const auto read = [](std::vector<std::string> overrides) {
    ChildProcess child;
    EXPECT_TRUE(
        child.Start(PORTAVO_TEST_CHILD,
                    ChildArgs({"env", "PORTAVO_CHILD_TEST_A", "out", ",", "env",
                               "PORTAVO_CHILD_TEST_B", "out", ",", "env", "PORTAVO_CHILD_TEST_C"}),
                    {.captureOutput = true, .environment = std::move(overrides)}));
    std::string output;
    EXPECT_TRUE(child.ReadOutput(output));
    EXPECT_EQ(child.Wait(), 0);
    return output;
  };
  EXPECT_EQ(read({"PORTAVO_CHILD_TEST_A=theirs", "PORTAVO_CHILD_TEST_B=b c"}), "theirs,b c,kept");
  EXPECT_EQ(read({}), "ours,-,kept");
#ifdef _WIN32
  // Names are the same whatever their case: the variable is replaced, not
  // doubled.
  EXPECT_EQ(read({"portavo_child_test_a=lower", "PORTAVO_CHILD_TEST_B=\xc3\xbc\xe2\x82\xac"}),
            "lower,\xc3\xbc\xe2\x82\xac,kept");
#endif

  ChildProcess child;
  EXPECT_FALSE(child.Start(PORTAVO_TEST_CHILD, {"x"}, {.environment = {"NOEQUALS"}}));
  EXPECT_EQ(child.startError(), EINVAL);
  EXPECT_FALSE(child.Start(PORTAVO_TEST_CHILD, {"x"}, {.environment = {"=C:=C:\\"}}));
  EXPECT_EQ(child.startError(), EINVAL);
}

#ifdef _WIN32

// Inheritable handles of ours (opened the careless way, as a library might)
// do not reach a child, whatever streams it gets; the check in the child
// does see a handle that is handed over.
TEST(ChildProcessTest, HandsNoHandleToTheChild) {
  portavo::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "stray-handle-file";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE stray = ::CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                     &inheritable, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(stray, INVALID_HANDLE_VALUE);
  const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(stray));
  const Args steps = ChildArgs({"handle", value, "stray-handle-file", "fds"});
  const struct {
    const char* name;
    ChildStartOptions options;
  } cases[] = {
      {"captured", {.captureOutput = true}},
      {"own streams", {}},
      {"null streams, new session", {.newSession = true, .nullStandardStreams = true}},
      {"ending with us", {.captureOutput = true, .endWithParent = true}},
  };
  for (const auto& c : cases) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(PORTAVO_TEST_CHILD, steps, c.options)) << c.name;
    std::string output;
    if (c.options.captureOutput) {
      EXPECT_TRUE(child.ReadOutput(output)) << c.name;
    }
    EXPECT_EQ(child.Wait(), 0) << c.name;
    EXPECT_EQ(output, "") << c.name;
  }

  // The same check where the system hands every inheritable handle over.
  std::wstring line =
      L"test_child handle " + std::wstring(value.begin(), value.end()) + L" stray-handle-file";
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = startup.hStdError = writeEnd;
  PROCESS_INFORMATION info{};
  const std::filesystem::path program = PORTAVO_TEST_CHILD;
  ASSERT_TRUE(::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, nullptr, &startup, &info));
  ::CloseHandle(writeEnd);
  std::string leaked;
  char buffer[256];
  DWORD got = 0;
  while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    leaked.append(buffer, got);
  }
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 95u);
  ::CloseHandle(info.hProcess);
  ::CloseHandle(info.hThread);
  ::CloseHandle(readEnd);
  ::CloseHandle(stray);
  EXPECT_EQ(leaked, "handle " + value + "\n");
}

#else

TEST(ChildProcessTest, HandsNoDescriptorToTheChild) {
  // Opened the careless way, without close-on-exec, as a library might.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  for (const bool endWithParent : {false, true}) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(PORTAVO_TEST_CHILD, ChildArgs({"fds", "out", "end", "err", "."}),
                            {.captureOutput = true, .endWithParent = endWithParent}));
    std::string output;
    ASSERT_TRUE(child.ReadOutput(output));
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(output, "end.") << endWithParent;
  }
  ::close(stray);
}

#endif

// A child given up runs on, and goes when it ends; on POSIX it is reaped
// (a zombie keeps its /proc entry), on Windows nothing is left to collect.
TEST(ChildProcessTest, AChildLeftRunningRunsOnAndGoesWhenItEnds) {
  int pid = 0;
  {
    ChildProcess child;
    ASSERT_TRUE(child.Start(PORTAVO_TEST_CHILD, ChildArgs({"sleep", "300"})));
    pid = child.pid();
  }
  EXPECT_TRUE(ReadProcessStartTime(pid).has_value());
  testing::WaitUntil([&] { return !ReadProcessStartTime(pid); });
  EXPECT_FALSE(ReadProcessStartTime(pid).has_value());
#ifndef _WIN32
  const std::filesystem::path entry = "/proc/" + std::to_string(pid);
  testing::WaitUntil([&] { return !std::filesystem::exists(entry); });
  EXPECT_FALSE(std::filesystem::exists(entry));
#endif
}

// A child started to end with its parent ends when the parent is killed
// (kill -9, TerminateProcess); one started to run on its own outlives it.
TEST(ChildProcessTest, AChildEndsWithItsKilledParentUnlessItRunsOnItsOwn) {
  testing::TempDir dir;
  const struct {
    const char* how;
    bool outlives;
  } cases[] = {{"end-with-parent", false}, {"new-session", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const std::filesystem::path file = dir.path() / (std::string(c.how) + ".pid");
    ChildProcess parent;
    ASSERT_TRUE(parent.Start(PORTAVO_TEST_CHILD,
                             ChildArgs({"start", c.how, file.string(), "sleep", "60000"})));
    int pid = 0;
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::ifstream in(file);
      return static_cast<bool>(in >> pid) && pid > 0;
    }));
    const std::optional<std::uint64_t> started = ReadProcessStartTime(pid);
    ASSERT_TRUE(started.has_value());
    const auto runs = [&] { return ReadProcessStartTime(pid) == started; };

    ASSERT_TRUE(testing::KillProcess(parent.pid()));
    EXPECT_EQ(parent.Wait(), kSignalExitBase + 9);
    if (c.outlives) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_TRUE(runs());
    } else {
      EXPECT_TRUE(testing::WaitUntil([&] { return !runs(); }, std::chrono::seconds(10)));
    }
    if (runs()) {
      testing::KillProcess(pid);
      testing::WaitUntil([&] { return !runs(); });
    }
  }
}

// Ended from outside, the way a crash or an administrator ends it.
TEST(ChildProcessTest, WaitsForAChildEndedFromOutside) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(PORTAVO_TEST_CHILD, ChildArgs({"sleep", "30000"})));
  ASSERT_TRUE(portavo::testing::KillProcess(child.pid()));
  // On Windows the code TerminateProcess was given, the same number.
  EXPECT_EQ(child.Wait(), kSignalExitBase + 9);
}

}  // namespace
}  // namespace portavo
