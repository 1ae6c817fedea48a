/*
 * Drives the file helpers against real entries on disk and checks both their return values and
 * what is left afterwards. Each test starts from its own temporary folder holding the same small
 * set of log entries, so a test may delete or add to it without affecting another. The deletion
 * tests also keep a second folder outside the tree, whose file must survive. Link and permission
 * checks run only where the system has POSIX modes.
 */
#include "util/files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using portavo::testing::TempDir;
using portavo::testing::WriteFile;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_.path() / "logs" / "Transfer.log", "a");
    WriteFile(dir_.path() / "logs" / "Transfer.1.log", "b");
    WriteFile(dir_.path() / "logs" / "Other.log", "c");
    // A folder whose name matches T*.log: a search that did not filter folders out would report
    // three entries where the tests expect two.
    fs::create_directories(dir_.path() / "logs" / "Tfolder.log");
  }
  TempDir dir_;
};

TEST_F(FilesTest, FileExistsCountsFoldersAndPatterns) {
  struct Case {
    std::string relative;
    bool exists;
  };
  // Covers plain names, both wildcards and both ways to miss: a pattern without a match in an
  // existing folder, and a pattern whose folder cannot be opened. Both must come out as false, not
  // as an error.
  const Case cases[] = {
      {"logs/Transfer.log", true}, {"logs", true},
      {"logs/T*.log", true},       {"logs/*.*", true},
      {"logs/Tr?nsfer.log", true}, {"logs/X*", false},
      {"missing", false},          {"missing/*.log", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileExists(dir_.Wide(c.relative)), c.exists) << c.relative;
  }
  EXPECT_FALSE(FileExists(L""));
#ifndef _WIN32
  // A dangling link is an entry of its folder.
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
  EXPECT_TRUE(FileExists(dir_.Wide("dangling")));
#endif
}

TEST_F(FilesTest, FindFilesListsFilesOnly) {
  // The stale entry proves that the search replaces the list's contents instead of adding to them.
  std::list<std::wstring> files{L"stale"};
  EXPECT_EQ(FindFiles(dir_.Wide("logs/T*.log"), files), 2u);
  // The order is part of the contract: the names first differ after "Transfer.", where "1" sorts
  // before "l".
  EXPECT_EQ(files, (std::list<std::wstring>{dir_.Wide("logs/Transfer.1.log"),
                                            dir_.Wide("logs/Transfer.log")}));

  EXPECT_EQ(FindFiles(dir_.Wide("logs/none*.log"), files), 0u);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(FindFiles(dir_.Wide("logs/Other.log"), files), 1u);
}

TEST_F(FilesTest, FindFilesWithBarePatternListsBareNames) {
  // The current folder belongs to the whole process, so it is put back before the expectations run
  // and before the fixture removes the folder.
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path() / "logs");
  std::list<std::wstring> files;
  const std::size_t count = FindFiles(L"T*.log", files);
  fs::current_path(old);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(files, (std::list<std::wstring>{L"Transfer.1.log", L"Transfer.log"}));
}

TEST_F(FilesTest, DeleteFolderTreeRemovesEverythingButFollowsNoLink) {
  TempDir outside;
  WriteFile(outside.path() / "keep.txt", "precious");
  WriteFile(dir_.path() / "tree" / "a" / "b" / "deep.txt", "x");
  WriteFile(dir_.path() / "tree" / ".hidden", "x");
#ifdef _WIN32
  // A read-only file goes too, as the shell's deletion removes it.
  WriteFile(dir_.path() / "tree" / "a" / "readonly.txt", "x");
  fs::permissions(dir_.path() / "tree" / "a" / "readonly.txt", fs::perms::owner_read);
#else
  // One link to a folder and one to a file, both leading outside: deletion must remove the links
  // themselves and leave keep.txt with its text.
  fs::create_directory_symlink(outside.path(), dir_.path() / "tree" / "a" / "link");
  fs::create_symlink(outside.path() / "keep.txt", dir_.path() / "tree" / "filelink");
#endif

  EXPECT_TRUE(DeleteFolderTree(dir_.Wide("tree")));
  EXPECT_FALSE(fs::exists(dir_.path() / "tree"));
  EXPECT_EQ(portavo::testing::ReadFile(outside.path() / "keep.txt"), "precious");
}

TEST_F(FilesTest, DeleteFolderTreeEdgeCases) {
  EXPECT_TRUE(DeleteFolderTree(dir_.Wide("missing")));
  EXPECT_TRUE(DeleteFolderTree(dir_.Wide("logs/")));  // a trailing separator is fine
  EXPECT_FALSE(fs::exists(dir_.path() / "logs"));

#ifndef _WIN32
  // A link to a folder given as the tree itself is not followed.
  TempDir outside;
  WriteFile(outside.path() / "keep.txt", "precious");
  fs::create_directory_symlink(outside.path(), dir_.path() / "linked");
  EXPECT_TRUE(DeleteFolderTree(dir_.Wide("linked")));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
#endif
}

#ifndef _WIN32
TEST_F(FilesTest, DeleteFolderTreeReportsSuccessEvenWhenAnEntryStays) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root removes entries of read-only folders";
  }
  WriteFile(dir_.path() / "tree" / "locked" / "f.txt", "x");
  // Without write permission on "locked", f.txt cannot be unlinked. The deletion ignores that
  // failure and still returns true, since only a mount point makes it return false.
  fs::permissions(dir_.path() / "tree" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(DeleteFolderTree(dir_.Wide("tree")));
  EXPECT_TRUE(fs::exists(dir_.path() / "tree" / "locked" / "f.txt"));
}
#endif

TEST_F(FilesTest, CreateUniqueTempMakesDistinctEntries) {
  std::set<std::wstring> names;
  for (int i = 0; i < 50; ++i) {
    const auto file = CreateUniqueTemp(dir_.WideFolder(), L"~mr");
    ASSERT_TRUE(file.has_value());
    // insert() reports false in second for a name already in the set, so this catches a repeated
    // name in any of the 50 rounds.
    EXPECT_TRUE(names.insert(*file).second);
    const std::wstring name = fs::path(*file).filename().wstring();
    EXPECT_EQ(name.substr(0, 3), L"~mr");
    EXPECT_EQ(name.substr(name.size() - 4), L".tmp");
    EXPECT_TRUE(fs::is_regular_file(*file));
    EXPECT_EQ(fs::file_size(*file), 0u);
#ifndef _WIN32
    struct stat info {};
    ASSERT_EQ(::stat(fs::path(*file).c_str(), &info), 0);
    // The mask drops the file type bits, leaving just the permissions to compare.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  }
  const auto folder = CreateUniqueTemp(dir_.path().wstring(), L"~mc", TempKind::kFolder);
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(fs::is_directory(*folder));
  // If the prefix were glued to the folder's own name, the new entry would be a sibling of the
  // folder and its parent would differ.
  EXPECT_EQ(fs::path(*folder).parent_path(), dir_.path());

  SystemStatus failure;
  EXPECT_FALSE(
      CreateUniqueTemp(dir_.Wide("missing"), L"~mr", TempKind::kFile, &failure).has_value());
#ifdef _WIN32
  EXPECT_EQ(failure.code, ERROR_PATH_NOT_FOUND);
#else
  EXPECT_EQ(failure.code, ENOENT);
#endif
  EXPECT_NE(failure.doing.find("missing"), std::string::npos) << failure.doing;
}

}  // namespace
}  // namespace portavo
