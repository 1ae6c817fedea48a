#include "tools/portavoctl_paths.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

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

TEST(ExportDestinationTest, TheFolderMustExistAndBeWritableAndTheArchiveNoFolder) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "out");
  fs::create_directories(dir.path() / "locked");
  fs::create_directories(dir.path() / "taken.zip");
  testing::WriteFile(dir.path() / "file", "x");
  fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string archive;
    std::string shows;  // empty: accepted
  };
  const std::string d = dir.path().string();
  const std::vector<Case> cases = {
      {d + "/out/site1.zip", ""},
      {d + "/out/../out/site1.zip", ""},
      {d + "/missing/site1.zip", "the folder '" + d + "/missing' does not exist"},
      {d + "/taken.zip", "'" + d + "/taken.zip' is a folder; name the archive file to write"},
      {d + "/out", "is a folder"},
      {d + "/file/site1.zip", "'" + d + "/file' is not a folder"},
      {d + "/locked/site1.zip", "the folder '" + d + "/locked' is not writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const std::optional<std::string> refused = CheckExportDestination(c.archive);
    if (c.shows.empty()) {
      EXPECT_FALSE(refused) << *refused;
    } else if (c.archive.find("locked") != std::string::npos && ::geteuid() == 0) {
      // The superuser writes everywhere; the server would too.
    } else {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->rfind("portavoctl: ", 0), 0u) << *refused;
      EXPECT_NE(refused->find(c.shows), std::string::npos) << *refused;
    }
  }
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace portavo
