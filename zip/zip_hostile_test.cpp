// Archives from elsewhere: refused names, links, entries that are a folder
// and a file at once, damaged data, and ZIP64 records.
#include <fcntl.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "zip/unzip_support.h"
#include "zip/unzipper.h"
#include "zip/zip_test_util.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

using testing::FileEntry;
using testing::FolderEntry;
using testing::ListTree;
using testing::RawEntry;
using testing::TempDir;

class ZipHostileTest : public ::testing::Test {
 protected:
  // Writes `entries` as the archive and extracts it into "out".
  bool Extract(const std::vector<RawEntry>& entries) {
    testing::WriteRawArchive(archive_, entries);
    CUnzipper unzipper(archive_.wstring());
    return unzipper.IsOpen() && unzipper.ExtractAll(out_.wstring());
  }

  TempDir work_;
  std::filesystem::path archive_ = work_.path() / "archive.zip";
  std::filesystem::path out_ = work_.path() / "out";
};

TEST_F(ZipHostileTest, RefusedNamesStopTheExtractionAndWriteNothingOutside) {
  struct Case {
    const char* name;
    std::string entry;
  };
  const Case cases[] = {
      {"parent", "..\\evil.txt"},
      {"parent with slash", "../evil.txt"},
      {"parent further down", "a\\..\\..\\evil.txt"},
      {"rooted", "\\evil.txt"},
      {"rooted with slash", "/tmp/evil.txt"},
      {"drive", "C:evil.txt"},
      {"drive and root", "C:\\evil.txt"},
      {"stream name", "evil.txt:stream"},
      {"mixed separators", "a/..\\evil.txt"},
      {"mixed separators, harmless", "a/b\\evil.txt"},
      {"empty segment", "a\\\\evil.txt"},
      {"dot segment", ".\\evil.txt"},
      {"name of 260 bytes", std::string(256, 'n') + ".txt"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(out_);
    EXPECT_FALSE(Extract(
        {FileEntry("good.txt", "g"), FileEntry(c.entry, "evil"), FileEntry("after.txt", "a")}))
        << c.name;
    EXPECT_EQ(ListTree(work_.path()),
              (std::vector<std::string>{"archive.zip", "out/", "out/good.txt"}))
        << c.name;
  }
}

TEST_F(ZipHostileTest, OverlongTargetIsRefused) {
  // 259 characters in all are allowed, one more is not.
  const std::wstring folder = out_.wstring() + L"/";
  const std::size_t room = 259 - folder.size();
  const std::string fits = std::string(room - 4, 'f') + ".txt";
  const std::string tooLong = std::string(room - 3, 't') + ".txt";
  EXPECT_TRUE(Extract({FileEntry(fits, "x")}));
  EXPECT_FALSE(Extract({FileEntry(tooLong, "x")}));
  EXPECT_EQ(ListTree(out_), std::vector<std::string>{fits});
}

TEST_F(ZipHostileTest, LinksBelowTheTargetAreNeverFollowed) {
  const auto outside = work_.path() / "outside";
  std::filesystem::create_directories(outside);
  testing::WriteFile(outside / "target.txt", "keep");
  std::filesystem::create_directories(out_);
  std::filesystem::create_directory_symlink(outside, out_ / "config");
  std::filesystem::create_symlink(outside / "target.txt", out_ / "leaf.txt");

  EXPECT_FALSE(Extract({FileEntry("config\\VelastoreServer.xml", "evil")}));
  EXPECT_FALSE(Extract({FolderEntry("config\\sub\\")}));
  // A link in the place of a file is replaced, not written through.
  EXPECT_TRUE(Extract({FileEntry("leaf.txt", "new")}));
  EXPECT_EQ(ListTree(outside), std::vector<std::string>{"target.txt"});
  EXPECT_EQ(testing::ReadFile(outside / "target.txt"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(out_ / "leaf.txt"));
  EXPECT_EQ(testing::ReadFile(out_ / "leaf.txt"), "new");
}

TEST_F(ZipHostileTest, FolderAndFileAtOnceFails) {
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
  };
  RawEntry folderWithData = FolderEntry("a\\");
  folderWithData.data = "data";
  const Case cases[] = {
      {"file, then a file below it", {FileEntry("a", "1"), FileEntry("a\\b.txt", "2")}},
      {"folder, then a file of its name", {FolderEntry("a\\"), FileEntry("a", "1")}},
      {"file, then a folder of its name", {FileEntry("a", "1"), FolderEntry("a\\")}},
      {"folder carrying data", {folderWithData}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(out_);
    EXPECT_FALSE(Extract(c.entries)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(out_ / "a" / "b.txt")) << c.name;
  }
}

TEST_F(ZipHostileTest, DamagedDataLeavesNoFileBehind) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> declaredSize;
  };
  const Case cases[] = {
      {"CRC mismatch", 0x12345678u, std::nullopt},
      {"data shorter than announced", std::nullopt, 100},
      {"data longer than announced", std::nullopt, 5},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(out_);
    testing::WriteFile(out_ / "existing.txt", "old");
    RawEntry damaged = FileEntry("bad.txt", "the whole content");
    damaged.crc = c.crc;
    damaged.declaredSize = c.declaredSize;
    RawEntry overwrite = damaged;
    overwrite.name = "existing.txt";
    EXPECT_FALSE(Extract({FileEntry("good.txt", "g"), damaged})) << c.name;
    EXPECT_EQ(ListTree(out_), (std::vector<std::string>{"existing.txt", "good.txt"})) << c.name;
    EXPECT_FALSE(Extract({overwrite})) << c.name;
    EXPECT_EQ(testing::ReadFile(out_ / "existing.txt"), "old") << c.name;
  }
}

