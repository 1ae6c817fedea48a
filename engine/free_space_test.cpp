// The room an import needs is checked before anything is written, on each
// file system it writes to: the installation's for the unpacked archive
// and, where the backup folder is a mount of its own, that one for the
// backup. Verify makes the same checks and gives the same reasons.
#include <gtest/gtest.h>

#include "engine/transfer_test_fixture.h"
#include "testing/faulty_file_system.h"
#include "util/text.h"
#include "zip/unzipper.h"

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
  // Runs `what` ("verify", "import" or "restore") on the archive: whether it
  // was accepted. An accepted import's preparation is given up again; a
  // refused one's scratch folder, when it has one, is in `scratch`.
  bool Accepts(std::string_view what, std::wstring& scratch) {
    logger_.Clear();
    scratch.clear();
    if (what == "verify") {
      return engine_.VerifyArchive(archive_.wstring());
    }
    const bool accepted = engine_.ImportPrepare(
        archive_.wstring(), scratch, what == "restore" ? ImportMode::kExact : ImportMode::kMerge);
    if (accepted) {
      engine_.DiscardPreparedImport(scratch);
      scratch.clear();
    }
    return accepted;
  }
  // Nothing of a refused transfer is left: no backup, nothing under a
  // temporary name.
  void ExpectNothingWritten() {
    EXPECT_TRUE(fs::is_empty(install_ / "backup"));
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("~m") || name.starts_with(".~p")) << entry.path();
    }
  }
  static std::wstring Wide(const std::string& text) { return Utf8ToWideLenient(text); }
  // The bytes the archive's entries announce.
  std::uint64_t AnnouncedSize() {
    CUnzipper unzipper;
    EXPECT_TRUE(unzipper.Open(archive_.wstring()));
    return unzipper.AnnouncedSize().value_or(0);
  }
  // What a backup holds at most: the catalogue's files as they are now (in
  // this installation, every file of config/ and databases/).
  std::uint64_t CatalogueSize() const {
    std::uint64_t size = 0;
    for (const char* folder : {"config", "databases"}) {
      for (const auto& entry : fs::directory_iterator(install_ / folder)) {
        size += entry.is_regular_file() ? entry.file_size() : 0;
      }
    }
    return size;
  }
  std::string BackupPath() const { return Narrow(installFolder()) + "backup"; }

  fs::path archive_ = dir_.path() / "Site1.zip";
  FaultyFileSystem files_;
};

// Import, restore and verify alike: refused before anything is written,
// with the figures (what is needed, of that the archive's and the backup's
// part, and what is free).
TEST_F(FreeSpaceTest, EachFileSystemIsCheckedForWhatGoesThere) {
  constexpr std::uint64_t kPlenty = 1ull << 40;
  constexpr std::uint64_t kRoom = 1000;
  const std::uint64_t archive = AnnouncedSize();
  const std::uint64_t backup = CatalogueSize();
  ASSERT_GT(archive, kRoom);
  ASSERT_GT(backup, kRoom);
  const auto number = [](std::uint64_t n) { return std::to_wstring(n); };
  struct Case {
    const char* name;
    bool backupApart;
    std::uint64_t installRoom;
    std::uint64_t backupRoom;
    std::wstring refusal;  // empty: accepted
  };
  for (const Case& c : {
           Case{"one file system, full", false, kRoom, kPlenty,
                L"to unpack the archive '%s' and write the backup: " + number(archive + backup) +
                    L" bytes needed (the archive " + number(archive) + L", the backup " +
                    number(backup) + L"), 1000 free"},
           Case{"backup mount full", true, kPlenty, kRoom,
                L"of '" + Wide(BackupPath()) + L"' to write the backup: " + number(backup) +
                    L" bytes needed, 1000 free"},
           Case{"installation full, backup mount free", true, kRoom, kPlenty,
                L"to unpack the archive '%s': " + number(archive) + L" bytes needed, 1000 free"},
           Case{"room on both", true, kPlenty, kPlenty, L""},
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
    for (const char* what : {"verify", "import", "restore"}) {
      SCOPED_TRACE(what);
      std::wstring scratch;
      const bool accepted = Accepts(what, scratch);
      EXPECT_EQ(accepted, c.refusal.empty());
      if (!c.refusal.empty()) {
        ASSERT_FALSE(logger_.Texts(KLogKind::kError).empty());
        std::wstring expected = c.refusal;
        if (const std::size_t at = expected.find(L"%s"); at != std::wstring::npos) {
          expected.replace(at, 2, archive_.wstring());
        }
        const std::wstring error = logger_.Texts(KLogKind::kError)[0];
        EXPECT_EQ(error.rfind(L"Not enough space on the device of '", 0), 0u) << Narrow(error);
        EXPECT_NE(error.find(expected), std::wstring::npos) << Narrow(error);
        // Refused before anything was written.
        ExpectNothingWritten();
      }
    }
  }
}

// A destination folder on a file system of its own gets copies of the
// unpacked files, not renames: that file system needs room for them. The
// check comes once the manifest names the destinations, so the backup
// written meanwhile is withdrawn again.
TEST_F(FreeSpaceTest, ADestinationOnAFileSystemOfItsOwnNeedsRoomForTheCopies) {
  const std::string config = Narrow(installFolder()) + "config";
  const std::uint64_t copied = fs::file_size(install_ / "config/VelastoreServer.xml") +
                               fs::file_size(install_ / "config/Replicators.xml");
  files_.SetDevice(config, 4343);
  for (const std::uint64_t room : {copied - 1, copied}) {
    SCOPED_TRACE("room " + std::to_string(room));
    files_.SetRoom(config, room);
    for (const char* what : {"verify", "import", "restore"}) {
      SCOPED_TRACE(what);
      std::wstring scratch;
      if (Accepts(what, scratch)) {
        EXPECT_EQ(room, copied);
      } else {
        EXPECT_EQ(room, copied - 1);
        ASSERT_FALSE(logger_.Texts(KLogKind::kError).empty());
        EXPECT_EQ(logger_.Texts(KLogKind::kError)[0],
                  L"Not enough space on the device of '" + Wide(config) + L"' for the import: " +
                      std::to_wstring(copied) + L" bytes needed for the staged files, " +
                      std::to_wstring(room) + L" free");
        if (!scratch.empty()) {
          engine_.AbandonImport(scratch);
        }
      }
      ExpectNothingWritten();
    }
  }
}

}  // namespace
}  // namespace portavo::testing
