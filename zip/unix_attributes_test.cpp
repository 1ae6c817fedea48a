// The mode and owner an archive records for a file: written by CZipper
// where files have them, read back by CUnzipper as the archive says them,
// malformed records ignored.
#include "zip/unix_attributes.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "zip/unzipper.h"
#include "zip/zip_test_util.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

using testing::ListArchive;
using testing::TempDir;
using zip_internal::RecordedUnixMode;
using zip_internal::RecordedUnixOwner;

std::string Little(std::uint64_t value, int bytes) {
  std::string text;
  for (int i = 0; i < bytes; ++i) {
    // Past the value's eight bytes, zeros (an id wider than 64 bits).
    text.push_back(static_cast<char>(i < 8 ? (value >> (8 * i)) & 0xFF : 0));
  }
  return text;
}

// An extra field of id `id` holding `data`.
std::string Field(std::uint16_t id, const std::string& data) {
  return Little(id, 2) + Little(data.size(), 2) + data;
}

TEST(UnixAttributesTest, OwnerFieldIsReadOnlyWhenWellFormed) {
  const std::optional<ZipUnixOwner> none;
  struct Case {
    const char* name;
    std::string extra;
    std::optional<ZipUnixOwner> owner;
  };
  const Case cases[] = {
      {"as written", zip_internal::UnixOwnerField(4242, 4243), ZipUnixOwner{4242, 4243}},
      {"behind another field",
       Field(0x5455, "\x01" + Little(0, 4)) +
           Field(0x7875, "\x01\x02" + Little(1000, 2) + "\x01\x07"),
       ZipUnixOwner{1000, 7}},
      {"ids of 8 bytes", Field(0x7875, "\x01\x08" + Little(5, 8) + "\x08" + Little(6, 8)),
       ZipUnixOwner{5, 6}},
      {"no field", Field(0x5455, "\x01" + Little(0, 4)), none},
      {"no extra data", "", none},
      {"version 2", Field(0x7875, "\x02\x04" + Little(1, 4) + "\x04" + Little(2, 4)), none},
      {"id of no bytes", Field(0x7875, std::string("\x01\x00", 2) + "\x04" + Little(2, 4)), none},
      {"id of 9 bytes", Field(0x7875, "\x01\x09" + Little(1, 9) + "\x04" + Little(2, 4)), none},
      {"id past 32 bits", Field(0x7875, "\x01\x08" + Little(1ull << 32, 8) + "\x01\x02"), none},
      {"all-ones id", Field(0x7875, "\x01\x04" + Little(0xFFFFFFFFu, 4) + "\x01\x02"), none},
      {"group cut short", Field(0x7875, "\x01\x04" + Little(1, 4) + "\x04" + Little(2, 2)), none},
      {"no group", Field(0x7875, "\x01\x04" + Little(1, 4)), none},
      {"field longer than the data", Little(0x7875, 2) + Little(40, 2) + "\x01\x01\x01\x01\x01",
       none},
      {"an earlier field overruns",
       Little(0x5455, 2) + Little(200, 2) + zip_internal::UnixOwnerField(1, 2), none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecordedUnixOwner(c.extra), c.owner) << c.name;
  }
}

TEST(UnixAttributesTest, ModeIsReadFromEntriesMadeOnUnixOrAsOurWriterMakesThem) {
  EXPECT_EQ(RecordedUnixMode(0x031E, (0100600u << 16) | 0x20), 0100600u);
  EXPECT_EQ(RecordedUnixMode(0x032D, 0104755u << 16), 0104755u);  // as it says it
  EXPECT_EQ(RecordedUnixMode(0x0014, (0100600u << 16) | 0x20), 0100600u) << "MS-DOS, a file";
  EXPECT_EQ(RecordedUnixMode(0x0000, (0100640u << 16) | 0x20), 0100640u) << "MS-DOS, 0.0";
  EXPECT_EQ(RecordedUnixMode(0x0014, (0040755u << 16) | 0x10), std::nullopt) << "MS-DOS, a folder";
  EXPECT_EQ(RecordedUnixMode(0x0014, (0000644u << 16) | 0x20), std::nullopt) << "MS-DOS, no type";
  EXPECT_EQ(RecordedUnixMode(0x0014, 0x20), std::nullopt) << "MS-DOS, nothing";
  EXPECT_EQ(RecordedUnixMode(0x0A14, (0100600u << 16) | 0x20), std::nullopt) << "NTFS";
  EXPECT_EQ(RecordedUnixMode(0x031E, 0x20), std::nullopt) << "no mode";
}

// CZipper records what it is given where files have a mode and an owner,
// also in an entry with ZIP64 records; an entry added without them, and
// every entry on Windows, is written as the Windows program writes it.
TEST(UnixAttributesTest, WrittenAndReadBack) {
  TempDir work;
  testing::WriteFile(work.path() / "config/VelastoreServer.xml", "<config/>\n");
  testing::WriteFile(work.path() / "Replicators.xml", "<replicators/>\n");
  const std::filesystem::path archive = work.path() / "Site1.zip";
  // Lowers the ZIP64 threshold so that a small file gets ZIP64 records.
  class Zip64Zipper : public CZipper {
   public:
    explicit Zip64Zipper(std::wstring_view path) {
      SetZip64Threshold(1);
      Open(path);
    }
  };
  for (const bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "ZIP64" : "plain");
    {
      std::unique_ptr<CZipper> zipper = zip64 ? std::make_unique<Zip64Zipper>(archive.wstring())
                                              : std::make_unique<CZipper>(archive.wstring());
      ASSERT_TRUE(zipper->AddFileUnder(L"config/VelastoreServer.xml", L"config",
                                       ZipUnixAttributes{04640, 4242, 4243}));
      ASSERT_TRUE(zipper->AddFileUnder(L"Replicators.xml", std::nullopt));
      ASSERT_TRUE(zipper->Close());
    }
    const auto entries = ListArchive(archive);
    ASSERT_EQ(entries.size(), 2u);
#ifdef _WIN32
    EXPECT_EQ(entries[0].versionMadeBy, 0u);
    EXPECT_EQ(entries[0].externalAttributes, 0x20u);
    EXPECT_EQ(entries[0].unixMode, std::nullopt);
    EXPECT_EQ(entries[0].unixOwner, std::nullopt);
#else
    EXPECT_EQ(entries[0].versionMadeBy, 0u);
    EXPECT_EQ(entries[0].externalAttributes, (0104640u << 16) | 0x20u);
    EXPECT_EQ(entries[0].unixMode, 0104640u);
    EXPECT_EQ(entries[0].unixOwner, (ZipUnixOwner{4242, 4243}));
#endif
    EXPECT_EQ(entries[1].versionMadeBy, 0u);
    EXPECT_EQ(entries[1].externalAttributes, 0x20u);
    EXPECT_EQ(entries[1].unixMode, std::nullopt);
    EXPECT_EQ(entries[1].unixOwner, std::nullopt);

    const std::filesystem::path out = work.path() / "out";
    CUnzipper unzipper(archive.wstring());
    ASSERT_TRUE(unzipper.ExtractAll(out.wstring())) << testing::FailureText(unzipper.lastFailure());
    EXPECT_EQ(testing::ReadFile(out / "config/VelastoreServer.xml"), "<config/>\n");
    std::filesystem::remove_all(out);
  }
}

}  // namespace
}  // namespace portavo