TEST_F(ZipHostileTest, CorruptCompressedDataFails) {
  std::string content(50000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>('a' + (i * 7919) % 26);
  }
  testing::WriteFile(work_.path() / "data.txt", content);
  {
    CZipper zipper(archive_.wstring());
    ASSERT_TRUE(zipper.AddFile(L"data.txt"));
  }
  std::string bytes = testing::ReadFile(archive_);
  // Local header (30 bytes) and name (8) come first; hit the deflate stream.
  for (std::size_t i = 60; i < 80; ++i) {
    bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  }
  testing::WriteFile(archive_, bytes);
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.IsOpen());
  EXPECT_FALSE(unzipper.ExtractAll(out_.wstring()));
  EXPECT_TRUE(ListTree(out_).empty());
}

TEST_F(ZipHostileTest, MalformedArchivesFailCleanly) {
  testing::WriteRawArchive(archive_, {});
  const std::string noEntries = testing::ReadFile(archive_);
  testing::WriteRawArchive(archive_, {FileEntry("a.txt", std::string(5000, 'a'))});
  const std::string good = testing::ReadFile(archive_);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string badCount = good;
  badCount[badCount.size() - 12] = '\x7F';  // entries in the directory: far too many
  const Case cases[] = {
      {"empty file", ""},
      {"not a zip", "This is a text file, not an archive.\n"},
      {"truncated at the end", good.substr(0, good.size() - 10)},
      {"only the first half", good.substr(0, good.size() / 2)},
      {"directory count wrong", badCount},
      {"no entries", noEntries},  // minizip already refuses to open it
  };
  for (const Case& c : cases) {
    testing::WriteFile(archive_, c.bytes);
    CUnzipper unzipper(archive_.wstring());
    EXPECT_FALSE(unzipper.IsOpen() && unzipper.ExtractAll(out_.wstring())) << c.name;
  }
}

// Makes the ZIP64 threshold reachable in a test.
class Zip64Zipper : public CZipper {
 public:
  Zip64Zipper(std::wstring_view archive, std::uint64_t threshold) {
    SetZip64Threshold(threshold);
    Open(archive);
  }
};

std::uint16_t Read16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

