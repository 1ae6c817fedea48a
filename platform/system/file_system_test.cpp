#include "platform/system/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace portavo {
namespace {

// A new file's defaults follow the umask, which is read, never set: the
// mask is the same before and after, whatever it is.
TEST(FileSystemTest, NewFileDefaultsFollowTheUmaskWithoutChangingIt) {
  const mode_t original = ::umask(022);
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0}}) {
    ::umask(mask);
    const FileStatus defaults = SystemFileSystem().NewFileDefaults();
    EXPECT_EQ(defaults.mode, 0666u & ~static_cast<std::uint32_t>(mask)) << std::oct << mask;
    EXPECT_EQ(defaults.owner, ::geteuid());
    EXPECT_EQ(::umask(mask), mask);
  }
  ::umask(original);
}

}  // namespace
}  // namespace portavo
