// The system room on Windows: what its POSIX tests check through modes,
// umasks and links, checked here through what Windows has instead.
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/file_replacement.h"
#include "platform/system/file_system.h"
#include "platform/system/sysroot.h"
#include "testing/temp_dir.h"
#include "util/windows_error.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// ListNames clears the vector and sorts it, so callers can compare with a list in alphabetical
// order. A failed listing is recorded here, and the test goes on with whatever names were
// returned.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  EXPECT_EQ(SystemFileSystem().ListNames(folder.string(), names), 0);
  return names;
}

std::string Text(const fs::path& path) { return path.string(); }

// The file operations answer with the errno values the callers test, whatever
// the Win32 error behind them.
TEST(WindowsFileSystemTest, OperationsAnswerWithErrnoValues) {
  TempDir dir;
  FileSystem& files = SystemFileSystem();
  const std::string file = Text(dir.path() / "a.txt");

  UniqueFd fd;
  // Mode 0644 has the owner's write bit (0200), so no read-only attribute is set; Stat below then
  // reports 0666, the one mode for writable files, and not 0644.
  ASSERT_EQ(files.Create(file, 0644, fd), 0);
  ASSERT_EQ(files.Write(fd.get(), "hello", 5), 0);
  ASSERT_EQ(files.Flush(fd.get()), 0);
  UniqueFd again;
  // Create makes new files only (CREATE_NEW), so an existing name is refused instead of being
  // emptied.
  EXPECT_EQ(files.Create(file, 0644, again), EEXIST);
  fd.Reset();

  FileStatus status;
  ASSERT_EQ(files.Stat(file, status), 0);
  EXPECT_EQ(status.kind, FileKind::kRegular);
  EXPECT_EQ(status.size, 5u);
  EXPECT_EQ(status.mode, 0666u);
  ASSERT_EQ(files.Stat(Text(dir.path()), status), 0);
  EXPECT_EQ(status.kind, FileKind::kFolder);
  // A missing path is an answer and not an error for Stat: it returns 0 and the kind tells.
  // OpenRead and FlushFolder return ENOENT for the same path.
  ASSERT_EQ(files.Stat(Text(dir.path() / "none"), status), 0);
  EXPECT_EQ(status.kind, FileKind::kMissing);

  UniqueFd reader;
  ASSERT_EQ(files.OpenRead(file, reader), 0);
  char buffer[16] = {};
  std::size_t got = 0;
  ASSERT_EQ(files.Read(reader.get(), buffer, sizeof buffer, got), 0);
  EXPECT_EQ(std::string(buffer, got), "hello");
  // The rename below replaces this file, which Windows refuses while a reader has it open.
  reader.Reset();
  WriteFile(dir.path() / "b.txt", "bee");
  EXPECT_EQ(files.Rename(Text(dir.path() / "b.txt"), file), 0);
  EXPECT_EQ(ReadFile(dir.path() / "a.txt"), "bee");

  // CreateFileW denies access to a folder; OpenRead then looks at the attributes and turns that
  // denial into EINVAL, so it is not mistaken for a lack of rights.
  EXPECT_EQ(files.OpenRead(Text(dir.path()), reader), EINVAL);
  EXPECT_EQ(files.OpenRead(Text(dir.path() / "none"), reader), ENOENT);
  EXPECT_EQ(files.Link(file, Text(dir.path() / "c.txt")), 0);
  // Unlike Rename, Link does not replace an existing name.
  EXPECT_EQ(files.Link(file, Text(dir.path() / "c.txt")), EEXIST);
  EXPECT_EQ(ReadFile(dir.path() / "c.txt"), "bee");

  ASSERT_EQ(files.MakeFolder(Text(dir.path() / "sub"), 0700), 0);
  // Making a folder that exists succeeds. Windows reports the same error for a file of that name,
  // so MakeFolder looks at what is there and gives EEXIST for the file in the next line.
  EXPECT_EQ(files.MakeFolder(Text(dir.path() / "sub"), 0700), 0);
  EXPECT_EQ(files.MakeFolder(file, 0700), EEXIST);
  WriteFile(dir.path() / "sub" / "x", "x");
  EXPECT_EQ(files.RemoveFolder(Text(dir.path() / "sub")), ENOTEMPTY);
  // "b.txt" is gone because it was renamed over "a.txt".
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.txt", "c.txt", "sub"}));
  EXPECT_EQ(files.FlushFolder(Text(dir.path())), 0);
  EXPECT_EQ(files.FlushFolder(Text(dir.path() / "none")), ENOENT);

  std::uint64_t free = 0;
  // Windows is asked about a folder, so for a file FreeSpace cuts the path after its last
  // separator and asks about the folder holding it.
  EXPECT_EQ(files.FreeSpace(file, free), 0);
  EXPECT_GT(free, 0u);
  // Removing what is not there counts as done, so cleaning up can be repeated.
  EXPECT_EQ(files.Remove(Text(dir.path() / "none")), 0);
  EXPECT_EQ(files.RemoveFolder(Text(dir.path() / "none")), 0);
}

