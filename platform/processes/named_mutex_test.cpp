/*
 * Exercises named mutexes through real system objects, both inside one process and against child
 * processes that hold a mutex and then exit or are killed. The fixture points the system root at a
 * temporary folder, so on POSIX the lock files of a test stay inside it. The tests follow a mutex
 * from absent to held to released, and check that refused names fail alike in the path, create and
 * existence calls.
 */
#include "platform/processes/named_mutex.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes/child_process.h"
#include "testing/kill_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace portavo {
namespace {

using portavo::testing::ScopedEnv;
using portavo::testing::TempDir;

class NamedMutexTest : public ::testing::Test {
 protected:
  TempDir root_;
  // Must stay below root_: its initializer reads root_.path(), and members are destroyed in
  // reverse order, so the variable's scope ends before the folder object does.
  ScopedEnv sysroot_{"PORTAVO_SYSROOT", root_.path().string()};
};

TEST_F(NamedMutexTest, ExistsExactlyWhileAHandleHoldsIt) {
  EXPECT_FALSE(NamedMutexExists("Global\\RunMutex"));
  EXPECT_EQ(errno, ENOENT);
  {
    NamedMutex mutex;
    ASSERT_EQ(mutex.Create("Global\\RunMutex"), 0);
    EXPECT_TRUE(mutex.held());
#ifdef _WIN32
    EXPECT_EQ(NamedMutexPath("Global\\RunMutex"), "Global\\RunMutex");
    EXPECT_EQ(NamedMutexPath("RunMutex"), "Local\\RunMutex");
#else
    EXPECT_TRUE(std::filesystem::exists(root_.path() / "run/mutex/Global/RunMutex"));
#endif
    EXPECT_TRUE(NamedMutexExists("Global\\RunMutex"));
    // The namespaces are apart; a bare name is a local one.
    EXPECT_FALSE(NamedMutexExists("RunMutex"));
    EXPECT_FALSE(NamedMutexExists("Local\\RunMutex"));

    // A second creator learns that it exists and holds nothing.
    NamedMutex second;
    // On POSIX this conflicts even within one process, because flock locks belong to each separate
    // open of the file.
    EXPECT_EQ(second.Create("Global\\RunMutex"), EEXIST);
    EXPECT_FALSE(second.held());
    // Tests of its existence never make the owner's handle look taken.
    EXPECT_TRUE(NamedMutexExists("Global\\RunMutex"));
  }
  // On POSIX the lock file is still there after the release, so this answer comes from a shared
  // lock that succeeds, not from a failed open as at the start.
  EXPECT_FALSE(NamedMutexExists("Global\\RunMutex"));
  NamedMutex again;
  EXPECT_EQ(again.Create("Global\\RunMutex"), 0);
  NamedMutex local;
  // The global mutex is still held by `again`, so success here shows that the two namespaces do
  // not share a lock.
  EXPECT_EQ(local.Create("RunMutex"), 0);
  EXPECT_TRUE(NamedMutexExists("Local\\RunMutex"));
}

TEST_F(NamedMutexTest, AnOwnerThatIsKilledLetsItGo) {
  ChildProcess child;
  ASSERT_TRUE(
      child.Start(PORTAVO_TEST_CHILD, {"test_child", "mutex", "Global\\Crash", "signal", "9"}));
#ifdef _WIN32
  EXPECT_EQ(child.Wait(), 9);  // the child ended itself with TerminateProcess
#else
  EXPECT_EQ(child.Wait(), kSignalExitBase + 9);
#endif
  // Checked only after Wait, once the child has ended and the system has closed its handles.
  EXPECT_FALSE(NamedMutexExists("Global\\Crash"));
  NamedMutex mutex;
  EXPECT_EQ(mutex.Create("Global\\Crash"), 0);
}

// A mutex another process holds is seen here, cannot be created a second
// time, and goes with the process however that ends.
TEST_F(NamedMutexTest, AMutexHeldByAnotherProcessGoesWithIt) {
  const struct {
    const char* name;
    bool killed;
  } cases[] = {{"exits", false}, {"killed from outside", true}};
  // Both rounds use the same mutex name, so the second also shows that the first left nothing
  // held.
  for (const auto& c : cases) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(PORTAVO_TEST_CHILD, {"test_child", "mutex", "Global\\HeldElsewhere",
                                                 "sleep", c.killed ? "30000" : "500"}))
        << c.name;
    // The child needs time to start and create the mutex; the outcome of the wait is asserted by
    // the next line.
    testing::WaitUntil([&] { return NamedMutexExists("Global\\HeldElsewhere"); });
    EXPECT_TRUE(NamedMutexExists("Global\\HeldElsewhere")) << c.name;
    NamedMutex second;
    EXPECT_EQ(second.Create("Global\\HeldElsewhere"), EEXIST) << c.name;
    EXPECT_FALSE(second.held()) << c.name;
    if (c.killed) {
      EXPECT_TRUE(portavo::testing::KillProcess(child.pid())) << c.name;
    }
    EXPECT_NE(child.Wait(), 90) << c.name;
    EXPECT_FALSE(NamedMutexExists("Global\\HeldElsewhere")) << c.name;
    EXPECT_EQ(errno, ENOENT) << c.name;
  }
}

TEST_F(NamedMutexTest, RefusesNamesThatWouldLeaveTheFolder) {
  const std::string tooLong = "Global\\" + std::string(300, 'x');
  const struct {
    const char* name;
    // A view with its own length, since a C string would cut "a\0b" down to "a", a valid name.
    std::string_view mutexName;
    int error;
  } cases[] = {
      {"empty", "", EINVAL},
      {"empty after prefix", "Global\\", EINVAL},
      {"parent", "Global\\..", EINVAL},
      {"self", "Local\\.", EINVAL},
      {"slash", "Global\\../../x", EINVAL},
      {"backslash", "Global\\a\\b", EINVAL},
      {"zero character", std::string_view("a\0b", 3), EINVAL},
      {"too long", tooLong, ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(NamedMutexPath(c.mutexName).has_value()) << c.name;
    NamedMutex mutex;
    EXPECT_EQ(mutex.Create(c.mutexName), c.error) << c.name;
    EXPECT_FALSE(NamedMutexExists(c.mutexName)) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "x"));
  // Dots inside a name are fine.
  NamedMutex dotted;
  // Only a NAME that is exactly "." or ".." is refused, so "a..b" passes.
  EXPECT_EQ(dotted.Create("Global\\a..b"), 0);
}

}  // namespace
}  // namespace portavo