TEST_F(ZipHostileTest, Zip64RecordsOnlyWhereNeededAndReadBack) {
  testing::WriteFile(work_.path() / "a.txt", std::string(10000, 'a'));
  {
    CZipper plain(archive_.wstring());
    ASSERT_TRUE(plain.AddFile(L"a.txt"));
  }
  std::string bytes = testing::ReadFile(archive_);
  EXPECT_EQ(Read16(bytes, 4), 20u) << "version needed of a plain entry";
  EXPECT_EQ(Read16(bytes, 28), 0u) << "no extra field";
  EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos) << "no ZIP64 end record";

  {
    Zip64Zipper zip64(archive_.wstring(), 1000);
    ASSERT_TRUE(zip64.AddFile(L"a.txt"));
  }
  bytes = testing::ReadFile(archive_);
  EXPECT_EQ(Read16(bytes, 4), 45u) << "version needed for ZIP64";
  ASSERT_GE(Read16(bytes, 28), 4u);
  EXPECT_EQ(Read16(bytes, 30 + 5), 0x0001u) << "ZIP64 extra field in the local header";
  const auto entries = testing::ListArchive(archive_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].uncompressedSize, 10000u);
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out_.wstring()));
  EXPECT_EQ(testing::ReadFile(out_ / "a.txt"), std::string(10000, 'a'));
  if (testing::HaveProgram("unzip")) {
    const auto result = testing::RunCommand("unzip -t " + testing::ShellQuote(archive_.string()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
  }
}

TEST_F(ZipHostileTest, Zip64SizesAreReadFromTheExtraField) {
  // The directory claims 5 GiB for ten stored bytes: the size is read in
  // full, and the entry fails because its data fall short.
  RawEntry claimed = FileEntry("big.db", "0123456789");
  claimed.declaredSize = 5ull << 30;
  testing::WriteRawArchive(archive_, {claimed});
  const auto entries = testing::ListArchive(archive_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].uncompressedSize, 5ull << 30);
  EXPECT_EQ(entries[0].compressedSize, 10u);
  CUnzipper unzipper(archive_.wstring());
  EXPECT_FALSE(unzipper.ExtractAll(out_.wstring()));
  EXPECT_TRUE(ListTree(out_).empty());
}

std::string Little(std::uint64_t value, int bytes) {
  std::string text;
  for (int i = 0; i < bytes; ++i) {
    text.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
  return text;
}

// An entry whose directory record defers its local header offset to the ZIP64
// extra field, as for an entry past 4 GiB, made by hand so that it is small.
TEST_F(ZipHostileTest, Zip64HeaderOffsetIsFollowed) {
  const std::string name = "config\\VelastoreServer.xml";
  const std::string data = "found through the ZIP64 extra field";
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const std::uint16_t date = ((2020 - 1980) << 9) | (6 << 5) | 15;
  const auto common = [&](std::uint16_t needed) {
    return Little(needed, 2) + Little(0, 2) + Little(0, 2) + Little(0, 2) + Little(date, 2) +
           Little(crc, 4) + Little(data.size(), 4) + Little(data.size(), 4) +
           Little(name.size(), 2);
  };
  const std::string local = "PK\x03\x04" + common(20) + Little(0, 2) + name + data;
  const std::string extra = Little(0x0001, 2) + Little(8, 2) + Little(0, 8);
  const std::string central = "PK\x01\x02" + Little(45, 2) + common(45) + Little(extra.size(), 2) +
                              Little(0, 2) + Little(0, 2) + Little(0, 2) + Little(0x20, 4) +
                              Little(0xFFFFFFFFu, 4) + name + extra;
  const std::string end = "PK\x05\x06" + Little(0, 2) + Little(0, 2) + Little(1, 2) + Little(1, 2) +
                          Little(central.size(), 4) + Little(local.size(), 4) + Little(0, 2);
  testing::WriteFile(archive_, local + central + end);

  const auto entries = testing::ListArchive(archive_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].zip64HeaderOffset, std::optional<std::uint64_t>(0));
  // Debian 12's minizip does not; a later one would, and then needs no help.
  std::printf("minizip reads ZIP64 records itself: %s\n",
              zip_internal::MinizipReadsZip64() ? "yes" : "no");
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out_.wstring()));
  EXPECT_EQ(testing::ReadFile(out_ / "config/VelastoreServer.xml"), data);
}

