// The process table's contract, run against the machine's table (/proc) and
// against the fake, so that tests written against the fake hold for the
// real one.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/processes/child_process.h"
#include "platform/processes/process_table.h"
#include "testing/fake_process_table.h"
#include "testing/kill_process.h"
#include "testing/wait_until.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;

// A process table under test, and a way to run a program it then lists.
class TableUnderTest {
 public:
  virtual ~TableUnderTest() = default;
  virtual const ProcessTable& table() const = 0;
  // Runs the test child (`path`, which names no link) with `arguments`,
  // the program first, and `environment` ("NAME=value") set over ours; its
  // id.
  virtual int Run(const std::string& path, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment = {}) = 0;
  // Whether the process `pid` that Run started still runs.
  virtual bool Runs(int pid) const = 0;
};

class SystemTable final : public TableUnderTest {
 public:
  ~SystemTable() override {
    for (ChildProcess& child : children_) {
      testing::KillProcess(child.pid());
      child.Wait();
    }
  }
  const ProcessTable& table() const override { return SystemProcessTable(); }
  int Run(const std::string& path, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment) override {
    ChildProcess& child = children_.emplace_back();
    if (!child.Start(path, arguments, {.environment = environment})) {
      ADD_FAILURE() << "cannot start " << path;
      return 0;
    }
    // Until the child has reached its program, its command line and its
    // system root cannot be read.
    std::vector<std::string> read;
    testing::WaitUntil(
        [&] { return table().ReadCommandLine(child.pid(), read) && read == arguments; });
    return child.pid();
  }
  // One that ended counts as gone before it is collected.
  bool Runs(int pid) const override { return ReadProcessStartTime(pid).has_value(); }

 private:
  std::vector<ChildProcess> children_;
};

class FakeTable final : public TableUnderTest {
 public:
  FakeTable() {
    // Processes whose program cannot be read: another user's, and one
    // without arguments, as a kernel thread is.
    fake_.Add(2, std::nullopt, std::nullopt);
    fake_.Add(3, std::nullopt, std::vector<std::string>{});
    fake_.Add(40, "VelaServer.exe", std::vector<std::string>{"VelaServer.exe", "-start"});
  }
  const ProcessTable& table() const override { return fake_; }
  int Run(const std::string& path, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment) override {
    fake_.AddProgram(nextPid_, path, arguments);
    for (const std::string& entry : environment) {
      const std::size_t equals = entry.find('=');
      fake_.SetVariable(nextPid_, entry.substr(0, equals), entry.substr(equals + 1));
    }
    return nextPid_++;
  }
  bool Runs(int pid) const override { return fake_.Contains(pid); }

 private:
  testing::FakeProcessTable fake_;
  int nextPid_ = 1000;
};

struct Implementation {
  const char* name;
  std::unique_ptr<TableUnderTest> (*make)();
};

class ProcessTableContractTest : public ::testing::TestWithParam<Implementation> {
 protected:
  ProcessTableContractTest() : under_(GetParam().make()) {}

  const ProcessTable& table() const { return under_->table(); }

  std::unique_ptr<TableUnderTest> under_;
};

TEST_P(ProcessTableContractTest, AStartedProgramIsListedWithItsPathNameAndArguments) {
  const std::string program = fs::canonical(PORTAVO_TEST_CHILD).string();
  const std::vector<std::string> arguments{"test_child", "sleep", "20000", "a b"};
  const int pid = under_->Run(program, arguments);
  ASSERT_GT(pid, 0);

  std::vector<int> ids{-1};
  ASSERT_TRUE(table().ListProcessIds(ids));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), pid), ids.end());

  std::string path;
  ASSERT_TRUE(table().ReadExecutablePath(pid, path));
  EXPECT_EQ(path, program);
  std::string name;
  ASSERT_TRUE(table().ReadModuleName(pid, name));
  EXPECT_EQ(name, fs::path(program).filename().string());
  std::vector<std::string> read{"stale"};
  ASSERT_TRUE(table().ReadCommandLine(pid, read));
  EXPECT_EQ(read, arguments);
}

