#include "tools/portavoctl_backups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tinyxml2.h>

#include "engine/backup_record.h"
#include "engine/manifest.h"
#include "platform/system/file_system.h"
#include "testing/temp_dir.h"
#include "util/text.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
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

// Writes the backup `name` as an import does: an archive whose manifest
// names it, put in place, then its line in the record of `folder`.
void WriteBackup(const fs::path& folder, const std::string& name, std::size_t payload = 1400) {
  const std::string base = name.substr(0, 30);  // VelastoreBackup_YYYYMMDDhhmmss, without _N
  const fs::path scratch = folder / ("~" + name + ".d");
  fs::create_directories(scratch);
  tinyxml2::XMLDocument document;
  CreateManifest(document, L"3.5", Utf8ToWideLenient(base), L"20240501120000");
  std::wstring error;
  ASSERT_TRUE(SaveManifest(document, (scratch / "content.xml").wstring(), error));
  std::string data(payload, '\0');
  std::mt19937 random(7);
  std::generate(data.begin(), data.end(), [&random] { return static_cast<char>(random()); });
  WriteFile(scratch / "data.bin", data);  // does not compress
  {
    CZipper zipper((folder / name).wstring());
    ASSERT_TRUE(zipper.AddFile((scratch / "data.bin").wstring()));
    ASSERT_TRUE(zipper.AddFile((scratch / "content.xml").wstring()));
    ASSERT_TRUE(zipper.Close());
  }
  fs::remove_all(scratch);
  BackupRecordEntry entry;
  entry.written = "2024-05-01T12:00:00Z";
  entry.size = fs::file_size(folder / name);
  entry.archive = base;
  entry.timestamp = "20240501120000";
  entry.name = name;
  ASSERT_EQ(AppendBackupRecord(SystemFileSystem(), folder.string(), entry), 0);
}

class BackupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written in this order, which is not the order of their names: the
    // clock went back between the second and the third (another time zone,
    // the autumn change), and the fourth took a taken second's name.
    for (const char* name : kWritten) {
      ASSERT_NO_FATAL_FAILURE(WriteBackup(backup_, name));
    }
    // Nothing else is ever touched: files placed by a user with a backup's
    // name (one that sorts newest of all, one of 7 bytes), another file, a
    // folder and a link named like a backup, a backup being written.
    WriteFile(backup_ / "VelastoreBackup_99991231235959.zip", "7 bytes");
    WriteFile(backup_ / "VelastoreBackup_20261218125814_999999999.zip", std::string(2000, 'u'));
    WriteFile(backup_ / "notes.txt", "keep");
    WriteFile(backup_ / "VelastoreBackup_20240701000000.zip.~pv1.tmp", "partial");
    fs::create_directories(backup_ / "VelastoreBackup_20250101000000.zip");
    WriteFile(dir_.path() / "elsewhere.zip", "not ours");
    std::error_code code;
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
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Listed(const char* name) {
    const double size = static_cast<double>(fs::file_size(backup_ / name)) / 1000.0;
    return fmt::format("  2024-05-01 12:00:00 UTC  {:>6.1f} kB  {}\n", size, name);
  }
  std::string LeftAlone(const std::string& name, const std::string& reason) {
    return "not a backup of this installation, left alone: " + name + " (" + reason + ")\n";
  }
  std::string Foreign() {
    const std::string noRecord =
        "no record of it: not written by an import of this installation, or before backups were "
        "recorded";
    std::string text = LeftAlone("VelastoreBackup_20250101000000.zip", noRecord);
    if (linked_) {
      text += LeftAlone(kLink, noRecord);
    }
    return text + LeftAlone("VelastoreBackup_20261218125814_999999999.zip", noRecord) +
           LeftAlone("VelastoreBackup_99991231235959.zip", noRecord);
  }

  static constexpr const char* kWritten[] = {
      "VelastoreBackup_20240501120000.zip", "VelastoreBackup_20240601080000.zip",
      "VelastoreBackup_20240601073000.zip", "VelastoreBackup_20240601073000_1.zip"};
  static constexpr const char* kLink = "VelastoreBackup_20250201000000.zip";
  testing::TempDir dir_;
  // Must stay declared after dir_: members are initialised in the order of their declaration, and
  // this one uses dir_.
  fs::path backup_ = dir_.path() / "backup";
  bool linked_ = false;
  std::ostringstream out_;
  std::ostringstream err_;
};

