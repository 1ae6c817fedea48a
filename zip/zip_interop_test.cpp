// Archives written here read in other tools, and archives of other tools
// (Python's zipfile, Info-ZIP's zip) extract here.
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "zip/unzipper.h"
#include "zip/zip_test_util.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

using testing::ListTree;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TempDir;

// Lists an archive through Python's zipfile: one line per entry,
// "name|Y-M-D h:m:s|external attributes|system made by", after testzip().
constexpr char kListScript[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    bad = archive.testzip()
    if bad is not None:
        sys.exit('damaged entry: ' + bad)
    for info in archive.infolist():
        print('%s|%04d-%02d-%02d %02d:%02d:%02d|%d|%d' % ((info.filename,) + info.date_time +
              (info.external_attr, info.create_system)))
)";

// Writes an archive the way other programs do: names with "\" and with "/",
// a folder entry, stored and deflated data, a fixed local time.
constexpr char kWriteScript[] = R"(
import sys, zipfile
when = (2020, 6, 15, 10, 20, 30)
with zipfile.ZipFile(sys.argv[1], 'w') as archive:
    archive.writestr(zipfile.ZipInfo('logs/', when), '')
    for name, method in (('config\\VelastoreServer.xml', zipfile.ZIP_DEFLATED),
                         ('databases/veladatabase.db', zipfile.ZIP_STORED),
                         ('~mr3A.tmp', zipfile.ZIP_DEFLATED)):
        info = zipfile.ZipInfo(name, when)
        info.compress_type = method
        archive.writestr(info, 'content of ' + name * 50)
)";

class ZipInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"python3", "unzip", "zip"}) {
      if (!testing::HaveProgram(program)) {
        GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";
      }
    }
  }

  std::string Python(const char* script, const std::filesystem::path& archive) {
    const auto file = work_.path() / "script.py";
    testing::WriteFile(file, script);
    const auto result =
        RunCommand("python3 " + ShellQuote(file.string()) + " " + ShellQuote(archive.string()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
  }

  TempDir work_;
  std::filesystem::path archive_ = work_.path() / "Site1.zip";
};

std::string LocalText(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST_F(ZipInteropTest, OurArchivesReadInOtherTools) {
  TempDir install;
  testing::WriteFile(install.path() / "config/VelastoreServer.xml", "<config/>\n");
  testing::WriteFile(install.path() / "databases/veladatabase.db", std::string(70000, 'd'));
  testing::WriteFile(install.path() / "content.xml", "<Velastore/>\n");
  testing::SetLocalMtime(install.path() / "config/VelastoreServer.xml", 2021, 3, 4, 5, 6, 8);
  testing::SetLocalMtime(install.path() / "databases/veladatabase.db", 2023, 7, 8, 22, 1, 2);
  testing::SetLocalMtime(install.path() / "content.xml", 2024, 1, 2, 3, 4, 6);
  {
    CZipper zipper(archive_.wstring(), install.WideFolder());
    ASSERT_TRUE(zipper.AddFileUnder(L"config/VelastoreServer.xml", L"config"));
    ASSERT_TRUE(zipper.AddFileUnder(L"databases/veladatabase.db", L"databases"));
    ASSERT_TRUE(zipper.AddFile(L"content.xml"));
    ASSERT_TRUE(zipper.Close());
  }
  const auto tested = RunCommand("unzip -t " + ShellQuote(archive_.string()));
  EXPECT_EQ(tested.exitCode, 0) << tested.output;

  const std::string expected =
      "config\\VelastoreServer.xml|" +
      LocalText(testing::GetMtime(install.path() / "config/VelastoreServer.xml")) + "|32|0\n" +
      "databases\\veladatabase.db|" +
      LocalText(testing::GetMtime(install.path() / "databases/veladatabase.db")) + "|32|0\n" +
      "content.xml|" + LocalText(testing::GetMtime(install.path() / "content.xml")) + "|32|0\n";
  EXPECT_EQ(Python(kListScript, archive_), expected);
}

TEST_F(ZipInteropTest, PythonArchivesExtract) {
  Python(kWriteScript, archive_);
  const auto out = work_.path() / "out";
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out.wstring()));
  EXPECT_EQ(ListTree(out),
            (std::vector<std::string>{"config/", "config/VelastoreServer.xml", "databases/",
                                      "databases/veladatabase.db", "logs/", "~mr3A.tmp"}));
  std::string repeated;
  for (int i = 0; i < 50; ++i) {
    repeated += "databases/veladatabase.db";
  }
  EXPECT_EQ(testing::ReadFile(out / "databases/veladatabase.db"), "content of " + repeated);
  EXPECT_EQ(LocalText(testing::GetMtime(out / "config/VelastoreServer.xml")),
            "2020-06-15 10:20:30");
}

TEST_F(ZipInteropTest, InfoZipArchivesExtract) {
  TempDir source;
  testing::WriteFile(source.path() / "config/VelastoreServer.xml", "<config/>\n");
  testing::WriteFile(source.path() / "databases/veladatabase.db", std::string(9000, 'q'));
  testing::SetLocalMtime(source.path() / "config/VelastoreServer.xml", 2021, 3, 4, 5, 6, 8);
  const auto made = RunCommand("cd " + ShellQuote(source.path().string()) + " && zip -qr " +
                               ShellQuote(archive_.string()) + " config databases");
  ASSERT_EQ(made.exitCode, 0) << made.output;

  const auto out = work_.path() / "out";
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out.wstring()));
  EXPECT_EQ(ListTree(out), (std::vector<std::string>{"config/", "config/VelastoreServer.xml",
                                                     "databases/", "databases/veladatabase.db"}));
  EXPECT_EQ(testing::ReadFile(out / "databases/veladatabase.db"), std::string(9000, 'q'));
  EXPECT_EQ(testing::GetMtime(out / "config/VelastoreServer.xml"),
            testing::GetMtime(source.path() / "config/VelastoreServer.xml"));
}

}  // namespace
}  // namespace portavo
