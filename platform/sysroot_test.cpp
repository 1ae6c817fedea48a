/*
 * Checks how the system root follows from the environment and how folders below it are created.
 * Each test sets the variables through ScopedEnv, and those that touch the disk point
 * PORTAVO_SYSROOT into a TempDir, so the real system root plays no part.
 */
#include "platform/sysroot.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

using portavo::testing::ScopedEnv;
using portavo::testing::TempDir;

TEST(SysrootTest, RootFollowsTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> sysroot, state, home;
    std::string expected;
  };
  // The first three cases go down the order of precedence, each without the variable that decided
  // the one before. The first also expects the trailing slash to be dropped.
  const Case cases[] = {
      {"explicit root", "/x/root/", "/state", "/home/u", "/x/root"},
      {"state home", std::nullopt, "/state", "/home/u", "/state/portavo"},
      {"home", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/state/portavo"},
      {"empty root is unset", "", "", "/home/u", "/home/u/.local/state/portavo"},
  };
  for (const Case& c : cases) {
    ScopedEnv root("PORTAVO_SYSROOT", c.sysroot);
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(SystemRootPath(), c.expected) << c.name;
  }
}

TEST(SysrootTest, FoldersAreCreatedPrivate) {
  TempDir dir;
  ScopedEnv root("PORTAVO_SYSROOT", (dir.path() / "sys").string());
  const auto folder = EnsureSystemFolder("run/mutex/Global");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, (dir.path() / "sys/run/mutex/Global").string());
  // Every level is checked, since a parent created on the way must be as private as the folder
  // asked for.
  for (const char* sub : {"sys", "sys/run", "sys/run/mutex", "sys/run/mutex/Global"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / sub).c_str(), &info), 0) << sub;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
  }
  // An empty name stands for the root itself.
  EXPECT_EQ(EnsureSystemFolder(""), (dir.path() / "sys").string());
}

TEST(SysrootTest, AFileInTheWayIsReported) {
  TempDir dir;
  portavo::testing::WriteFile(dir.path() / "sys" / "run", "not a folder");
  ScopedEnv root("PORTAVO_SYSROOT", (dir.path() / "sys").string());
  SysrootError error;
  EXPECT_FALSE(EnsureSystemFolder("run/services", &error).has_value());
  // The error names the whole folder asked for, not the file "run" that blocks it.
  EXPECT_EQ(error.error, ENOTDIR);
  EXPECT_EQ(error.path, (dir.path() / "sys/run/services").string());
}

}  // namespace
}  // namespace portavo
