/*
 * Checks the path functions against literal inputs and expected results. Most native paths are
 * written with "/" and go through N, which puts in the native separator, so one table serves both
 * systems; where the outcome itself differs, kWindows picks the cases. The tables stream a row's
 * label or input into each expectation, so that a failure names its row.
 */
#include "util/path.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace portavo {
namespace {

// `path` written with "/", in the native form (each "/" the native separator).
std::wstring N(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/') {
      c = kPathSeparator;
    }
  }
  return path;
}

// Known at compile time so that `if constexpr` can test it. The tests are not templates, so the
// branch not taken must still compile on both systems.
constexpr bool kWindows = kPathSeparator == L'\\';

struct PathCase {
  const char* name;
  std::wstring input;
  std::wstring expected;
};

TEST(PathTest, AppendBackslash) {
  // The last three rows do without N: an ending "/" or "\" counts as a separator here on both
  // systems.
  const PathCase cases[] = {
      {"empty stays empty", L"", L""},
      {"gains separator", N(L"/srv/vela"), N(L"/srv/vela/")},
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
  // Stem and extension are cut at different dots: "Transfer.2.log" has the stem "Transfer" (first
  // dot) and the extension ".log" (last dot), so ".2" is in neither.
  std::vector<Case> cases = {
      {"full path", N(L"/a/b.txt"), N(L"/a"), L"b.txt", L"b", L".txt"},
      {"bare name", L"b.txt", L"", L"b.txt", L"b", L".txt"},
      {"rotated log", N(L"/logs/Transfer.2.log"), N(L"/logs"), L"Transfer.2.log", L"Transfer",
       L".log"},
      {"dot in folder only", N(L"/v1.0/file"), N(L"/v1.0"), L"file", L"file", N(L".0/file")},
      {"trailing separator", N(L"/srv/"), N(L"/srv"), L"", L"", L""},
      {"empty", L"", L"", L"", L"", L""},
  };
  if constexpr (kWindows) {
    cases.push_back({"slash separates too", L"C:\\x/a.c", L"C:\\x", L"a.c", L"a", L".c"});
  } else {
    cases.push_back(
        {"backslash is a name character", L"/x/a\\b.c", L"/x", L"a\\b.c", L"a\\b", L".c"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(GetFolderPart(c.path), c.folder) << c.name;
    EXPECT_EQ(GetFileNamePart(c.path), c.fileName) << c.name;
    EXPECT_EQ(GetFileStem(c.path), c.stem) << c.name;
    EXPECT_EQ(GetFileExtension(c.path), c.extension) << c.name;
  }
}

// The UTF-8 forms for the file system calls: one join, one folder, the roots
// kept whole.
TEST(PathTest, NativeJoinAndFolder) {
  const std::string sep = kWindows ? "\\" : "/";
  // Only the inserted separator is native, those in the input stay as they are: on Windows the
  // result is "/srv/kv\a.log".
  EXPECT_EQ(JoinNativePath("/srv/kv", "a.log"), "/srv/kv" + sep + "a.log");
  EXPECT_EQ(JoinNativePath("/srv/kv/", "a.log"), "/srv/kv/a.log");
  EXPECT_EQ(JoinNativePath("", "a.log"), "a.log");
  // An empty name still gets the separator after a folder.
  EXPECT_EQ(JoinNativePath(".", ""), "." + sep);
  EXPECT_EQ(FolderOfNativePath("/srv/kv/a.log"), "/srv/kv");
  EXPECT_EQ(FolderOfNativePath("/a.log"), "/");
  EXPECT_EQ(FolderOfNativePath("a.log"), ".");
  EXPECT_TRUE(IsRootedPath(L"/srv/kv/"));
  EXPECT_FALSE(IsRootedPath(L"srv/kv/"));
  EXPECT_FALSE(IsRootedPath(L""));
  EXPECT_EQ(IsRootedPath(L"C:\\kv\\"), kWindows);
  // A drive without a separator after it does not make a root, so this is false on Windows as
  // well.
  EXPECT_FALSE(IsRootedPath(L"C:kv"));
  if constexpr (kWindows) {
    EXPECT_EQ(FolderOfNativePath("C:\\kv\\a.log"), "C:\\kv");
    EXPECT_EQ(FolderOfNativePath("C:\\a.log"), "C:\\");
    // The separators stand at 2, 5 and 7, and both kinds count.
    EXPECT_EQ(FindLastNativeSeparator("C:\\kv/a\\b"), 7u);
  } else {
    // On POSIX "\" belongs to the name, so this is the file "srv\kv" at the root.
    EXPECT_EQ(FolderOfNativePath("/srv\\kv"), "/");
  }
}

TEST(PathTest, SplitPathKeepsLimits) {
  PathParts parts;
  ASSERT_TRUE(SplitPath(N(L"/var/log/Transfer*.log"), parts));
  EXPECT_EQ(parts.drive, L"");
  EXPECT_EQ(parts.folder, N(L"/var/log/"));
  EXPECT_EQ(parts.name, L"Transfer*");
  EXPECT_EQ(parts.extension, L".log");

  // The name "T*" from this split is what the failing split below must leave in place.
  ASSERT_TRUE(SplitPath(L"T*.log", parts));
  EXPECT_EQ(parts.folder, L"");
  EXPECT_EQ(parts.name, L"T*");

  // A part that does not fit leaves every output untouched.
  const std::wstring longName(256, L'n');
  // The limit of 256 counts a terminating zero, so 256 letters fail and the 255 two lines below
  // fit.
  EXPECT_FALSE(SplitPath(N(L"/tmp/") + longName + L".log", parts));
  EXPECT_EQ(parts.name, L"T*");
  EXPECT_TRUE(SplitPath(N(L"/tmp/") + std::wstring(255, L'n'), parts));
  // The folder keeps both its separators: 1 + 255 + 1 = 257 characters, over the limit, although
  // the letters alone would fit.
  EXPECT_FALSE(SplitPath(N(L"/") + std::wstring(255, L'f') + N(L"/x"), parts));

  if constexpr (kWindows) {
    ASSERT_TRUE(SplitPath(L"c:\\Velastore\\logs\\KConfigTransfer.log", parts));
    EXPECT_EQ(parts.drive, L"c:");
    EXPECT_EQ(parts.folder, L"\\Velastore\\logs\\");
    EXPECT_EQ(parts.name, L"KConfigTransfer");
  }
}

TEST(PathTest, ArchiveNamesConvertBothWays) {
  EXPECT_EQ(NativeToArchivePath(N(L"config/VelastoreServer.xml")), L"config\\VelastoreServer.xml");
  EXPECT_EQ(ArchiveToNativePath(L"config\\VelastoreServer.xml"), N(L"config/VelastoreServer.xml"));
  EXPECT_EQ(ArchiveToNativePath(L"databases/veladatabase.db"), N(L"databases/veladatabase.db"));
  EXPECT_EQ(ConcatStrings(L"/srv/", L"x"), L"/srv/x");
}

TEST(PathTest, SafeRelativeNames) {
  struct Case {
    std::wstring name;
    bool safe;
  };
  // Dots are refused only as a whole segment, so "a..b" passes. The last row gives its length
  // because the constructor would otherwise stop at the NUL and test just "a".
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