// A mode without the owner's write bit is the read-only attribute, and a
// read-only file is still removed, as POSIX removes it.
TEST(WindowsFileSystemTest, ReadOnlyIsTheModeWithoutTheWriteBit) {
  TempDir dir;
  FileSystem& files = SystemFileSystem();
  const std::string file = Text(dir.path() / "locked");
  UniqueFd fd;
  ASSERT_EQ(files.Create(file, 0644, fd), 0);
  // The two zeros are the owner and group, which are ignored here.
  ASSERT_EQ(files.SetModeAndOwner(fd.get(), 0444, 0, 0), 0);
  fd.Reset();
  FileStatus status;
  ASSERT_EQ(files.Stat(file, status), 0);
  EXPECT_EQ(status.mode, 0444u);
  // DeleteFileW refuses a read-only file at first; Remove clears the attribute and tries once
  // more. The Stat that follows confirms that the file is really gone.
  EXPECT_EQ(files.Remove(file), 0);
  ASSERT_EQ(files.Stat(file, status), 0);
  EXPECT_EQ(status.kind, FileKind::kMissing);
}

TEST(WindowsFileSystemTest, WindowsErrorsBecomeErrnoValues) {
  // Several Windows errors share one errno value. ERROR_INVALID_NAME maps to EINVAL here, though
  // Stat and Remove treat it as a missing file before this mapping is reached.
  const struct {
    DWORD error;
    int expected;
  } cases[] = {
      {ERROR_SUCCESS, 0},           {ERROR_FILE_NOT_FOUND, ENOENT},
      {ERROR_PATH_NOT_FOUND, ENOENT}, {ERROR_ACCESS_DENIED, EACCES},
      {ERROR_SHARING_VIOLATION, EACCES}, {ERROR_FILE_EXISTS, EEXIST},
      {ERROR_ALREADY_EXISTS, EEXIST}, {ERROR_DISK_FULL, ENOSPC},
      {ERROR_HANDLE_DISK_FULL, ENOSPC}, {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
      {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG}, {ERROR_INVALID_NAME, EINVAL},
      {ERROR_NOT_SAME_DEVICE, EXDEV}, {ERROR_GEN_FAILURE, EIO},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoFromWindowsError(c.error), c.expected) << c.error;
  }
  EXPECT_TRUE(IsNoSpaceError(ErrnoFromWindowsError(ERROR_DISK_FULL)));
  ::SetLastError(ERROR_SUCCESS);
  // LastErrorAsErrno is called after a failure, so it must not return 0, which callers read as
  // success. With no error set it gives EIO, while ErrnoFromWindowsError maps the same value to 0.
  EXPECT_EQ(LastErrorAsErrno(), EIO);
}

