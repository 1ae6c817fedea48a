// A full disk in the middle of a transfer, made with a file-size limit: the
// writes past the limit fail (EFBIG) as they would on a full file system.
// Nothing may be half-written: an existing archive stays whole, and every
// installation file is either the old one or the new one.
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "engine/transfer_test_fixture.h"

namespace portavo::testing {
namespace {

// Limits the size of every file this process writes for its lifetime;
// writes past it fail instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
};

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(generator() & 0xFF);
  }
  return bytes;
}

class FullDiskTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // A database that does not compress, so that the archive outgrows the
    // limit while the small files still fit.
    WriteFile(install_ / "databases/veladatabase.db", RandomBytes(kDatabaseSize, 1));
  }
  static constexpr std::size_t kDatabaseSize = 256 * 1024;
  static constexpr rlim_t kLimit = 128 * 1024;
};

TEST_F(FullDiskTest, AFailedExportLeavesTheOldArchiveWhole) {
  const fs::path archive = dir_.path() / "Site1.zip";
  WriteFile(archive, "the previous archive");
  {
    FileSizeLimit limit(kLimit);
    EXPECT_FALSE(engine_.Export(archive.wstring()));
  }
  EXPECT_EQ(ReadFile(archive), "the previous archive");
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"Site1.zip", "srv", "sysroot"}));
  EXPECT_FALSE(logger_.Texts(KLogKind::kError).empty());
}

TEST_F(FullDiskTest, AFailedImportLeavesEveryFileOldOrNew) {
  // An archive whose files all differ from the installation's.
  const fs::path archive = dir_.path() / "Site1.zip";
  std::map<std::string, std::string> oldFiles;
  std::map<std::string, std::string> newFiles;
  for (const char* name : {"config/VelastoreServer.xml", "config/Replicators.xml",
                           "databases/veladatabase.db", "databases/userdatabase.db"}) {
    oldFiles[name] = ReadFile(install_ / name);
  }
  WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"636\"/>");
  WriteFile(install_ / "databases/veladatabase.db", RandomBytes(kDatabaseSize, 2));
  ASSERT_TRUE(engine_.Export(archive.wstring()));
  for (const auto& [name, content] : oldFiles) {
    newFiles[name] = ReadFile(install_ / name);
    WriteFile(install_ / name, content);
  }
  logger_.Clear();

  std::wstring scratch;
  bool prepared = false;
  bool applied = false;
  {
    // The unpacking needs the database whole, so it runs first; the limit
    // then hits the backup and the copies.
    prepared = engine_.ImportPrepare(archive.wstring(), scratch);
    FileSizeLimit limit(kLimit);
    applied = prepared && engine_.ImportFinal(scratch);
  }
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(applied);
  for (const auto& [name, content] : oldFiles) {
    const std::string now = ReadFile(install_ / name);
    EXPECT_TRUE(now == content || now == newFiles[name]) << name << " is half-written";
  }
  // The small files went through; the database hit the limit and stayed old.
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), newFiles["config/VelastoreServer.xml"]);
  EXPECT_EQ(ReadFile(install_ / "databases/veladatabase.db"), oldFiles["databases/veladatabase.db"]);
  const std::vector<std::wstring> errors = MessagesFrom(L"KConfigTransfer::ImportDbFile");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back().rfind(L"E Unable to copy from '", 0), 0u) << Narrow(errors.back());
  EXPECT_NE(errors.back().find(L"File too large"), std::wstring::npos) << Narrow(errors.back());
  // No temporary file of the copies is left beside the installation files.
  EXPECT_EQ(FolderNames(install_ / "databases"),
            (std::vector<std::string>{"userdatabase.db", "veladatabase.db"}));
  EXPECT_EQ(FolderNames(install_ / "config"),
            (std::vector<std::string>{"AccessProfiles.xml", "LDAPDatabase.xml", "Replicators.xml",
                                      "VelastoreServer.xml", "velalocations.xml"}));
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace portavo::testing