// Newest first is the order written, whatever the names say; look-alikes
// are named and set apart.
TEST_F(BackupsTest, ListsProvenBackupsInTheOrderWrittenAndNamesTheOthers) {
  EXPECT_EQ(RunBackups(dir_.path(), std::nullopt, out_, err_), 0) << err_.str();
  EXPECT_EQ(out_.str(), "backups in " + backup_.string() + ", newest first:\n" +
                            Listed(kWritten[3]) + Listed(kWritten[2]) + Listed(kWritten[1]) +
                            Listed(kWritten[0]) + Foreign());
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(NewestBackup(backup_)->path, backup_ / kWritten[3]);
  std::string error;
  EXPECT_EQ(ChooseBackup(dir_.path(), "", error), backup_ / kWritten[3]) << error;
  // By name, any file: an administrator's way to a backup that is not proven.
  EXPECT_EQ(ChooseBackup(dir_.path(), "VelastoreBackup_99991231235959.zip", error),
            backup_ / "VelastoreBackup_99991231235959.zip");
}

TEST_F(BackupsTest, KeepRemovesTheOlderProvenBackupsAndNothingElse) {
  std::vector<std::string> others = {"VelastoreBackup_20240701000000.zip.~pv1.tmp",
                                     "VelastoreBackup_20250101000000.zip",
                                     "VelastoreBackup_20261218125814_999999999.zip",
                                     "VelastoreBackup_99991231235959.zip",
                                     "backups.record",
                                     "notes.txt"};
  if (linked_) {
    others.push_back(kLink);
  }
  EXPECT_EQ(RunBackups(dir_.path(), 2, out_, err_), 0) << err_.str();
  const std::string out = out_.str();
  EXPECT_NE(out.find(Foreign() + "removed " + (backup_ / kWritten[1]).string() + "\nremoved " +
                     (backup_ / kWritten[0]).string() + "\n"),
            std::string::npos)
      << out;
  std::vector<std::string> expected = {kWritten[2], kWritten[3]};
  expected.insert(expected.end(), others.begin(), others.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Left(), expected);
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere.zip"));

  // Keeping more than there are removes nothing; the removed backups' lines
  // name files that are gone, which are no backups.
  out_.str("");
  EXPECT_EQ(RunBackups(dir_.path(), 4, out_, err_), 0);
  EXPECT_EQ(out_.str(), "backups in " + backup_.string() + ", newest first:\n" +
                            Listed(kWritten[3]) + Listed(kWritten[2]) + Foreign());
  EXPECT_EQ(Left(), expected);
}

// A file of the user's own under a recorded backup's name (the backup
// removed by hand, or replaced) is not that backup: it is never removed or
// chosen. Without a proven backup a nameless restore finds nothing.
TEST_F(BackupsTest, AFileInABackupsPlaceIsNotThatBackup) {
  const fs::path replaced = backup_ / kWritten[0];
  const fs::path copied = backup_ / kWritten[1];
  WriteFile(replaced, "the user's own file");
  fs::remove(copied);
  fs::copy_file(backup_ / kWritten[2], copied);  // another backup's bytes, another name
  EXPECT_EQ(RunBackups(dir_.path(), 1, out_, err_), 0) << err_.str();
  EXPECT_NE(out_.str().find(LeftAlone(kWritten[0], "its size is not the recorded one")),
            std::string::npos)
      << out_.str();
  // The size may or may not tell it; the manifest does.
  EXPECT_NE(out_.str().find("left alone: " + std::string(kWritten[1]) + " ("), std::string::npos)
      << out_.str();
  EXPECT_EQ(ReadFile(replaced), "the user's own file");
  EXPECT_TRUE(fs::exists(copied));
  EXPECT_FALSE(fs::exists(backup_ / kWritten[2]));  // the one older proven backup
  EXPECT_TRUE(fs::exists(backup_ / kWritten[3]));

  fs::remove(backup_ / kWritten[3]);
  std::string error;
  EXPECT_EQ(ChooseBackup(dir_.path(), "", error), std::nullopt);
  EXPECT_EQ(error, "no backup of this installation in " + backup_.string() +
                       " to restore (files named like backups that are not proven ones can be "
                       "restored by name: portavoctl backups lists them)");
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
  EXPECT_EQ(Left().size(), linked_ ? 11u : 10u);
}

}  // namespace
}  // namespace portavo
