/*
 * Exercises the system root functions against real folders, with the environment variables set for
 * one scope at a time. Each test that touches the disk works in its own temporary folder, so the
 * machine's actual root plays no part. Modes are read back with stat, because privacy is part of
 * what is promised, and failures are checked by both code and text.
 */
#include "platform/system/sysroot.h"

#include <sys/stat.h>

#include <cerrno>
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
  // Each row leaves out one more of the stronger variables; the last has them present but empty,
  // which must count the same as unset. The first row also drops a trailing slash.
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
  // Each parent is checked, not just the last folder, since all four are created by the one call.
  for (const char* sub : {"sys", "sys/run", "sys/run/mutex", "sys/run/mutex/Global"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir.path() / sub).c_str(), &info), 0) << sub;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << sub;
  }
  EXPECT_EQ(EnsureSystemFolder(""), (dir.path() / "sys").string());
}

TEST(SysrootTest, AFileInTheWayIsReported) {
  TempDir dir;
  portavo::testing::WriteFile(dir.path() / "sys" / "run", "not a folder");
  ScopedEnv root("PORTAVO_SYSROOT", (dir.path() / "sys").string());
  SystemStatus failure;
  // Creating "sys/run" gets EEXIST and is passed over; creating "sys/run/services" below the plain
  // file then fails with ENOTDIR.
  EXPECT_FALSE(EnsureSystemFolder("run/services", &failure).has_value());
  EXPECT_EQ(failure.code, ENOTDIR);
  // The closing quote pins the end of the path, so a longer or shorter one would not match.
  EXPECT_NE(failure.doing.find((dir.path() / "sys/run/services").string() + "'"), std::string::npos)
      << failure.doing;
}

TEST(SysrootTest, ReplacedFilesArePrivateAndWhole) {
  TempDir dir;
  // With no umask to remove bits, a mode of 0600 can only come from the replacement itself.
  const mode_t previous = ::umask(0);
  const std::string path = (dir.path() / "record").string();
  const SystemStatus first = ReplaceSystemFile(path, "one\n", dir.path().string());
  ::chmod(path.c_str(), 0644);
  // The old file now has mode 0644, so this shows that the mode is set anew and not taken over
  // from the file replaced.
  const SystemStatus second = ReplaceSystemFile(path, "two\n", dir.path().string());
  // A folder in the way: the file is not replaced and nothing is left.
  std::filesystem::create_directory(dir.path() / "folder");
  const SystemStatus blocked =
      ReplaceSystemFile((dir.path() / "folder").string(), "three\n", dir.path().string());
  ::umask(previous);

  EXPECT_TRUE(first.ok()) << first.doing;
  EXPECT_TRUE(second.ok()) << second.doing;
  EXPECT_EQ(blocked.code, EISDIR);
  EXPECT_NE(blocked.doing.find("folder"), std::string::npos) << blocked.doing;
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(portavo::testing::ReadFile(path), "two\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << "the record and the folder; no file being written";
}

}  // namespace
}  // namespace portavo
