/*
 * Checks how backup names are read and how INSTALL/backup is listed and thinned out. A table of
 * names goes straight to ParseBackupName. The other tests share a fixture that fills a temporary
 * installation with five backups among other files, call RunBackups on it, and compare the exit
 * code, both streams and the names left in the folder. The entries that only look like backups
 * carry newer stamps than the real ones, so counting one by mistake would change both the order
 * and what is removed.
 */
#include "tools/portavoctl_backups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// The refused names stray from the pattern in one place each, notes.txt aside: 13 or 15 digits in
// the stamp, an empty or non-numeric suffix, a dash for the underscore, a further extension, lower
// case, a letter among the digits.
TEST(BackupNameTest, OnlyTheNamesAnImportGives) {
  struct Case {
    const char* name;
    bool backup;
    const char* stamp;
    std::uint64_t sequence;
  };
  const Case cases[] = {
      {"VelastoreBackup_20240501120000.zip", true, "20240501120000", 0},
      {"VelastoreBackup_20240501120000_1.zip", true, "20240501120000", 1},
      {"VelastoreBackup_20240501120000_12.zip", true, "20240501120000", 12},
      {"VelastoreBackup_2024050112000.zip", false, "", 0},
      {"VelastoreBackup_202405011200000.zip", false, "", 0},
      {"VelastoreBackup_20240501120000_.zip", false, "", 0},
      {"VelastoreBackup_20240501120000_x.zip", false, "", 0},
      {"VelastoreBackup_20240501120000-1.zip", false, "", 0},
      {"VelastoreBackup_20240501120000.zip.tmp", false, "", 0},
      {"velastorebackup_20240501120000.zip", false, "", 0},
      {"VelastoreBackup_2024050112000a.zip", false, "", 0},
      {"notes.txt", false, "", 0},
  };
  for (const Case& c : cases) {
    BackupFile backup;
    EXPECT_EQ(ParseBackupName(c.name, backup), c.backup) << c.name;
    // A refused name promises nothing about the two fields, so they are compared for accepted
    // names only.
    if (c.backup) {
      EXPECT_EQ(backup.stamp, c.stamp) << c.name;
      EXPECT_EQ(backup.sequence, c.sequence) << c.name;
    }
  }
}

class BackupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written out of order; _10 is newer than _9 within the same second.
    for (const char* name :
         {"VelastoreBackup_20240501120000_9.zip", "VelastoreBackup_20230101000000.zip",
          "VelastoreBackup_20240501120000_10.zip", "VelastoreBackup_20240501120000.zip",
          "VelastoreBackup_20240601080000.zip"}) {
      // 1500 bytes give the 1.5 kB that the listing test expects in the size column.
      WriteFile(backup_ / name, std::string(1500, 'b'));
    }
    // Nothing else is ever touched: other files, a folder and a link named
    // like a backup, a backup being written.
    WriteFile(backup_ / "notes.txt", "keep");
    WriteFile(backup_ / "VelastoreBackup_20240701000000.zip.~pv1.tmp", "partial");
    fs::create_directories(backup_ / "VelastoreBackup_20250101000000.zip");
    WriteFile(dir_.path() / "elsewhere.zip", "not ours");
    std::error_code code;
    // The error_code overload reports a refused link instead of throwing, so that linked_ can
    // record the outcome and the tests can adapt what they expect.
    fs::create_symlink(dir_.path() / "elsewhere.zip", backup_ / kLink, code);
    // Windows makes links only with a privilege, Wine not at all.
    linked_ = !code;
#ifndef _WIN32
    ASSERT_TRUE(linked_) << code.message();
