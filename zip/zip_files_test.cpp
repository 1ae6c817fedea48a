/*
 * Checks the zip layer's helpers for folders, DOS timestamps and file times against real files in
 * a temporary folder. Timestamps are packed by hand, turned into Unix seconds by the code under
 * test and read back through the C library's local calendar. The file-time test then applies such
 * a packed value to a file and compares the stored time with that same conversion. Refused input
 * is tried beside accepted input, including a check that failed time changes leave the file as it
 * was.
 */
#include "zip/zip_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "zip/zip_test_util.h"

namespace portavo {
namespace {

using testing::TempDir;

TEST(ZipFilesTest, EnsureFolderCreatesTheChainAndRefusesFiles) {
  TempDir temp;
  testing::WriteFile(temp.path() / "file", "x");
  EXPECT_TRUE(EnsureFolder(temp.Wide("a/b/c/")));
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "a/b/c"));
  EXPECT_TRUE(EnsureFolder(temp.Wide("a/b")));  // exists already
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat((temp.path() / "a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u) << "folders are private";
#endif

  EXPECT_FALSE(EnsureFolder(L""));
  EXPECT_FALSE(EnsureFolder(temp.Wide("file")));
  EXPECT_FALSE(EnsureFolder(temp.Wide("file/below")));

  EXPECT_TRUE(EnsureParentFolder(temp.Wide("p/q/name.txt")));
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "p/q"));
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "p/q/name.txt"));
  // A bare name has no folder part to create and counts as a failure; the parent of "/name.txt" is
  // the root, which is there already.
  EXPECT_FALSE(EnsureParentFolder(L"name.txt"));
  EXPECT_TRUE(EnsureParentFolder(L"/name.txt"));
}

TEST(ZipFilesTest, DosDateTimeConversion) {
  struct Case {
    const char* name;
    std::uint32_t dos;
    bool valid;
  };
  // Date: year-1980 << 9 | month << 5 | day; time: hour << 11 | minute << 5 | second / 2.
  const auto dos = [](unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    // For 2021-03-04 05:06:08 the date half is 41 << 9 | 3 << 5 | 4 = 0x5264 and the time half 5
    // << 11 | 6 << 5 | 4 = 0x28C4, giving 0x526428C4.
    return static_cast<std::uint32_t>((((y - 1980) << 9 | mo << 5 | d) << 16) |
                                      (h << 11 | mi << 5 | s / 2));
  };
  const Case cases[] = {
      {"ordinary", dos(2021, 3, 4, 5, 6, 8), true},
      {"first day", dos(1980, 1, 1, 0, 0, 0), true},
      {"leap day", dos(2024, 2, 29, 23, 59, 58), true},
      {"no leap day", dos(2023, 2, 29, 0, 0, 0), false},
      {"month zero", dos(2021, 0, 4, 0, 0, 0), false},
      {"month 13", dos(2021, 13, 4, 0, 0, 0), false},
      {"day zero", dos(2021, 3, 0, 0, 0, 0), false},
      {"hour 24", dos(2021, 3, 4, 24, 0, 0), false},
      {"minute 60", dos(2021, 3, 4, 0, 60, 0), false},
      {"all zero", 0, false},
  };
  for (const Case& c : cases) {
    const auto seconds = DosDateTimeToUnix(c.dos);
    EXPECT_EQ(seconds.has_value(), c.valid) << c.name;
  }
  const auto seconds = DosDateTimeToUnix(dos(2021, 3, 4, 5, 6, 8));
  ASSERT_TRUE(seconds);
  // DOS fields hold local time, so the seconds are read back with localtime. The even second
  // matters: the format counts in steps of two, and 9 would come back as 8.
  const std::tm local = *std::localtime(&*seconds);
  EXPECT_EQ(local.tm_year + 1900, 2021);
  EXPECT_EQ(local.tm_mon, 2);
  EXPECT_EQ(local.tm_mday, 4);
  EXPECT_EQ(local.tm_hour, 5);
  EXPECT_EQ(local.tm_min, 6);
  EXPECT_EQ(local.tm_sec, 8);
}

TEST(ZipFilesTest, FileTimes) {
  TempDir temp;
  const auto file = temp.path() / "f.txt";
  testing::WriteFile(file, "x");
  testing::SetLocalMtime(file, 2019, 7, 1, 12, 30, 44);
  std::tm local{};
  ASSERT_TRUE(GetLastWriteLocalTime(file.wstring(), local));
  EXPECT_EQ(local.tm_year + 1900, 2019);
  EXPECT_EQ(local.tm_mon, 6);
  EXPECT_EQ(local.tm_mday, 1);
  EXPECT_EQ(local.tm_hour, 12);
  EXPECT_EQ(local.tm_min, 30);
  EXPECT_EQ(local.tm_sec, 44);

  EXPECT_FALSE(GetLastWriteLocalTime(temp.Wide("missing"), local));
  // A failed read clears the caller's struct, which still held 2019 from the call before.
  EXPECT_EQ(local.tm_year, 0);
  EXPECT_EQ(local.tm_mday, 0);

  // The modification time follows the entry; the access time stays.
  const std::time_t accessed = testing::GetAtime(file);
  // The date and time shifts in one step: 25 is 16 + 9 for the year, 21 is 16 + 5 for the month.
  const std::uint32_t dos =
      ((2021u - 1980u) << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u;
  ASSERT_TRUE(ApplyEntryTime(file.wstring(), dos));
  EXPECT_EQ(testing::GetMtime(file), *DosDateTimeToUnix(dos));
  EXPECT_EQ(testing::GetAtime(file), accessed);

  const std::time_t before = testing::GetMtime(file);
  EXPECT_FALSE(ApplyEntryTime(file.wstring(), 0));  // not a date
  EXPECT_FALSE(ApplyEntryTime(temp.Wide("missing"), dos));
  EXPECT_EQ(testing::GetMtime(file), before);
}

TEST(ZipFilesTest, TimesOutsideTheDosRangeAreClamped) {
  std::tm early{};
  early.tm_year = 70;
  early.tm_mday = 1;
  const std::tm first = ClampToDosRange(early);
  EXPECT_EQ(first.tm_year + 1900, 1980);
  EXPECT_EQ(first.tm_mon, 0);
  EXPECT_EQ(first.tm_mday, 1);

  std::tm late{};
  late.tm_year = 2200 - 1900;
  late.tm_mday = 5;
  const std::tm last = ClampToDosRange(late);
  // The year has seven bits, so the last one is 1980 + 127 = 2107, and the clamp goes to its last
  // day.
  EXPECT_EQ(last.tm_year + 1900, 2107);
  EXPECT_EQ(last.tm_mon, 11);
  EXPECT_EQ(last.tm_mday, 31);

  std::tm inside{};
  inside.tm_year = 2000 - 1900;
  inside.tm_mon = 4;
  inside.tm_mday = 6;
  inside.tm_hour = 7;
  EXPECT_EQ(ClampToDosRange(inside).tm_hour, 7);
  EXPECT_EQ(ClampToDosRange(inside).tm_mon, 4);
}

}  // namespace
}  // namespace portavo
