#include "tools/portavoctl_paths.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;

TEST(WindowsPathTest, DriveAndSharePathsAreRefusedWithAnExample) {
  struct Case {
    const char* path;
    PathRole role;
    const char* example;  // nullptr: accepted
  };
  const Case cases[] = {
      {"C:\\backups\\site1.zip", PathRole::kArchive, "/srv/backups/site1.zip"},
      {"c:/backups/site1.zip", PathRole::kArchive, "/srv/backups/site1.zip"},
      {"\\\\server\\share\\site2.zip", PathRole::kArchive, "/srv/backups/site2.zip"},
      {"D:\\", PathRole::kArchive, "/srv/backups/site1.zip"},
      {"C:\\Program Files\\Velastore", PathRole::kFolder, "/opt/velastore"},
      {"/srv/backups/site1.zip", PathRole::kArchive, nullptr},
      {"site1.zip", PathRole::kArchive, nullptr},
      {"C:site1.zip", PathRole::kArchive, nullptr},  // a file of that name here
      {"backups\\site1.zip", PathRole::kArchive, nullptr},
      {"1:\\x", PathRole::kArchive, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<std::string> message = WindowsPathMessage(c.path, c.role);
    if (c.example == nullptr) {
      EXPECT_FALSE(message) << *message;
      continue;
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "portavoctl: '" + std::string(c.path) +
                            "' looks like a Windows path; on this system use a path such as " +
                            c.example);
  }
}

// Whether the test can take away the right to write in a folder: POSIX
// modes, for a user other than the superuser. On Windows that is the
// folder's access list, which Wine does not enforce.
bool CanLockFolders() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() != 0;
#endif
}

TEST(ExportDestinationTest, TheFolderMustExistAndBeWritableAndTheArchiveNoFolder) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "out");
  fs::create_directories(dir.path() / "locked");
  fs::create_directories(dir.path() / "taken.zip");
  testing::WriteFile(dir.path() / "file", "x");
  fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    fs::path archive;
    std::string shows;  // empty: accepted
  };
  const fs::path d = dir.path();
  const std::vector<Case> cases = {
      {d / "out" / "site1.zip", ""},
      {d / "out" / ".." / "out" / "site1.zip", ""},
      {d / "missing" / "site1.zip", "the folder '" + (d / "missing").string() + "' does not exist"},
      {d / "taken.zip", "'" + (d / "taken.zip").string() + "' is a folder; name the archive file"},
      {d / "out", "is a folder"},
      {d / "file" / "site1.zip", "'" + (d / "file").string() + "' is not a folder"},
      {d / "locked" / "site1.zip",
       "the folder '" + (d / "locked").string() + "' is not writable (Permission denied)"},
  };
  for (const Case& c : cases) {
    const std::string archive = c.archive.string();
    SCOPED_TRACE(archive);
    const std::optional<std::string> refused = CheckExportDestination(archive);
    if (c.shows.empty()) {
      EXPECT_FALSE(refused) << *refused;
    } else if (archive.find("locked") != std::string::npos && !CanLockFolders()) {
      // The superuser writes everywhere; the server would too.
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->rfind("portavoctl: ", 0), 0u) << *refused;
      EXPECT_NE(refused->find(c.shows), std::string::npos) << *refused;
    }
  }
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  // The check leaves nothing behind.
  EXPECT_TRUE(fs::is_empty(d / "out"));
}

// A name that is not ASCII reaches the file system as the characters it
// stands for: the UTF-8 text is not read in a code page.
TEST(ExportDestinationTest, NamesBeyondAsciiAreTheFoldersTheySay) {
  testing::TempDir dir;
  const std::string folder = dir.path().string() + "/\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";
  fs::create_directories(PathFromUtf8(folder));
  EXPECT_FALSE(CheckExportDestination(folder + "/site1.zip"));
  EXPECT_TRUE(CheckExportDestination(folder + "x/site1.zip"));
  EXPECT_TRUE(PathFromUtf8(folder).filename().u8string() == u8"\u00e9t\u00e9 \u65e5\u672c");
}

}  // namespace
}  // namespace portavo
