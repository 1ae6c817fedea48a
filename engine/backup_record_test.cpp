#include "engine/backup_record.h"

#include <gtest/gtest.h>

#include "engine/transfer_test_fixture.h"

namespace portavo::testing {
namespace {

std::string Line(std::uint64_t sequence, std::string_view name, std::uint64_t size = 10,
                 std::string_view archive = "VelastoreBackup_20160302090503") {
  return std::to_string(sequence) + "\t2016-03-02T09:05:03Z\t" + std::to_string(size) + "\t" +
         std::string(archive) + "\t20160302090503\t" + std::string(name) + "\n";
}

std::vector<std::string> Names(const std::vector<BackupRecordEntry>& entries) {
  std::vector<std::string> names;
  for (const BackupRecordEntry& entry : entries) {
    names.push_back(std::to_string(entry.sequence) + " " + entry.name);
  }
  return names;
}

class BackupRecordTest : public TransferTest {
 protected:
  std::vector<BackupRecordEntry> Read() {
    std::vector<BackupRecordEntry> entries;
    EXPECT_EQ(ReadBackupRecord(SystemFileSystem(), folder_.string(), entries), 0);
    return entries;
  }
  BackupProof Prove(const BackupRecordEntry& entry) {
    return ProveBackup(SystemFileSystem(), folder_.string(), entry, scratch_.string());
  }

  fs::path folder_ = install_ / "backup";
  fs::path record_ = folder_ / backup_record::kFileName;
  fs::path scratch_ = dir_.path() / "scratch";
};

// Only lines that name a bare backup file of their own archive are read; a
// torn last line is not, and the next sequence follows the greatest.
TEST_F(BackupRecordTest, ReadsOnlyWholeLinesThatNameAFileInTheFolder) {
  const std::string a = "VelastoreBackup_20160302090503.zip";
  const std::string b = "VelastoreBackup_20160302090503_1.zip";
  WriteFile(record_, "# comment\n" + Line(7, a) + Line(3, b) +
                         Line(9, "../VelastoreBackup_20160302090503.zip") +
                         Line(9, "sub/VelastoreBackup_20160302090503.zip") +
                         Line(9, "sub\\VelastoreBackup_20160302090503.zip") +
                         Line(9, "notes.txt", 10, "notes") + Line(9, "VelastoreBackup_x.zip") +
                         Line(9, "..", 10, ".") +
                         "x7\t\t1\tVelastoreBackup_1\t\tVelastoreBackup_1.zip\n" +
                         "8\tshort line\n" + Line(99, a).substr(0, 30));
  EXPECT_EQ(Names(Read()), (std::vector<std::string>{"7 " + a, "3 " + b}));
  EXPECT_EQ(Names(LatestByName(Read())), (std::vector<std::string>{"7 " + a, "3 " + b}));

  BackupRecordEntry entry;
  entry.written = "2016-03-02T10:00:00Z";
  entry.archive = "VelastoreBackup_20160302090503";
  entry.timestamp = "20160302090503";
  entry.name = a;  // written again after its first file went
  ASSERT_EQ(AppendBackupRecord(SystemFileSystem(), folder_.string(), entry), 0);
  EXPECT_EQ(entry.sequence, 8u);  // past every readable line, whatever their order
  EXPECT_EQ(Names(LatestByName(Read())), (std::vector<std::string>{"8 " + a, "3 " + b}));
  // The torn line is gone, the others are kept as they were.
  EXPECT_EQ(ReadFile(record_).find(Line(99, a).substr(0, 30)), std::string::npos);
  EXPECT_NE(ReadFile(record_).find("8\tshort line\n"), std::string::npos);

  entry.name = "../" + a;
  EXPECT_EQ(AppendBackupRecord(SystemFileSystem(), folder_.string(), entry), EINVAL);
}

// Each backup gets its line once it is in place, in the order written: the
// clock turned back an hour (the autumn change of local time) gives the
// second backup a name that sorts first, and the record still says it is
// the newer. A file of another content under a recorded name, or one of
// another size, is no backup.
TEST_F(BackupRecordTest, BackupsAreRecordedInTheOrderWrittenAndProvenByTheirManifest) {
  ASSERT_TRUE(engine_.CreateBackup());
  clock_.SetUnixSeconds(kExportSeconds - 3600);
  WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"2\"/>");
  ASSERT_TRUE(engine_.CreateBackup());
  const std::string first = "VelastoreBackup_20160302090503.zip";
  const std::string second = "VelastoreBackup_20160302080503.zip";
  EXPECT_EQ(fs::path(engine_.lastBackupPath()).filename().string(), second);

