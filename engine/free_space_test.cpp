// The room an import needs is checked before anything is written, on each
// file system it writes to: the installation's for the unpacked archive
// and, where the backup folder is a mount of its own, that one for the
// backup. Verify makes the same checks and gives the same reasons.
#include <gtest/gtest.h>

#include "engine/transfer_test_fixture.h"
#include "testing/faulty_file_system.h"

namespace portavo::testing {
namespace {

class FreeSpaceTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    ASSERT_TRUE(engine_.Export(archive_.wstring()));
    fs::create_directories(install_ / "backup");
    engine_.SetFileSystem(files_);
    logger_.Clear();
  }

  std::string InstallPath() const { return Narrow(installFolder()); }
  std::string BackupPath() const { return Narrow(installFolder()) + "backup"; }

  fs::path archive_ = dir_.path() / "Site1.zip";
  FaultyFileSystem files_;
};

TEST_F(FreeSpaceTest, EachFileSystemIsCheckedForWhatGoesThere) {
  constexpr std::uint64_t kPlenty = 1ull << 40;
  struct Case {
    const char* name;
    bool backupApart;
    std::uint64_t installRoom;
    std::uint64_t backupRoom;
    const wchar_t* refusal;  // null: accepted
  };
  for (const Case& c : {
           Case{"one file system, full", false, 1000, kPlenty,
                L"to unpack the archive '%s' and write the backup"},
           Case{"backup mount full", true, kPlenty, 1000, L"to write the backup"},
           Case{"installation full, backup mount free", true, 1000, kPlenty,
                L"to unpack the archive '%s':"},
           Case{"room on both", true, kPlenty, kPlenty, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    files_.SetDevice(BackupPath(), c.backupApart ? 4242 : 0);
    if (!c.backupApart) {
      FileStatus install;
      ASSERT_EQ(SystemFileSystem().Stat(InstallPath(), install), 0);
      files_.SetDevice(BackupPath(), install.device);
    }
    files_.SetRoom(InstallPath(), c.installRoom);
    files_.SetRoom(BackupPath(), c.backupRoom);
    for (const bool verify : {true, false}) {
      SCOPED_TRACE(verify ? "verify" : "import");
      logger_.Clear();
      std::wstring scratch;
      const bool accepted = verify ? engine_.VerifyArchive(archive_.wstring())
                                   : engine_.ImportPrepare(archive_.wstring(), scratch);
      if (!verify && accepted) {
        engine_.DiscardPreparedImport(scratch);
      }
      EXPECT_EQ(accepted, c.refusal == nullptr);
      if (c.refusal != nullptr) {
        ASSERT_FALSE(logger_.Texts(KLogKind::kError).empty());
        std::wstring expected = c.refusal;
        if (const std::size_t at = expected.find(L"%s"); at != std::wstring::npos) {
          expected.replace(at, 2, archive_.wstring());
        }
        EXPECT_NE(logger_.Texts(KLogKind::kError)[0].find(expected), std::wstring::npos)
            << Narrow(logger_.Texts(KLogKind::kError)[0]);
        // Refused before anything was written: no backup, no scratch folder.
        EXPECT_TRUE(fs::is_empty(install_ / "backup"));
        for (const auto& entry : fs::directory_iterator(install_)) {
          EXPECT_FALSE(entry.path().filename().string().starts_with("~mc")) << entry.path();
        }
      }
    }
  }
}

}  // namespace
}  // namespace portavo::testing
