#include "tools/portavoctl_cancel.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace portavo {
namespace {

// In a child process: the first Ctrl-C sets the flag and the program goes
// on; the second ends it.
TEST(CancelHandlersTest, TheFirstSignalSetsTheFlagTheSecondEndsTheProgram) {
  for (const int signal : {SIGINT, SIGTERM}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!InstallCancelHandlers() || CancelRequestedFlag().load()) {
        ::_exit(3);
      }
      ::raise(signal);
      if (!CancelRequestedFlag().load()) {
        ::_exit(4);
      }
      ::raise(signal);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
  }
}

}  // namespace
}  // namespace portavo