// The module name is the file name of the program path, and one is read
// exactly when the other is.
TEST_P(ProcessTableContractTest, ModuleNameIsTheFileNameOfTheProgram) {
  under_->Run(fs::canonical(PORTAVO_TEST_CHILD).string(), {"test_child", "sleep", "20000"});
  std::vector<int> ids;
  ASSERT_TRUE(table().ListProcessIds(ids));
  int named = 0;
  for (const int pid : ids) {
    SCOPED_TRACE(pid);
    std::string path;
    std::string name;
    const bool hasPath = table().ReadExecutablePath(pid, path);
    const bool hasName = table().ReadModuleName(pid, name);
    if (hasPath && hasName) {
      EXPECT_EQ(name, fs::path(path).filename().string());
      ++named;
    } else if (hasPath != hasName) {
      // A process of the machine may end between the two reads.
      EXPECT_FALSE(table().ReadExecutablePath(pid, path))
          << "path without name or name without path";
    }
  }
  EXPECT_GT(named, 0);
}

TEST_P(ProcessTableContractTest, AProcessThatDoesNotRunReadsAsNothing) {
  // Above the largest id Linux hands out.
  constexpr int kNoSuchPid = 0x7ffffff0;
  std::vector<int> ids;
  ASSERT_TRUE(table().ListProcessIds(ids));
  EXPECT_EQ(std::find(ids.begin(), ids.end(), kNoSuchPid), ids.end());
  std::string text = "stale";
  EXPECT_FALSE(table().ReadModuleName(kNoSuchPid, text));
  EXPECT_FALSE(table().ReadExecutablePath(kNoSuchPid, text));
  std::vector<std::string> arguments{"stale"};
  EXPECT_FALSE(table().ReadCommandLine(kNoSuchPid, arguments));
  EXPECT_TRUE(arguments.empty());
}

// The processes whose environment carries a mark are ended, and gone when
// the call returns; a process with another value or without the mark runs
// on.
TEST_P(ProcessTableContractTest, EndsTheProcessesThatCarryAMark) {
  const std::string program = fs::canonical(PORTAVO_TEST_CHILD).string();
  const std::vector<std::string> sleeping{"test_child", "sleep", "60000"};
  std::vector<int> marked{under_->Run(program, sleeping, {"PORTAVO_CONTRACT_MARK=17-4"}),
                          under_->Run(program, sleeping, {"PORTAVO_CONTRACT_MARK=17-4"})};
  const int otherValue = under_->Run(program, sleeping, {"PORTAVO_CONTRACT_MARK=17-40"});
  const int unmarked = under_->Run(program, sleeping);

  EndedProcesses ended = table().EndProcessesWith("PORTAVO_CONTRACT_MARK", "17-4", 20000);
  EXPECT_TRUE(ended.complete());
  EXPECT_EQ(ended.error, 0);
  std::sort(ended.ended.begin(), ended.ended.end());
  std::sort(marked.begin(), marked.end());
  EXPECT_EQ(ended.ended, marked);
  for (const int pid : marked) {
    EXPECT_FALSE(under_->Runs(pid)) << pid;
  }
  EXPECT_TRUE(under_->Runs(otherValue));
  EXPECT_TRUE(under_->Runs(unmarked));

  const EndedProcesses again = table().EndProcessesWith("PORTAVO_CONTRACT_MARK", "17-4", 20000);
  EXPECT_TRUE(again.complete());
  EXPECT_TRUE(again.ended.empty());
}

INSTANTIATE_TEST_SUITE_P(Implementations, ProcessTableContractTest,
                         ::testing::Values(Implementation{"System",
                                                          [] {
                                                            return std::unique_ptr<TableUnderTest>(
                                                                std::make_unique<SystemTable>());
                                                          }},
                                           Implementation{"Fake",
                                                          [] {
                                                            return std::unique_ptr<TableUnderTest>(
                                                                std::make_unique<FakeTable>());
                                                          }}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace portavo
