#include "util/path.h"

#include <gtest/gtest.h>

namespace portavo {
namespace {

struct PathCase {
  const char* name;
  std::wstring input;
  std::wstring expected;
};

TEST(PathTest, AppendBackslash) {
  const PathCase cases[] = {
      {"empty stays empty", L"", L""},
      {"gains separator", L"/srv/vela", L"/srv/vela/"},
      {"slash kept", L"/srv/vela/", L"/srv/vela/"},
      {"backslash kept", L"C:\\Srv\\", L"C:\\Srv\\"},
      {"root kept", L"/", L"/"},
  };
  for (const PathCase& c : cases) {
    std::wstring path = c.input;
    AppendBackslash(path);
    EXPECT_EQ(path, c.expected) << c.name;
  }
}

TEST(PathTest, FolderAndNameParts) {
  struct Case {
    const char* name;
    std::wstring path, folder, fileName, stem, extension;
  };
  const Case cases[] = {
      {"full path", L"/a/b.txt", L"/a", L"b.txt", L"b", L".txt"},
      {"bare name", L"b.txt", L"", L"b.txt", L"b", L".txt"},
      {"rotated log", L"/logs/Transfer.2.log", L"/logs", L"Transfer.2.log", L"Transfer", L".log"},
      {"dot in folder only", L"/v1.0/file", L"/v1.0", L"file", L"file", L".0/file"},
      {"trailing separator", L"/srv/", L"/srv", L"", L"", L""},
      {"backslash is a name character", L"/x/a\\b.c", L"/x", L"a\\b.c", L"a\\b", L".c"},
      {"empty", L"", L"", L"", L"", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFolderPart(c.path), c.folder) << c.name;
    EXPECT_EQ(GetFileNamePart(c.path), c.fileName) << c.name;
    EXPECT_EQ(GetFileStem(c.path), c.stem) << c.name;
    EXPECT_EQ(GetFileExtension(c.path), c.extension) << c.name;
  }
}

TEST(PathTest, SplitPathKeepsLimits) {
  PathParts parts;
  ASSERT_TRUE(SplitPath(L"/var/log/Transfer*.log", parts));
  EXPECT_EQ(parts.drive, L"");
  EXPECT_EQ(parts.folder, L"/var/log/");
  EXPECT_EQ(parts.name, L"Transfer*");
  EXPECT_EQ(parts.extension, L".log");

  ASSERT_TRUE(SplitPath(L"T*.log", parts));
  EXPECT_EQ(parts.folder, L"");
  EXPECT_EQ(parts.name, L"T*");

  // A part that does not fit leaves every output untouched.
  const std::wstring longName(256, L'n');
  EXPECT_FALSE(SplitPath(L"/tmp/" + longName + L".log", parts));
  EXPECT_EQ(parts.name, L"T*");
  EXPECT_TRUE(SplitPath(L"/tmp/" + std::wstring(255, L'n'), parts));
  EXPECT_FALSE(SplitPath(L"/" + std::wstring(255, L'f') + L"/x", parts));
}

TEST(PathTest, ArchiveNamesConvertBothWays) {
  EXPECT_EQ(NativeToArchivePath(L"config/VelastoreServer.xml"), L"config\\VelastoreServer.xml");
  EXPECT_EQ(ArchiveToNativePath(L"config\\VelastoreServer.xml"), L"config/VelastoreServer.xml");
  EXPECT_EQ(ArchiveToNativePath(L"databases/veladatabase.db"), L"databases/veladatabase.db");
  EXPECT_EQ(ConcatStrings(L"/srv/", L"x"), L"/srv/x");
}

TEST(PathTest, SafeRelativeNames) {
  struct Case {
    std::wstring name;
    bool safe;
  };
  const Case cases[] = {
      {L"config\\VelastoreServer.xml", true},
      {L"config/VelastoreServer.xml", true},
      {L"~mr3A.tmp", true},
      {L"a..b\\c", true},
      {L"", false},
      {L"..\\..\\Windows\\evil.dll", false},
      {L"config\\..\\..\\evil", false},
      {L"..", false},
      {L"C:\\evil.dll", false},
      {L"\\evil.dll", false},
      {L"/etc/passwd", false},
      {L"config\\\\x", false},
      {L"config\\.\\x", false},
      {L"config\\", false},
      {std::wstring(L"a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSafeRelativeName(c.name), c.safe) << std::string(c.name.begin(), c.name.end());
  }
}

}  // namespace
}  // namespace portavo
