// A full disk in the middle of a transfer, made with a file-size limit: the
// writes past the limit fail (EFBIG) as they would on a full file system.
// Nothing may be half-written or half-applied, and the error says that space
// ran out and where.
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

TEST_F(FullDiskTest, AFailedExportLeavesTheOldArchiveWholeAndSaysWhy) {
  const fs::path archive = dir_.path() / "Site1.zip";
  WriteFile(archive, "the previous archive");
  {
    FileSizeLimit limit(kLimit);
    EXPECT_FALSE(engine_.Export(archive.wstring()));
  }
  EXPECT_EQ(ReadFile(archive), "the previous archive");
  EXPECT_EQ(FolderNames(dir_.path()), (std::vector<std::string>{"Site1.zip", "srv", "sysroot"}));
  // The reason comes first: the lack of space, naming the archive.
  const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].rfind(L"Unable to write the archive '" + archive.wstring() +
                                L"': not enough space on the device",
                            0),
            0u)
      << Narrow(errors[0]);
}

// A full disk while an import unpacks, or while it writes the backup, stops
// it before anything changed: every file (all of them differ from the
// archive's) and both registry branches as they were, no backup left.
TEST_F(FullDiskTest, AnImportThatRunsOutOfSpaceChangesNothing) {
  struct Case {
    const char* name;
    std::size_t newDatabase;  // bytes of the archive's database
    std::size_t oldDatabase;  // bytes of the installation's
    std::wstring error;       // found in the first error
  };
  const Case cases[] = {
      {"unpacking", 2 * kLimit, 1000, L"Unable to unpack the archive"},
      {"the backup", 1000, 2 * kLimit, L"Unable to write the archive '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir_.path() / "Site1.zip";
    WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"1\"/>");
    WriteFile(install_ / "config/Replicators.xml", "<Replicators a=\"1\"/>");
    WriteFile(install_ / "databases/veladatabase.db", RandomBytes(c.newDatabase, 2));
    WriteFile(install_ / "databases/userdatabase.db", "user 1");
    ASSERT_EQ(
        WriteRegistryString(*registry_, RegistryRoot::kLocalMachine, kServerBranch, L"Port", L"1"),
        kRegOk);
    ASSERT_TRUE(engine_.Export(archive.wstring()));

    std::map<std::string, std::string> before;
    WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"2\"/>");
    WriteFile(install_ / "config/Replicators.xml", "<Replicators a=\"2\"/>");
    WriteFile(install_ / "databases/veladatabase.db", RandomBytes(c.oldDatabase, 3));
    WriteFile(install_ / "databases/userdatabase.db", "user 2");
    for (const char* name : {"config/VelastoreServer.xml", "config/Replicators.xml",
                             "databases/veladatabase.db", "databases/userdatabase.db"}) {
      before[name] = ReadFile(install_ / name);
    }
    ASSERT_EQ(
        WriteRegistryString(*registry_, RegistryRoot::kLocalMachine, kServerBranch, L"Port", L"2"),
        kRegOk);
    fs::remove_all(install_ / "backup");
    logger_.Clear();

    std::wstring scratch;
    {
      FileSizeLimit limit(kLimit);
      EXPECT_FALSE(engine_.ImportPrepare(archive.wstring(), scratch));
    }
    if (!scratch.empty()) {
      fs::remove_all(scratch);
    }
    for (const auto& [name, content] : before) {
      EXPECT_EQ(ReadFile(install_ / name), content) << name;
    }
    EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Port"), L"2");
    EXPECT_TRUE(!fs::exists(install_ / "backup") || fs::is_empty(install_ / "backup"));
    EXPECT_EQ(FolderNames(install_ / "databases"),
              (std::vector<std::string>{"userdatabase.db", "veladatabase.db"}));
    const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find(c.error), std::wstring::npos) << Narrow(errors[0]);
    EXPECT_NE(errors[0].find(L"not enough space on the device"), std::wstring::npos)
        << Narrow(errors[0]);
    EXPECT_EQ(errors[0].find(L"empty or damaged"), std::wstring::npos) << Narrow(errors[0]);
  }
}

}  // namespace
}  // namespace portavo::testing