#endif
  }
  std::vector<std::string> Left() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(backup_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory_iterator gives its entries in no specified order; sorting makes the result
    // comparable with a sorted list.
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr const char* kLink = "VelastoreBackup_20250201000000.zip";
  testing::TempDir dir_;
  // Must stay declared after dir_: members are initialised in the order of their declaration, and
  // this one uses dir_.
  fs::path backup_ = dir_.path() / "backup";
  bool linked_ = false;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(BackupsTest, ListsNewestFirstWithTimeAndSize) {
  EXPECT_EQ(RunBackups(dir_.path(), std::nullopt, out_, err_), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "backups in " + backup_.string() +
                ", newest first:\n"
                "  2024-06-01 08:00:00     1.5 kB  VelastoreBackup_20240601080000.zip\n"
                "  2024-05-01 12:00:00     1.5 kB  VelastoreBackup_20240501120000_10.zip\n"
                "  2024-05-01 12:00:00     1.5 kB  VelastoreBackup_20240501120000_9.zip\n"
                "  2024-05-01 12:00:00     1.5 kB  VelastoreBackup_20240501120000.zip\n"
                "  2023-01-01 00:00:00     1.5 kB  VelastoreBackup_20230101000000.zip\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(NewestBackup(backup_)->path, backup_ / "VelastoreBackup_20240601080000.zip");
}

TEST_F(BackupsTest, KeepRemovesTheOlderBackupsAndNothingElse) {
  std::vector<std::string> others = {"VelastoreBackup_20240701000000.zip.~pv1.tmp",
                                     "VelastoreBackup_20250101000000.zip", "notes.txt"};
  if (linked_) {
    others.push_back(kLink);
  }
  EXPECT_EQ(RunBackups(dir_.path(), 2, out_, err_), 0) << err_.str();
  const std::string out = out_.str();
  // The search is for one unbroken run of text, so it fixes the order too: with 20240601080000 and
  // _10 kept, the removals go from _9 through the name without a suffix to the one of 2023.
  EXPECT_NE(
      out.find("removed " + (backup_ / "VelastoreBackup_20240501120000_9.zip").string() +
               "\nremoved " + (backup_ / "VelastoreBackup_20240501120000.zip").string() +
               "\nremoved " + (backup_ / "VelastoreBackup_20230101000000.zip").string() + "\n"),
      std::string::npos)
      << out;
  std::vector<std::string> expected = {"VelastoreBackup_20240501120000_10.zip",
                                       "VelastoreBackup_20240601080000.zip"};
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Left(), expected);
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere.zip"));

  // Keeping more than there are removes nothing.
  out_.str("");
  // Two backups are left by now and 5 may stay. Without emptying out_ first, the lines of the
  // earlier run would be found here.
  EXPECT_EQ(RunBackups(dir_.path(), 5, out_, err_), 0);
  EXPECT_EQ(out_.str().find("removed"), std::string::npos);
  EXPECT_EQ(Left(), expected);
}

TEST_F(BackupsTest, AMissingFolderOrAKeepOfZero) {
  struct Case {
    const char* name;
    fs::path install;
    std::optional<int> keep;
    int exitCode;
    std::string out;
    std::string err;
  };
  // Passing the backup folder itself as the installation gives one that exists but holds no backup
  // folder: an empty result with exit code 0, not an error. A keep of 0 has an exit code of its
  // own, 2.
  const Case cases[] = {
      {"no installation", dir_.path() / "missing", std::nullopt, 1, "",
       "portavoctl: the installation folder '" + (dir_.path() / "missing").string() +
           "' does not exist or is not a folder\n"},
      {"no backups yet", backup_, std::nullopt, 0,
       "no backups in " + (backup_ / "backup").string() + "\n", ""},
      {"keep 0", dir_.path(), 0, 2, "", "portavoctl: --keep needs a number of 1 or more\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunBackups(c.install, c.keep, out, err), c.exitCode);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
  // The keep of 0 removed nothing: 5 backups, notes.txt, the partial file and the folder make 8,
  // and the link makes 9.
  EXPECT_EQ(Left().size(), linked_ ? 9u : 8u);
}

}  // namespace
}  // namespace portavo