// The replacement on Windows: whole or not at all, never replacing when told
// not to, a read-only result, and nothing left behind.
TEST(WindowsFileReplacementTest, ReplacesWholeOrNotAtAll) {
  TempDir dir;
  const fs::path target = dir.path() / "record";
  WriteFile(target, "old");
  {
    FileReplacement file;
    ASSERT_TRUE(FileReplacement::Begin(Text(target), file).ok());
    ASSERT_TRUE(file.Write("new content").ok());
    // Until Commit the new content lives in a second file beside the target, hence two names in
    // the folder.
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_EQ(Names(dir.path()).size(), 2u);
    const SystemStatus status = file.Commit(FilePlacement{});
    EXPECT_TRUE(status.ok()) << status.doing;
  }
  EXPECT_EQ(ReadFile(target), "new content");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"record"});
  {
    // Leaving the scope without a Commit drops the new content and removes its file.
    FileReplacement file;
    ASSERT_TRUE(FileReplacement::Begin(Text(target), file).ok());
    ASSERT_TRUE(file.Write("lost").ok());
  }
  EXPECT_EQ(ReadFile(target), "new content");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"record"});

  FileReplacement other;
  ASSERT_TRUE(FileReplacement::Begin(Text(target), other).ok());
  ASSERT_TRUE(other.Write("second").ok());
  FilePlacement placement;
  placement.replace = false;
  placement.mode = 0444;
  // The refused Commit keeps the written content, so the same object can be given another name and
  // committed again without a second Write.
  EXPECT_EQ(other.Commit(placement).code, EEXIST);
  other.Rename("record_1");
  ASSERT_TRUE(other.Commit(placement).ok());
  EXPECT_EQ(ReadFile(target), "new content");
  EXPECT_EQ(ReadFile(dir.path() / "record_1"), "second");
  FileStatus status;
  ASSERT_EQ(SystemFileSystem().Stat(Text(dir.path() / "record_1"), status), 0);
  EXPECT_EQ(status.mode, 0444u);

  FileReplacement missing;
  // Begin itself fails here, before anything is written, because the folder "none" does not exist.
  const SystemStatus failed = FileReplacement::Begin(Text(dir.path() / "none" / "x"), missing);
  EXPECT_EQ(failed.code, ENOENT);
  EXPECT_NE(failed.doing.find("none"), std::string::npos) << failed.doing;
}

// The system root: PORTAVO_SYSROOT when set, else the machine's state folder;
// its folders are made with their parents, and a file in the way is named.
TEST(WindowsSysrootTest, FoldersBelowTheRoot) {
  TempDir dir;
  const std::string root = Text(dir.path() / "root");
  {
    ScopedEnv unset("PORTAVO_SYSROOT", std::nullopt);
    // Only the ending is compared, as the folder before it depends on the machine. Asking for the
    // path creates nothing there.
    EXPECT_TRUE(SystemRootPath().ends_with("\\Portavo")) << SystemRootPath();
  }
  ScopedEnv sysroot("PORTAVO_SYSROOT", root + "\\");
  EXPECT_EQ(SystemRootPath(), root);
  // The "/" separators in the argument become "\" in the path returned.
  const auto folder = EnsureSystemFolder("run/mutex/Global");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, root + "\\run\\mutex\\Global");
  EXPECT_TRUE(fs::is_directory(*folder));

  WriteFile(dir.path() / "root" / "run" / "file", "x");
  SystemStatus failure;
  // The existing file passes the creation loop, as Windows reports ERROR_ALREADY_EXISTS for it
  // too; the attribute check after the loop finds that it is no folder.
  EXPECT_FALSE(EnsureSystemFolder("run/file", &failure).has_value());
  EXPECT_EQ(failure.code, ENOTDIR);
  // Here the loop itself fails, on creating "below" under a file, so only the path in the text is
  // checked.
  EXPECT_FALSE(EnsureSystemFolder("run/file/below", &failure).has_value());
  EXPECT_NE(failure.doing.find("file"), std::string::npos) << failure.doing;

  // The folder serves as both destination and temporary folder, so the final listing also shows
  // that no file being written remains.
  ASSERT_TRUE(ReplaceSystemFile(*folder + "\\record", "state", *folder).ok());
  EXPECT_EQ(ReadFile(fs::path(*folder) / "record"), "state");
  EXPECT_EQ(Names(*folder), std::vector<std::string>{"record"});
}

}  // namespace
}  // namespace portavo
