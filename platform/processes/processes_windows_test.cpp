// What only the Windows backends have to get right: a command line read back
// from another process is split exactly as that process's runtime split it,
// and module names keep the letter case of the file on disk.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/processes/child_process.h"
#include "platform/processes/process_table.h"
#include "testing/kill_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace portavo {
namespace {

using portavo::testing::ReadFile;
using portavo::testing::TempDir;

std::vector<std::string> SplitAtZeros(const std::string& content) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\0', start);
    parts.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool WaitForFile(const std::filesystem::path& file) {
  testing::WaitUntil([&] { return !ReadFile(file).empty(); });
  return !ReadFile(file).empty();
}

// A running child that wrote the arguments it received; ended when the test
// is done with it.
class ArgumentsChild {
 public:
  ArgumentsChild(const TempDir& dir, const std::string& program,
                 const std::vector<std::string>& data)
      : argsFile_(dir.path() / "args"), readyFile_(dir.path() / "ready") {
    argv_ = {program, "args", argsFile_.string(), "pidfile", readyFile_.string(), "sleep",
             "30000", "--"};
    argv_.insert(argv_.end(), data.begin(), data.end());
    started_ = child_.Start(program, argv_) && WaitForFile(readyFile_);
  }
  ~ArgumentsChild() {
    portavo::testing::KillProcess(child_.pid());
    child_.Wait();
  }

  bool started() const { return started_; }
  int pid() const { return child_.pid(); }
  const std::vector<std::string>& argv() const { return argv_; }
  std::vector<std::string> Received() const { return SplitAtZeros(ReadFile(argsFile_)); }

 private:
  std::filesystem::path argsFile_;
  std::filesystem::path readyFile_;
  std::vector<std::string> argv_;
  ChildProcess child_;
  bool started_ = false;
};

TEST(ProcessesWindowsTest, ReadsTheCommandLineAsTheChildReceivedIt) {
  const struct {
    const char* name;
    std::vector<std::string> data;
  } cases[] = {
      {"quotes and backslashes",
       {"a b", "a\"b", "a\\b", "a\\\\\"b", "dir\\", "c:\\dir with blanks\\", "\\\\server\\share",
        "\"", "\"\"", "\\\"", "x y\\\\"}},
      {"empty and blank", {"", "\t", " ", "a\tb"}},
      {"not ASCII", {"\xc3\xbc", "\xe2\x82\xac 1", "\xf0\x9f\x98\x80"}},
      {"wildcards stay as written", {"*", "?.txt", "[a]"}},
      // Longer than the 8 KiB of a shell's line, short of the system's 32767.
      {"long", {std::string(9000, 'x'), std::string(9000, 'y') + " z", ""}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ArgumentsChild child(dir, PORTAVO_TEST_CHILD, c.data);
    ASSERT_TRUE(child.started()) << c.name;
    EXPECT_EQ(child.Received(), child.argv()) << c.name;
    std::vector<std::string> read;
    ASSERT_TRUE(SystemProcessTable().ReadCommandLine(child.pid(), read)) << c.name;
    EXPECT_EQ(read, child.argv()) << c.name;
  }
}

TEST(ProcessesWindowsTest, ModuleNamesKeepTheCaseOnDisk) {
  TempDir dir;
  const std::filesystem::path program = dir.path() / "VelaServer.exe";
  std::filesystem::copy_file(PORTAVO_TEST_CHILD, program);
  // Started by a name written in other letters, as a user may type it.
  ArgumentsChild child(dir, (dir.path() / "velaSERVER.EXE").string(), {});
  ASSERT_TRUE(child.started());
  std::string name;
  ASSERT_TRUE(SystemProcessTable().ReadModuleName(child.pid(), name));
  EXPECT_EQ(name, "VelaServer.exe");
  std::string path;
  ASSERT_TRUE(SystemProcessTable().ReadExecutablePath(child.pid(), path));
  EXPECT_TRUE(std::filesystem::equivalent(path, program)) << path;
}

}  // namespace
}  // namespace portavo
