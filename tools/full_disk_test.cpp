// The registry tool and the service tool on a system root whose disk is
// full: what only reads works, and a change fails naming the lack of space.
// The disk is a small tmpfs, which only root may mount; elsewhere the test
// is skipped.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/processes/process_helpers.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "util/unique_fd.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

struct Outcome {
  int code = -1;
  std::string output;  // standard output and standard error, trimmed
};

Outcome Tool(const char* program, const std::string& arguments) {
  Outcome outcome;
  outcome.code = RunProcessCaptureOutput(program, arguments, outcome.output);
  return outcome;
}

// The text of a registry file (UTF-16LE) for a search: its zero bytes left
// out, which is enough for ASCII.
std::string AsciiOf(const std::string& utf16) {
  std::string text;
  for (const char c : utf16) {
    if (c != '\0') {
      text.push_back(c);
    }
  }
  return text;
}

class FullSystemRootDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "mounting the small disk this test fills needs root";
    }
    disk_ = temp_.path() / "disk";
    fs::create_directory(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    mounted_ = true;
    sysroot_.emplace("PORTAVO_SYSROOT", (disk_ / "root").string());
  }

  void TearDown() override {
    // Nothing of this system root outlives the test. (This process got the
    // root after it started, so it is not listed.)
    std::vector<int> ids;
    SystemProcessTable().ListProcessIds(ids);
    for (const int pid : ids) {
      if (pid != static_cast<int>(::getpid())) {
        ::kill(pid, SIGKILL);
      }
    }
    for (const int pid : ids) {
      for (int i = 0; i < 500 && pid != static_cast<int>(::getpid()) && ReadProcessStartTime(pid);
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    sysroot_.reset();
    if (mounted_) {
      ::umount2(disk_.c_str(), MNT_DETACH);
    }
  }

  // Writes a file until the disk has no room left.
  void FillTheDisk() {
    UniqueFd file(
        ::open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    const std::string block(4096, 'x');
    for (std::size_t size : {block.size(), std::size_t{1}}) {
      while (::write(file.get(), block.data(), size) > 0) {
      }
      ASSERT_EQ(errno, ENOSPC);
    }
  }

  TempDir temp_;
  fs::path disk_;
  bool mounted_ = false;
  std::optional<ScopedEnv> sysroot_;
};

TEST_F(FullSystemRootDiskTest, ReadingWorksAndChangesNameTheLackOfSpace) {
  ASSERT_EQ(Tool(PORTAVO_REG_PROGRAM, "ADD HKLM\\SOFTWARE\\Vela /v Name /d hello").code, 0);
  ASSERT_EQ(Tool(PORTAVO_SC_PROGRAM, std::string("create svc binPath= \"\\\"") +
                                         PORTAVO_VELA_SERVER + "\\\" -start -h\"")
                .code,
            0);
  Outcome o = Tool(PORTAVO_SC_PROGRAM, "start svc");
  ASSERT_EQ(o.code, 0) << o.output;
  testing::WaitUntil([&] {
    o = Tool(PORTAVO_SC_PROGRAM, "query svc");
    return o.output.find("4  RUNNING") != std::string::npos;
  });
  ASSERT_NE(o.output.find("4  RUNNING"), std::string::npos) << o.output;
  FillTheDisk();

  o = Tool(PORTAVO_REG_PROGRAM, "QUERY HKLM\\SOFTWARE\\Vela");
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_NE(o.output.find("Name    REG_SZ    hello"), std::string::npos) << o.output;

  const fs::path exported = temp_.path() / "vela.reg";
  o = Tool(PORTAVO_REG_PROGRAM, "EXPORT HKLM\\SOFTWARE\\Vela \"" + exported.string() + "\"");
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_NE(AsciiOf(testing::ReadFile(exported)).find("\"Name\"=\"hello\""), std::string::npos);

  o = Tool(PORTAVO_SC_PROGRAM, "query svc");
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_NE(o.output.find("4  RUNNING"), std::string::npos) << o.output;

  o = Tool(PORTAVO_REG_PROGRAM, "ADD HKLM\\SOFTWARE\\Vela /v Other /d x");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "ERROR: There is not enough space on the disk.");
  o = Tool(PORTAVO_REG_PROGRAM, "ADD HKCU\\SOFTWARE\\Vela /v Other /d x");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.output, "ERROR: There is not enough space on the disk.");
  o = Tool(PORTAVO_SC_PROGRAM, "create other binPath= /bin/true");
  EXPECT_EQ(o.code, 112);
  EXPECT_EQ(o.output, "[SC] CreateService FAILED 112: There is not enough space on the disk.");

  // The service still stops (its process ends; it cannot report).
  o = Tool(PORTAVO_SC_PROGRAM, "stop svc");
  EXPECT_EQ(o.code, 0) << o.output;
  EXPECT_NE(o.output.find("1  STOPPED"), std::string::npos) << o.output;

  // With room again, nothing was harmed.
  fs::remove(disk_ / "filler");
  EXPECT_EQ(Tool(PORTAVO_REG_PROGRAM, "ADD HKLM\\SOFTWARE\\Vela /v Other /d x").code, 0);
  o = Tool(PORTAVO_REG_PROGRAM, "QUERY HKLM\\SOFTWARE\\Vela");
  EXPECT_NE(o.output.find("Name    REG_SZ    hello"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("Other    REG_SZ    x"), std::string::npos) << o.output;
}

// Without room on its disk the store opens for one user at a time; a
// second user that waits for the first in vain is told of the disk, not
// that the registry is in use.
TEST_F(FullSystemRootDiskTest, AWaitForTheStoreOnAFullDiskNamesTheLackOfSpace) {
  ASSERT_EQ(Tool(PORTAVO_REG_PROGRAM, "ADD HKLM\\SOFTWARE\\Vela /v Name /d hello").code, 0);
  FillTheDisk();
  RegStatus status = kRegOk;
  const std::unique_ptr<Registry> first = OpenSystemRegistry(&status);
  ASSERT_TRUE(first) << status;
  RegistryOptions brief;
  brief.busyTimeoutMs = 200;
  EXPECT_FALSE(OpenSystemRegistry(&status, brief));
  EXPECT_EQ(status, kRegDiskFull);
}

}  // namespace
}  // namespace portavo
