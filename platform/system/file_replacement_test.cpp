#include "platform/system/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Names in `folder`, sorted.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::uint32_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Until Commit the target keeps its old content and nothing else is seen but
// the temporary file; after it, the new content with the mode asked for,
// whatever the umask; a replacement dropped before Commit leaves the folder
// as it was.
TEST(FileReplacementTest, ReplacesWholeOrNotAtAll) {
  TempDir dir;
  const fs::path target = dir.path() / "record";
  WriteFile(target, "old");
  const mode_t mask = ::umask(077);
  {
    FileReplacement file;
    ASSERT_TRUE(FileReplacement::Begin(target.string(), file).ok());
    ASSERT_TRUE(file.Write("new content").ok());
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_EQ(Names(dir.path()).size(), 2u);
    FilePlacement placement;
    placement.mode = 0644;
    const SystemStatus status = file.Commit(placement);
    EXPECT_TRUE(status.ok()) << status.doing;
  }
  ::umask(mask);
  EXPECT_EQ(ReadFile(target), "new content");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"record"});

  {
    FileReplacement file;
    ASSERT_TRUE(FileReplacement::Begin(target.string(), file).ok());
    ASSERT_TRUE(file.Write("lost").ok());
  }
  EXPECT_EQ(ReadFile(target), "new content");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"record"});
}

// Without replacing, a taken name is refused and left alone; the same data
// then go under another name. A link at the target is replaced itself, never
// written through.
TEST(FileReplacementTest, NewNameNeverReplacesAndLinksAreNotFollowed) {
  TempDir dir;
  WriteFile(dir.path() / "a.zip", "first");
  FileReplacement file;
  ASSERT_TRUE(FileReplacement::Begin((dir.path() / "a.zip").string(), file).ok());
  ASSERT_TRUE(file.Write("second").ok());
  FilePlacement placement;
  placement.replace = false;
  EXPECT_EQ(file.Commit(placement).code, EEXIST);
  file.Rename("a_1.zip");
  EXPECT_TRUE(file.Commit(placement).ok());
  EXPECT_EQ(ReadFile(dir.path() / "a.zip"), "first");
  EXPECT_EQ(ReadFile(dir.path() / "a_1.zip"), "second");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.zip", "a_1.zip"}));

  WriteFile(dir.path() / "elsewhere", "keep");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  FileReplacement over;
  ASSERT_TRUE(FileReplacement::Begin((dir.path() / "link").string(), over).ok());
  ASSERT_TRUE(over.Write("mine").ok());
  ASSERT_TRUE(over.Commit(FilePlacement{}).ok());
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(ReadFile(dir.path() / "link"), "mine");
  EXPECT_EQ(ReadFile(dir.path() / "elsewhere"), "keep");
}

// The folders are those opened at Begin: one renamed meanwhile still gets
// the file, and a temporary folder of its own keeps the target's folder free
// of partial files. A folder that is missing is a failure naming it.
TEST(FileReplacementTest, WritesIntoTheFoldersOpenedAtTheStart) {
  TempDir dir;
  fs::create_directory(dir.path() / "records");
  fs::create_directory(dir.path() / "writing");
  FileReplacementOptions options;
  options.temporaryFolder = (dir.path() / "writing").string();
  FileReplacement file;
  ASSERT_TRUE(
      FileReplacement::Begin((dir.path() / "records" / "one").string(), file, options).ok());
  EXPECT_TRUE(Names(dir.path() / "records").empty());
  EXPECT_EQ(Names(dir.path() / "writing").size(), 1u);
  ASSERT_TRUE(file.Write("1").ok());
  fs::rename(dir.path() / "records", dir.path() / "moved");
  fs::create_directory(dir.path() / "records");
  ASSERT_TRUE(file.Commit(FilePlacement{}).ok());
  EXPECT_EQ(ReadFile(dir.path() / "moved" / "one"), "1");
  EXPECT_TRUE(Names(dir.path() / "records").empty());
  EXPECT_TRUE(Names(dir.path() / "writing").empty());

  FileReplacement missing;
  const SystemStatus status = FileReplacement::Begin((dir.path() / "none" / "x").string(), missing);
  EXPECT_EQ(status.code, ENOENT);
  EXPECT_NE(status.doing.find("none"), std::string::npos) << status.doing;
}

}  // namespace
}  // namespace portavo
