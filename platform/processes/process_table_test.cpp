#include "platform/processes/process_table.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes/child_process.h"
#include "testing/kill_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

using portavo::testing::KillProcess;
using portavo::testing::ScopedEnv;

namespace portavo {
namespace {

TEST(ProcessTableTest, FindsARunningChildWithItsWholeCommandLine) {
  portavo::testing::TempDir dir;
  // The process table names a process by its program file.
  const std::filesystem::path program = dir.path() / "VelaServer.exe";
  std::filesystem::copy_file(PORTAVO_TEST_CHILD, program);
  const std::string longArgument(5000, 'x');
  const std::filesystem::path ready = dir.path() / "ready";
  const std::vector<std::string> argv = {
      program.string(), "pidfile", ready.string(), "sleep", "3000", "out", "a b", longArgument, ""};
  ChildProcess child;
  ASSERT_TRUE(child.Start(program.string(), argv));
  // Until the new program runs, the kernel shows an empty argument area.
  testing::WaitUntil([&] { return std::filesystem::exists(ready); });

  const ProcessTable& table = SystemProcessTable();
  std::vector<int> ids;
  ASSERT_TRUE(table.ListProcessIds(ids));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), child.pid()) != ids.end());
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), CurrentProcessId()) != ids.end());

  std::string name;
  ASSERT_TRUE(table.ReadModuleName(child.pid(), name));
  EXPECT_EQ(name, "VelaServer.exe");
  std::vector<std::string> arguments;
  ASSERT_TRUE(table.ReadCommandLine(child.pid(), arguments));
  EXPECT_EQ(arguments, argv);

  KillProcess(child.pid());
  const int pid = child.pid();
  child.Wait();
  EXPECT_FALSE(table.ReadModuleName(pid, name));
  EXPECT_FALSE(table.ReadCommandLine(pid, arguments));
  EXPECT_TRUE(arguments.empty());
}

// The system root is the machine: a process of another root is not listed,
// one whose root is written differently (relative to its working folder,
// with a trailing slash) is.
TEST(ProcessTableTest, ListsOnlyTheProcessesOfTheCallersRoot) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the machine (the Wine prefix) is the root: every process is listed";
#endif
  portavo::testing::TempDir dir;
  const std::filesystem::path root = dir.path() / "root";
  std::filesystem::create_directories(root);
  ScopedEnv sysroot("PORTAVO_SYSROOT", root.string());
  struct Case {
    const char* name;
    std::string shellLine;  // runs in dir, ends by exec'ing the child
    bool listed;
  };
  const std::string child = std::string("'") + PORTAVO_TEST_CHILD + "'";
  const std::vector<Case> cases = {
      {"same", "exec " + child, true},
      {"relative", "exec env PORTAVO_SYSROOT=./root/ " + child, true},
      {"other", "exec env PORTAVO_SYSROOT=\"$0/other\" " + child, false},
      {"default", "exec env -u PORTAVO_SYSROOT HOME=\"$0\" " + child, false},
  };
  std::vector<ChildProcess> children;
  for (const Case& c : cases) {
    const std::filesystem::path ready = dir.path() / (std::string(c.name) + ".ready");
    ChildProcess process;
    ASSERT_TRUE(process.Start(
        "/bin/sh", {"sh", "-c", "cd \"$0\" && " + c.shellLine + " pidfile \"$1\" sleep 3000",
                    dir.path().string(), ready.string()}));
    testing::WaitUntil([&] { return std::filesystem::exists(ready); });
    ASSERT_TRUE(std::filesystem::exists(ready)) << c.name;
    children.push_back(std::move(process));
  }
  std::vector<int> ids;
  ASSERT_TRUE(SystemProcessTable().ListProcessIds(ids));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const bool listed = std::find(ids.begin(), ids.end(), children[i].pid()) != ids.end();
    EXPECT_EQ(listed, cases[i].listed) << cases[i].name;
  }
  for (ChildProcess& process : children) {
    KillProcess(process.pid());
    process.Wait();
  }
}

// Named variables of another process's environment, as it was started:
// unset and empty are told apart, a name is not matched by a longer one
// that starts with it, and values are the bytes as they stand.
TEST(ProcessTableTest, ReadsNamedVariablesOfAnotherProcesssEnvironment) {
  portavo::testing::TempDir dir;
  const std::filesystem::path ready = dir.path() / "ready";
  ChildProcess child;
#ifdef _WIN32
  // The environment is UTF-16 text: bytes that are not UTF-8 cannot be set.
  const std::string bytes = "\xc3\xbc\xf0\x9f\x98\x80";  // the second a surrogate pair in UTF-16
#else
  const std::string bytes = "\xff\xfe";
#endif
  ASSERT_TRUE(child.Start(
      PORTAVO_TEST_CHILD, {"test_child", "pidfile", ready.string(), "sleep", "3000"},
      {.environment = {"PORTAVO_ENV_TEST_PLAIN=a=b c", "PORTAVO_ENV_TEST_EMPTY=",
                       "PORTAVO_ENV_TEST_LONGER=longer", "PORTAVO_ENV_TEST_BYTES=" + bytes}}));
  // Until the new program runs, the kernel shows our environment.
  testing::WaitUntil([&] { return std::filesystem::exists(ready); });
  ASSERT_TRUE(std::filesystem::exists(ready));

  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"PORTAVO_ENV_TEST_BYTES", bytes},
      {"PORTAVO_ENV_TEST_PLAIN", "a=b c"},
      {"PORTAVO_ENV_TEST_UNSET", std::nullopt},
      {"PORTAVO_ENV_TEST_EMPTY", ""},
      {"PORTAVO_ENV_TEST_LONG", std::nullopt},
      {"PORTAVO_ENV_TEST_LONGER", "longer"},
#ifdef _WIN32
      // Names compare without regard to case, as the system compares them.
      {"portavo_env_test_plain", "a=b c"},
#endif
  };
  std::vector<std::string_view> names;
  for (const Case& c : cases) {
    names.push_back(c.name);
  }
  std::vector<std::optional<std::string>> values;
  ASSERT_TRUE(ReadProcessEnvironment(child.pid(), names, values));
  ASSERT_EQ(values.size(), std::size(cases));
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i], cases[i].value) << cases[i].name;
  }

  KillProcess(child.pid());
  const int pid = child.pid();
  child.Wait();
  EXPECT_FALSE(ReadProcessEnvironment(pid, names, values));
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(ReadProcessEnvironment(0, names, values));
}

TEST(ProcessTableTest, KnowsTheRunningExecutable) {
  const std::optional<std::string> path = RunningExecutablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(std::filesystem::path(*path).stem(), "platform_processes_test");
  std::string image;
  ASSERT_TRUE(SystemProcessTable().ReadExecutablePath(CurrentProcessId(), image));
  EXPECT_EQ(image, *path);
}

TEST(ProcessTableTest, StartTimeNamesOneProcess) {
  const std::optional<std::uint64_t> own = ReadProcessStartTime(CurrentProcessId());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(ReadProcessStartTime(CurrentProcessId()), own);
  EXPECT_FALSE(ReadProcessStartTime(0));

  // An ended child that nobody has collected yet counts as ended.
  ChildProcess child;
  ASSERT_TRUE(child.Start(PORTAVO_TEST_CHILD, {"test_child", "exit", "0"}));
  testing::WaitUntil([&] { return !ReadProcessStartTime(child.pid()); });
  EXPECT_FALSE(ReadProcessStartTime(child.pid()));
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace portavo