  const std::vector<BackupRecordEntry> latest = LatestByName(Read());
  ASSERT_EQ(Names(latest), (std::vector<std::string>{"2 " + second, "1 " + first}));
  EXPECT_EQ(latest[0].written, "2016-03-02T08:05:03Z");
  EXPECT_EQ(latest[0].archive, "VelastoreBackup_20160302080503");
  EXPECT_EQ(latest[0].size, fs::file_size(folder_ / second));
  fs::create_directories(scratch_);
  EXPECT_EQ(Prove(latest[0]), BackupProof::kProven);
  EXPECT_EQ(Prove(latest[1]), BackupProof::kProven);

  // The other backup's bytes under this name: same size is not enough.
  const std::string secondBytes = ReadFile(folder_ / second);
  BackupRecordEntry swapped = latest[1];
  swapped.size = secondBytes.size();
  // Read and written, not copied: mingw's copy_file cannot overwrite.
  WriteFile(folder_ / first, ReadFile(folder_ / second));
  EXPECT_EQ(Prove(swapped), BackupProof::kManifestDiffers);
  EXPECT_EQ(Prove(latest[1]), latest[1].size == secondBytes.size() ? BackupProof::kManifestDiffers
                                                                   : BackupProof::kSizeDiffers);
  WriteFile(folder_ / first, std::string(latest[1].size, 'x'));
  EXPECT_EQ(Prove(latest[1]), BackupProof::kNoManifest);
  fs::remove(folder_ / first);
  EXPECT_EQ(Prove(latest[1]), BackupProof::kNotPlainFile);
  EXPECT_TRUE(fs::is_empty(scratch_));

  // Withdrawn: the file and its line go, the record with its last line.
  ASSERT_EQ(WithdrawBackup(SystemFileSystem(), (folder_ / second).string()), 0);
  EXPECT_EQ(Names(Read()), (std::vector<std::string>{"1 " + first}));
  ASSERT_EQ(WithdrawBackup(SystemFileSystem(), (folder_ / first).string()), 0);
  EXPECT_FALSE(fs::exists(record_));
  EXPECT_TRUE(fs::is_empty(folder_));
}

// A backup that cannot be recorded is no backup: it is removed and the
// backup fails, so that an import does not go on without one.
TEST_F(BackupRecordTest, ABackupThatCannotBeRecordedIsRemoved) {
  fs::create_directories(record_);  // the record cannot be put in place
  EXPECT_FALSE(engine_.CreateBackup());
  EXPECT_EQ(FolderNames(folder_), (std::vector<std::string>{backup_record::kFileName}));
  const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(
                L"Unable to add the backup '" +
                    InstallPath("backup/" + std::string("VelastoreBackup_20160302090503.zip")) +
                    L"' to the record",
                0),
            0u)
      << Narrow(errors[0]);
}

TEST(BackupRecordTimeTest, UtcText) {
  EXPECT_EQ(UtcTimeText(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UtcTimeText(kExportSeconds), "2016-03-02T09:05:03Z");
  EXPECT_EQ(UtcTimeText(4102444799), "2099-12-31T23:59:59Z");
}

}  // namespace
}  // namespace portavo::testing