// Writes and reads back an entry past 4 GiB (a sparse file with a marker at
// its end). Deflating 4 GiB takes a while, so it runs only when
// PORTAVO_LARGE_TESTS is set; the test above proves the records cheaply.
TEST_F(ZipHostileTest, EntryPastFourGigabytes) {
  if (std::getenv("PORTAVO_LARGE_TESTS") == nullptr) {
    GTEST_SKIP() << "set PORTAVO_LARGE_TESTS=1 to write and read a 4 GiB entry";
  }
  const std::uint64_t size = (4ull << 30) + 4096;
  const auto big = work_.path() / "big.db";
  {
    std::ofstream out(big, std::ios::binary);
    out.seekp(static_cast<std::streamoff>(size - 6));
    out.write("marker", 6);
  }
  {
    CZipper zipper(archive_.wstring());
    ASSERT_TRUE(zipper.AddFile(L"big.db"));
    ASSERT_TRUE(zipper.AddFile(L"big.db"));  // a second entry keeps the directory honest
    ASSERT_TRUE(zipper.Close());
  }
  const auto entries = testing::ListArchive(archive_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].uncompressedSize, size);
  EXPECT_EQ(entries[0].versionNeeded, 45u);
  if (testing::HaveProgram("unzip")) {
    const auto result = testing::RunCommand("unzip -tq " + testing::ShellQuote(archive_.string()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
  }
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out_.wstring()));
  EXPECT_EQ(std::filesystem::file_size(out_ / "big.db"), size);
  std::ifstream in(out_ / "big.db", std::ios::binary);
  in.seekg(static_cast<std::streamoff>(size - 6));
  std::string tail(6, '\0');
  in.read(tail.data(), 6);
  EXPECT_EQ(tail, "marker");
}

// An archive past 4 GiB: a stored entry of more than 4 GiB (its compressed
// size needs ZIP64 too) and an entry behind it, whose local header lies past
// 4 GiB. Writes 8 GiB to disk, so it runs only with PORTAVO_LARGE_TESTS.
TEST_F(ZipHostileTest, ArchivePastFourGigabytes) {
  if (std::getenv("PORTAVO_LARGE_TESTS") == nullptr) {
    GTEST_SKIP() << "set PORTAVO_LARGE_TESTS=1 to write and read a 4 GiB archive";
  }
  const std::uint64_t size = (4ull << 30) + (1u << 20);
  {
    zipFile zip = ::zipOpen64(archive_.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    zip_fileinfo info{};
    info.tmz_date.tm_year = 2020;
    info.tmz_date.tm_mday = 1;
    ASSERT_EQ(::zipOpenNewFileInZip4_64(zip, "big.db", &info, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                                        1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                        0, 0, 0, 1),
              ZIP_OK);
    std::string chunk(1u << 20, '\0');
    uLong crc = ::crc32(0L, nullptr, 0);
    for (std::uint64_t done = 0; done < size; done += chunk.size()) {
      chunk[0] = static_cast<char>(done >> 20);
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()),
                    static_cast<uInt>(chunk.size()));
      ASSERT_EQ(::zipWriteInFileInZip(zip, chunk.data(), static_cast<unsigned>(chunk.size())),
                ZIP_OK);
    }
    ASSERT_EQ(::zipCloseFileInZipRaw64(zip, size, crc), ZIP_OK);
    ASSERT_EQ(::zipOpenNewFileInZip64(zip, "after.txt", &info, nullptr, 0, nullptr, 0, nullptr,
                                      Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    ASSERT_EQ(::zipWriteInFileInZip(zip, "behind 4 GiB", 12), ZIP_OK);
    ASSERT_EQ(::zipCloseFileInZip(zip), ZIP_OK);
    ASSERT_EQ(::zipClose(zip, nullptr), ZIP_OK);
  }
  const auto entries = testing::ListArchive(archive_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].compressedSize, size);
  EXPECT_EQ(entries[0].uncompressedSize, size);
  ASSERT_TRUE(entries[1].zip64HeaderOffset.has_value());
  EXPECT_GT(*entries[1].zip64HeaderOffset, size);
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out_.wstring()));
  EXPECT_EQ(std::filesystem::file_size(out_ / "big.db"), size);
  EXPECT_EQ(testing::ReadFile(out_ / "after.txt"), "behind 4 GiB");
}

}  // namespace
}  // namespace portavo
