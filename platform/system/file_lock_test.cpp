#include "platform/system/file_lock.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;

// One holder at a time, also within one process; the file is there only
// while it is held.
TEST(FileLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  const testing::TempDir dir;
  const std::string path = (dir.path() / "transfer.lock").string();
  FileLock first;
  ASSERT_EQ(first.TryAcquire(path), 0);
  EXPECT_TRUE(first.held());
  FileLock second;
  EXPECT_EQ(second.TryAcquire(path), EWOULDBLOCK);
  EXPECT_FALSE(second.held());

  FileLock moved = std::move(first);
  EXPECT_EQ(second.TryAcquire(path), EWOULDBLOCK);
  moved.Release();
  EXPECT_EQ(second.TryAcquire(path), 0);
  EXPECT_TRUE(fs::exists(path));
  second.Release();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(FileLock().TryAcquire((dir.path() / "none" / "transfer.lock").string()), ENOENT);
}

#ifndef _WIN32
// A holder killed with SIGKILL leaves the lock free (and its file, which
// the next holder takes over); a symbolic link in the lock's place is never
// followed.
TEST(FileLockTest, AKilledHolderLeavesTheLockFree) {
  const testing::TempDir dir;
  const std::string path = (dir.path() / "transfer.lock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileLock lock;
    const char answer = lock.TryAcquire(path) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');
  FileLock lock;
  EXPECT_EQ(lock.TryAcquire(path), EWOULDBLOCK);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(lock.TryAcquire(path), 0);

  const fs::path link = dir.path() / "link.lock";
  fs::create_symlink(dir.path() / "elsewhere", link);
  EXPECT_EQ(FileLock().TryAcquire(link.string()), ELOOP);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}
#endif

}  // namespace
}  // namespace portavo
