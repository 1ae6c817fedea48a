// Archives from elsewhere: refused names, links, entries that are a folder
// and a file at once, damaged data, and ZIP64 records.
#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <zlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "zip/unzip_support.h"
#include "zip/unzipper.h"
#include "zip/winzip_aes.h"
#include "zip/zip_test_util.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

using testing::FileEntry;
using testing::FolderEntry;
using testing::ListTree;
using testing::RawEntry;
using testing::TempDir;

// The archive and the target folder "out" sit side by side in one temporary folder, so a listing
// of work_ shows not just what was extracted but also anything that landed next to "out".
class ZipHostileTest : public ::testing::Test {
 protected:
  // Writes `entries` as the archive and extracts it into "out".
  bool Extract(const std::vector<RawEntry>& entries) {
    // `out_` is not cleared here: a second call extracts over what the first one left, and tests
    // that need a fresh target remove it themselves.
    testing::WriteRawArchive(archive_, entries);
    // The result does not tell an archive that would not open from one that failed during
    // extraction. Tests that need the difference, or the failure record, make their own CUnzipper.
    CUnzipper unzipper(archive_.wstring());
    return unzipper.IsOpen() && unzipper.ExtractAll(out_.wstring());
  }

  // Must stay the first member: the initialisers of archive_ and out_ call work_.path(), and
  // members are initialised in the order they are declared.
  TempDir work_;
  std::filesystem::path archive_ = work_.path() / "archive.zip";
  // The path alone, with no folder made for it. Several tests take its absence after a refusal as
  // the proof that nothing was written.
  std::filesystem::path out_ = work_.path() / "out";
};

// Each bad name stands between two good ones. The entry before it must have been extracted and the
// one after it must not, which shows that the extraction stops at the bad entry instead of
// skipping it.
TEST_F(ZipHostileTest, RefusedNamesStopTheExtractionAndWriteNothingOutside) {
  struct Case {
    const char* name;
    std::string entry;
  };
  // A name is refused for its form, not for where it would lead: "a/b\evil.txt" and ".\evil.txt"
  // would stay below the target and still count as bad. The last name has 256 + 4 = 260
  // characters, one more than the 259 that OverlongTargetIsRefused allows for a whole path.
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
    // Without this the good.txt of the case before would satisfy the listing below.
    std::filesystem::remove_all(out_);
    EXPECT_FALSE(Extract(
        {FileEntry("good.txt", "g"), FileEntry(c.entry, "evil"), FileEntry("after.txt", "a")}))
        << c.name;
    // The whole work folder is listed, not just "out": "..\evil.txt" would turn up beside
    // archive.zip.
    EXPECT_EQ(ListTree(work_.path()),
              (std::vector<std::string>{"archive.zip", "out/", "out/good.txt"}))
        << c.name;
  }
}

TEST_F(ZipHostileTest, OverlongTargetIsRefused) {
  // 259 characters in all are allowed, one more is not.
  const std::wstring folder = out_.wstring() + L"/";
  // The room left for the name once the target and its separator are counted. With a folder text
  // of 40 characters it is 219: `fits` is 215 + 4 = 219 characters, 259 in all, and `tooLong` is
  // 216 + 4 = 220, which makes 260.
  const std::size_t room = 259 - folder.size();
  const std::string fits = std::string(room - 4, 'f') + ".txt";
  const std::string tooLong = std::string(room - 3, 't') + ".txt";
  EXPECT_TRUE(Extract({FileEntry(fits, "x")}));
  EXPECT_FALSE(Extract({FileEntry(tooLong, "x")}));
  // The target was not cleared between the two calls, so the first file is still there, and the
  // listing shows that the second call added nothing to it, not even a shortened name.
  EXPECT_EQ(ListTree(out_), std::vector<std::string>{fits});
}

// Windows: junctions and symbolic links in zip_windows_test.cpp.
TEST_F(ZipHostileTest, LinksBelowTheTargetAreNeverFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "std::filesystem makes no links here on Windows";
#else
  // The links lead to a place that exists and can be written, so following one would succeed and
  // show up in the checks at the end. A dangling link would fail for a reason of its own.
  const auto outside = work_.path() / "outside";
  std::filesystem::create_directories(outside);
  testing::WriteFile(outside / "target.txt", "keep");
  std::filesystem::create_directories(out_);
  // One link stands where a folder on the way is expected, the other where the file itself goes.
  // The two are treated differently: the first makes the extraction fail, the second is replaced.
  std::filesystem::create_directory_symlink(outside, out_ / "config");
  std::filesystem::create_symlink(outside / "target.txt", out_ / "leaf.txt");

  // OpenOrMakeFolder opens "config" with O_NOFOLLOW. On a link that fails with an error other than
  // ENOENT, so the folder is neither entered nor created.
  EXPECT_FALSE(Extract({FileEntry("config\\VelastoreServer.xml", "evil")}));
  EXPECT_FALSE(Extract({FolderEntry("config\\sub\\")}));
  // A link in the place of a file is replaced, not written through.
  EXPECT_TRUE(Extract({FileEntry("leaf.txt", "new")}));
  // The listing would show a file or folder added through the "config" link; a write through the
  // "leaf.txt" link would leave the listing as it is and change just the content, hence the second
  // check.
  EXPECT_EQ(ListTree(outside), std::vector<std::string>{"target.txt"});
  EXPECT_EQ(testing::ReadFile(outside / "target.txt"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(out_ / "leaf.txt"));
  EXPECT_EQ(testing::ReadFile(out_ / "leaf.txt"), "new");
#endif
}

// Each case gives the name "a" two roles that a file system cannot hold at once, in either order
// of the entries, or gives a folder entry content of its own.
TEST_F(ZipHostileTest, FolderAndFileAtOnceFails) {
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
  };
  // The separator at the end of the name makes it a folder, which has no place for data; the entry
  // contradicts itself.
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
    // When "a" is a file, the path below it counts as not found and exists() gives false, so this
    // line also works for the cases that leave a file "a" behind.
    EXPECT_FALSE(std::filesystem::exists(out_ / "a" / "b.txt")) << c.name;
  }
}

// Two entries of one name would leave it to the reader which one counts: a
// lookup finds the first, the extraction keeps the last.
TEST_F(ZipHostileTest, TwoEntriesOfOneNameAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    // The second entry of the pair is the one reported, in its own letter case but with
    // backslashes: "CONFIG/velastoreserver.xml" comes back as "CONFIG\velastoreserver.xml".
    std::wstring later;  // the entry named in the failure
  };
  // Two names are one when they agree after folding case and separators and dropping a separator
  // at the end, so "config\" and "Config" collide. In the case past A-Z the bytes C3 A9 and C3 89
  // are the small and the capital e with acute accent; on POSIX UpperCaseName folds these just
  // where the C.UTF-8 locale can be loaded.
  const Case cases[] = {
      {"registry file twice",
       {FileEntry("~mr1.tmp", "one"), FileEntry("content.xml", "m"), FileEntry("~mr1.tmp", "two")},
       L"~mr1.tmp"},
      {"registry file, case differs",
       {FileEntry("~MR1.TMP", "one"), FileEntry("~mr1.tmp", "two")},
       L"~mr1.tmp"},
      {"config file twice",
       {FileEntry("config\\VelastoreServer.xml", "one"),
        FileEntry("config\\VelastoreServer.xml", "two")},
       L"config\\VelastoreServer.xml"},
      {"config file, case and separator differ",
       {FileEntry("config\\VelastoreServer.xml", "one"),
        FileEntry("CONFIG/velastoreserver.xml", "two")},
       L"CONFIG\\velastoreserver.xml"},
      {"database, separator differs",
       {FileEntry("databases/veladatabase.db", "one"),
        FileEntry("databases\\veladatabase.db", "two")},
       L"databases\\veladatabase.db"},
      {"database, case of the folder differs",
       {FileEntry("databases\\veladatabase.db", "one"),
        FileEntry("Databases\\veladatabase.db", "two")},
       L"Databases\\veladatabase.db"},
      {"letters past A-Z, as Windows folds them",
       {testing::Utf8Entry("config\\\xC3\xA9t\xC3\xA9.xml", "one"),
        testing::Utf8Entry("config\\\xC3\x89T\xC3\x89.xml", "two")},
       L"config\\\u00C9T\u00C9.xml"},
      {"a folder and a file of its name",
       {FolderEntry("config\\"), FileEntry("Config", "x")},
       L"Config"},
      {"a folder twice", {FolderEntry("config/"), FolderEntry("config\\")}, L"config\\"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(out_);
    testing::WriteRawArchive(archive_, c.entries);
    CUnzipper unzipper(archive_.wstring());
    ASSERT_TRUE(unzipper.IsOpen()) << c.name;
    // CheckEntries is asked first and ExtractAll afterwards, on the same object: both must refuse,
    // so a caller that skips the check gets the same answer.
    EXPECT_FALSE(unzipper.CheckEntries()) << c.name;
    // The records are compared as text, so a mismatch prints the whole record and not one field.
    // The path in it is the archive's, since no target is involved yet, and the system error is 0.
    EXPECT_EQ(
        testing::FailureText(unzipper.lastFailure()),
        testing::FailureText({ZipFailure::Kind::kDuplicateName, 0, c.later, archive_.wstring()}))
        << c.name;
    EXPECT_FALSE(unzipper.ExtractAll(out_.wstring())) << c.name;
    EXPECT_EQ(unzipper.lastFailure().kind, ZipFailure::Kind::kDuplicateName) << c.name;
    // Not even the target folder is made: the names are compared before the first write.
    EXPECT_FALSE(std::filesystem::exists(out_)) << c.name;
  }

  // Names that only look alike are two names.
  testing::WriteRawArchive(
      archive_, {FileEntry("config\\a.xml", "1"), FileEntry("config\\a.xml.bak", "2"),
                 FileEntry("config2\\a.xml", "3"), FileEntry("a.xml", "4"),
                 testing::Utf8Entry("stra\xC3\x9F\x65", "5"), FileEntry("strasse", "6")});
  // The six names are distinct though some begin alike. The sharp s stays one letter when folded
  // and does not become "SS", so it does not meet "strasse"; UpperCaseName works letter by letter
  // and keeps the length. The e after it is written \x65 because a plain e would be read as one
  // more digit of the hex escape before it.
  CUnzipper unzipper(archive_.wstring());
  EXPECT_TRUE(unzipper.ExtractAll(out_.wstring())) << testing::FailureText(unzipper.lastFailure());
}

TEST_F(ZipHostileTest, DamagedDataLeavesNoFileBehind) {
  struct Case {
    const char* name;
    // An empty optional leaves the true value in the headers, so each case is wrong in one field.
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> declaredSize;
  };
  // The content is 17 bytes long: 100 announces more than there is and 5 less.
  const Case cases[] = {
      {"CRC mismatch", 0x12345678u, std::nullopt},
      {"data shorter than announced", std::nullopt, 100},
      {"data longer than announced", std::nullopt, 5},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(out_);
    // A file from before the extraction, to be overwritten by the damaged entry further down.
    testing::WriteFile(out_ / "existing.txt", "old");
    RawEntry damaged = FileEntry("bad.txt", "the whole content");
    damaged.crc = c.crc;
    damaged.declaredSize = c.declaredSize;
    // The same damage under a name that already exists in the target. A new file must not appear,
    // and an old one must not be lost.
    RawEntry overwrite = damaged;
    overwrite.name = "existing.txt";
    EXPECT_FALSE(Extract({FileEntry("good.txt", "g"), damaged})) << c.name;
    // The listing would also show a temporary file left behind. The good entry before the damaged
    // one stays: a failure does not undo what was already extracted.
    EXPECT_EQ(ListTree(out_), (std::vector<std::string>{"existing.txt", "good.txt"})) << c.name;
    EXPECT_FALSE(Extract({overwrite})) << c.name;
    // The old content survives because the new data take the file's place after they have been
    // checked, not while they are being unpacked.
    EXPECT_EQ(testing::ReadFile(out_ / "existing.txt"), "old") << c.name;
  }
}

TEST_F(ZipHostileTest, CorruptCompressedDataFails) {
  std::string content(50000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    // 7919 leaves 15 when divided by 26, so the letters go a, p, e, t and so on and repeat after
    // 26. The text is regular enough to be deflated, and the stream is still long enough for the
    // bytes changed below.
    content[i] = static_cast<char>('a' + (i * 7919) % 26);
  }
  testing::WriteFile(work_.path() / "data.txt", content);
  {
    // The block ends the zipper before the archive is read back; its directory is written when it
    // is closed.
    CZipper zipper(archive_.wstring());
    ASSERT_TRUE(zipper.AddFile(L"data.txt"));
  }
  std::string bytes = testing::ReadFile(archive_);
  // Local header (30 bytes) and name (8) come first; hit the deflate stream.
  for (std::size_t i = 60; i < 80; ++i) {
    // XOR with a value other than zero changes each of the 20 bytes, whatever it held. They are
    // bytes 22 to 41 of the deflate stream, 60 - 38 and 79 - 38.
    bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  }
  testing::WriteFile(archive_, bytes);
  CUnzipper unzipper(archive_.wstring());
  // Opening has to succeed: the directory at the end is untouched, and the damage shows up while
  // the data are unpacked.
  ASSERT_TRUE(unzipper.IsOpen());
  EXPECT_FALSE(unzipper.ExtractAll(out_.wstring()));
  // An empty listing is asked for, not a missing folder, since the target may have been made
  // before the damage was met.
  EXPECT_TRUE(ListTree(out_).empty());
}

TEST_F(ZipHostileTest, MalformedArchivesFailCleanly) {
  testing::WriteRawArchive(archive_, {FileEntry("a.txt", std::string(5000, 'a'))});
  const std::string good = testing::ReadFile(archive_);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string badCount = good;
  // The end record has 22 bytes here, so 12 from the end is its byte 10, the low byte of the total
  // number of entries. It now says 127, while the count for this disk at byte 8 still says 1.
  badCount[badCount.size() - 12] = '\x7F';  // entries in the directory: far too many
  // The cut of 10 bytes leaves the signature of the end record and takes some of its fields; the
  // cut in half takes the end record and the directory with it.
  const Case cases[] = {
      {"empty file", ""},
      {"not a zip", "This is a text file, not an archive.\n"},
      {"truncated at the end", good.substr(0, good.size() - 10)},
      {"only the first half", good.substr(0, good.size() / 2)},
      {"directory count wrong", badCount},
  };
  for (const Case& c : cases) {
    testing::WriteFile(archive_, c.bytes);
    CUnzipper unzipper(archive_.wstring());
    // An archive may be found out on opening or on extraction. When it did not open, ExtractAll
    // must not be called: it would record kNotOpen in place of the kDamaged looked for below.
    EXPECT_FALSE(unzipper.IsOpen() && unzipper.ExtractAll(out_.wstring())) << c.name;
    EXPECT_EQ(unzipper.lastFailure().kind, ZipFailure::Kind::kDamaged) << c.name;
    EXPECT_FALSE(std::filesystem::exists(out_)) << c.name;
  }
}

// An archive of no entries (nothing but its end record) is an archive: it
// opens, passes the check and extracts nothing. So does an archive with a
// comment, up to the format's limit of 65535 bytes, which puts the end
// record further from the end of the file than minizip looks.
TEST_F(ZipHostileTest, EmptyArchivesAndLongCommentsOpen) {
  // An archive without entries is just the end record, 22 bytes.
  testing::WriteRawArchive(archive_, {});
  const std::string empty = testing::ReadFile(archive_);
  testing::WriteRawArchive(archive_, {FileEntry("a.txt", std::string(5000, 'a'))});
  const std::string one = testing::ReadFile(archive_);
  // The comment's length closes the end record; the comment follows it.
  const auto commented = [](std::string bytes, std::size_t length, char fill) {
    // The length goes in low byte first: 1000 is 0x03E8, written as E8 03, and 65535 is FF FF.
    // `bytes` must end in an end record without a comment, and the length must fit in two bytes.
    // The parameter is a copy, so the archives passed in can be used again.
    bytes[bytes.size() - 2] = static_cast<char>(length & 0xFF);
    bytes[bytes.size() - 1] = static_cast<char>(length >> 8);
    return bytes + std::string(length, fill);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t entries;
  };
  // The end record starts 22 bytes plus the comment's length before the end of the file: 65535
  // bytes for a comment of 65513, 65536 for one of 65514. The two cases stand on either side of
  // that border, and 65535 gives the largest distance, 65557.
  const Case cases[] = {
      {"no entries", empty, 0},
      {"no entries, a comment", commented(empty, 1000, 'c'), 0},
      {"no entries, the longest comment", commented(empty, 65535, 'c'), 0},
      {"no comment", one, 1},
      {"a comment of 1000 bytes", commented(one, 1000, 'c'), 1},
      {"a comment of 65513 bytes", commented(one, 65513, 'c'), 1},
      {"a comment of 65514 bytes", commented(one, 65514, 'c'), 1},
      {"the longest comment", commented(one, 65535, 'c'), 1},
      {"the longest comment, of zeros", commented(one, 65535, '\0'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(archive_, c.bytes);
    CUnzipper unzipper(archive_.wstring());
    ASSERT_TRUE(unzipper.IsOpen()) << testing::FailureText(unzipper.lastFailure());
    EXPECT_EQ(unzipper.EntryCount(), c.entries);
    EXPECT_TRUE(unzipper.CheckEntries()) << testing::FailureText(unzipper.lastFailure());
    // For an archive without entries the sum is a present 0, not an empty optional, which would
    // mean that there is no sum to give.
    EXPECT_EQ(unzipper.AnnouncedSize(), std::optional<std::uint64_t>(c.entries * 5000));
    EXPECT_TRUE(unzipper.ExtractAll(out_.wstring()))
        << testing::FailureText(unzipper.lastFailure());
    // For an archive without entries nothing is said about the target: it may or may not have been
    // made.
    if (c.entries > 0) {
      EXPECT_EQ(ListTree(out_), std::vector<std::string>{"a.txt"});
    }
    EXPECT_TRUE(unzipper.Close());
    EXPECT_FALSE(unzipper.IsOpen());
    // Cleared at the end of the round for the next one; remove_all accepts a folder that was not
    // made.
    std::filesystem::remove_all(out_);
  }
  // A byte more behind the longest comment: the end record is too far from
  // the end of the file to be one.
  testing::WriteFile(archive_, commented(one, 65535, 'c') + "x");
  // The end record now starts 65535 + 22 + 1 = 65558 bytes before the end, one more than the
  // format can reach, and its comment length no longer leads to the end of the file.
  CUnzipper unzipper(archive_.wstring());
  EXPECT_FALSE(unzipper.IsOpen());
  EXPECT_EQ(unzipper.lastFailure().kind, ZipFailure::Kind::kDamaged);
}

// Makes the ZIP64 threshold reachable in a test.
class Zip64Zipper : public CZipper {
 public:
  // The base is built without a path, so that the threshold is set before Open and holds from the
  // first entry on. The base's constructor with a path would open the archive too early for that.
  Zip64Zipper(std::wstring_view archive, std::uint64_t threshold) {
    SetZip64Threshold(threshold);
    Open(archive);
  }
};

// Reads two bytes, the low one first, as ZIP stores its numbers: 2D 00 gives 45. The casts to
// unsigned char keep a byte of 0x80 or more from being extended with its sign. `at + 1` must lie
// inside `bytes`.
std::uint16_t Read16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

TEST_F(ZipHostileTest, Zip64RecordsOnlyWhereNeededAndReadBack) {
  testing::WriteFile(work_.path() / "a.txt", std::string(10000, 'a'));
  {
    // A plain entry first, for comparison: below the usual threshold none of the ZIP64 parts may
    // appear.
    CZipper plain(archive_.wstring());
    ASSERT_TRUE(plain.AddFile(L"a.txt"));
  }
  std::string bytes = testing::ReadFile(archive_);
  // Offsets into the local header at the start of the file: 4 holds the version needed (20 for
  // 2.0, 45 for 4.5), 28 the length of the extra field, and 30 is where the name begins.
  EXPECT_EQ(Read16(bytes, 4), 20u) << "version needed of a plain entry";
  EXPECT_EQ(Read16(bytes, 28), 0u) << "no extra field";
  EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos) << "no ZIP64 end record";

  {
    // A threshold of 1000 makes the file of 10000 bytes count as large, so the ZIP64 path runs
    // without gigabytes of data.
    Zip64Zipper zip64(archive_.wstring(), 1000);
    ASSERT_TRUE(zip64.AddFile(L"a.txt"));
  }
  bytes = testing::ReadFile(archive_);
  EXPECT_EQ(Read16(bytes, 4), 45u) << "version needed for ZIP64";
  // Stops the test when the extra field is too short for an identifier and a size, since the next
  // line reads the identifier. It lies behind the header and the name "a.txt", at 30 + 5.
  ASSERT_GE(Read16(bytes, 28), 4u);
  EXPECT_EQ(Read16(bytes, 30 + 5), 0x0001u) << "ZIP64 extra field in the local header";
  const auto entries = testing::ListArchive(archive_);
  // One entry, not two: the second zipper began the archive anew and did not add to the first
  // one's.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].uncompressedSize, 10000u);
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out_.wstring()));
  EXPECT_EQ(testing::ReadFile(out_ / "a.txt"), std::string(10000, 'a'));
#ifndef _WIN32
  // A second opinion from a reader that shares no code with this program, where it is installed.
  if (testing::HaveProgram("unzip")) {
    const auto result = testing::RunCommand("unzip -t " + testing::ShellQuote(archive_.string()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
  }
#endif
}

TEST_F(ZipHostileTest, Zip64SizesAreReadFromTheExtraField) {
  // The directory claims 5 GiB for ten stored bytes: the size is read in
  // full, and the entry fails because its data fall short.
  RawEntry claimed = FileEntry("big.db", "0123456789");
  // 5368709120 does not fit in the 32-bit field, so the size has to travel in the ZIP64 extra
  // field. The compressed size keeps its true value, 10.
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

// The low `bytes` bytes of `value`, lowest first: Little(45, 2) gives 2D 00. Higher bytes are
// dropped without notice, so a value must fit unless the cut is wanted. `bytes` is at most 8, the
// width of the value.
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
  // An MS-DOS date: years since 1980 from bit 9, the month from bit 5, the day below. For 15 June
  // 2020 that is 20480 + 192 + 15 = 20687.
  const std::uint16_t date = ((2020 - 1980) << 9) | (6 << 5) | 15;
  // The 24 bytes that the local header and the directory record share, from the version needed to
  // the length of the name. The length of the extra field comes next in both but differs, so each
  // caller adds its own. The data are stored, hence the same size twice.
  const auto common = [&](std::uint16_t needed) {
    return Little(needed, 2) + Little(0, 2) + Little(0, 2) + Little(0, 2) + Little(date, 2) +
           Little(crc, 4) + Little(data.size(), 4) + Little(data.size(), 4) +
           Little(name.size(), 2);
  };
  const std::string local = "PK\x03\x04" + common(20) + Little(0, 2) + name + data;
  // The ZIP64 field: its identifier, 8 bytes of content, and the offset 0. It carries just the
  // offset because a value belongs here when its 32-bit place is all ones, and the two sizes are
  // given in full there.
  const std::string extra = Little(0x0001, 2) + Little(8, 2) + Little(0, 8);
  // The 0xFFFFFFFF near the end is the place of the header offset and sends the reader to the
  // extra field. A reader that took it literally would look just below 4 GiB and find nothing.
  const std::string central = "PK\x01\x02" + Little(45, 2) + common(45) + Little(extra.size(), 2) +
                              Little(0, 2) + Little(0, 2) + Little(0, 2) + Little(0x20, 4) +
                              Little(0xFFFFFFFFu, 4) + name + extra;
  // The directory begins right behind the one local entry, so its offset is local.size().
  const std::string end = "PK\x05\x06" + Little(0, 2) + Little(0, 2) + Little(1, 2) + Little(1, 2) +
                          Little(central.size(), 4) + Little(local.size(), 4) + Little(0, 2);
  testing::WriteFile(archive_, local + central + end);

  const auto entries = testing::ListArchive(archive_);
  ASSERT_EQ(entries.size(), 1u);
  // A present 0 says that the field was found and read; an empty optional would mean that there
  // was none.
  EXPECT_EQ(entries[0].zip64HeaderOffset, std::optional<std::uint64_t>(0));
  // Debian 12's minizip does not; a later one would, and then needs no help.
  std::printf("minizip reads ZIP64 records itself: %s\n",
              zip_internal::MinizipReadsZip64() ? "yes" : "no");
  // The answer printed above is for information. Extraction has to work with either kind of
  // minizip.
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out_.wstring()));
  EXPECT_EQ(testing::ReadFile(out_ / "config/VelastoreServer.xml"), data);
}

TEST_F(ZipHostileTest, FailedExtractionsRecordWhy) {
  RawEntry badCrc = FileEntry("bad.txt", "the whole content");
  badCrc.crc = 0x12345678u;
  RawEntry tooLong = FileEntry("long.txt", "the whole content");
  tooLong.declaredSize = 5;
  RawEntry folderWithData = FolderEntry("a\\");
  folderWithData.data = "data";
  // The path a record should name for an entry, as it lies below the target.
  const auto out = [&](const char* name) { return (out_ / name).wstring(); };
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
    ZipFailure expected;
  };
  // A refused name has no path, since none was formed, and one of 260 characters is recorded cut
  // to 259. Damaged data carry the system error 0 and the path of the file. In the conflicts
  // between files and folders the path is that of the part in the way, "a", not of the whole
  // entry; their names all differ, so the check for duplicates does not catch them first.
  const Case cases[] = {
      {"refused name",
       {FileEntry("good.txt", "g"), FileEntry("..\\evil.txt", "e")},
       {ZipFailure::Kind::kRefusedName, 0, L"..\\evil.txt", L""}},
      {"name of 260 bytes",
       {FileEntry(std::string(260, 'n'), "n")},
       {ZipFailure::Kind::kRefusedName, 0, std::wstring(259, L'n'), L""}},
      {"CRC mismatch",
       {FileEntry("good.txt", "g"), badCrc},
       {ZipFailure::Kind::kDamaged, 0, L"bad.txt", out("bad.txt")}},
      {"data longer than announced",
       {tooLong},
       {ZipFailure::Kind::kDamaged, 0, L"long.txt", out("long.txt")}},
      {"folder carrying data", {folderWithData}, {ZipFailure::Kind::kDamaged, 0, L"a\\", out("a")}},
      {"file, then a file below it",
       {FileEntry("a", "1"), FileEntry("a\\b\\c.txt", "2")},
       {ZipFailure::Kind::kWriteFailed, ENOTDIR, L"a\\b\\c.txt", out("a")}},
      {"file, then a folder below it",
       {FileEntry("a", "1"), FolderEntry("a\\b\\")},
       {ZipFailure::Kind::kWriteFailed, ENOTDIR, L"a\\b\\", out("a")}},
      {"folder made for a file, then a file of its name",
       {FileEntry("a\\b.txt", "2"), FileEntry("a", "1")},
       {ZipFailure::Kind::kWriteFailed, EISDIR, L"a", out("a")}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(out_);
    testing::WriteRawArchive(archive_, c.entries);
    CUnzipper unzipper(archive_.wstring());
    ASSERT_TRUE(unzipper.IsOpen()) << c.name;
    EXPECT_FALSE(unzipper.ExtractAll(out_.wstring())) << c.name;
    EXPECT_EQ(testing::FailureText(unzipper.lastFailure()), testing::FailureText(c.expected))
        << c.name;
  }
}

TEST_F(ZipHostileTest, FailureRecordOfOpenAndOfTheTarget) {
  testing::WriteRawArchive(archive_, {FileEntry("a.txt", "a")});
  const auto missing = work_.path() / "missing.zip";
  struct Case {
    const char* name;
    std::wstring archive;
    ZipFailure expected;
  };
  // A folder ends in EISDIR on both systems: on Windows OpenArchiveFile checks for it, on POSIX
  // the open succeeds and the first read fails with that error.
  const Case cases[] = {
      {"missing",
       missing.wstring(),
       {ZipFailure::Kind::kUnreadable, ENOENT, L"", missing.wstring()}},
      {"a folder",
       work_.path().wstring(),
       {ZipFailure::Kind::kUnreadable, EISDIR, L"", work_.path().wstring()}},
      {"empty path", L"", {ZipFailure::Kind::kUnreadable, ENOENT, L"", L""}},
  };
  for (const Case& c : cases) {
    // The object starts with a sound archive open, so the lines below can show that a failed Open
    // does not leave it on the old one.
    CUnzipper unzipper(archive_.wstring());
    ASSERT_TRUE(unzipper.IsOpen());
    EXPECT_FALSE(unzipper.Open(c.archive)) << c.name;
    EXPECT_EQ(testing::FailureText(unzipper.lastFailure()), testing::FailureText(c.expected))
        << c.name;
    // The old archive is gone after the failed Open, and the record is replaced: it now says
    // kNotOpen, no longer why the opening failed.
    EXPECT_FALSE(unzipper.ExtractAll(out_.wstring())) << c.name;
    EXPECT_EQ(unzipper.lastFailure().kind, ZipFailure::Kind::kNotOpen) << c.name;
  }

  // A file where the target folder should be; then a success clears the record.
  testing::WriteFile(work_.path() / "file", "f");
  // "file" is a regular file, so no folder can be made below it. The failure names no entry,
  // because none was reached, and gives the target as it was passed in.
  const std::wstring blocked = (work_.path() / "file" / "out").wstring();
  CUnzipper unzipper(archive_.wstring());
  EXPECT_FALSE(unzipper.ExtractAll(blocked));
  EXPECT_EQ(testing::FailureText(unzipper.lastFailure()),
            testing::FailureText({ZipFailure::Kind::kWriteFailed, ENOTDIR, L"", blocked}));
  // The same object goes on working after the failure, and the success leaves a record equal to a
  // fresh one.
  EXPECT_TRUE(unzipper.ExtractAll(out_.wstring()));
  EXPECT_EQ(testing::FailureText(unzipper.lastFailure()), testing::FailureText({}));
}

// A full disk, as a file size limit in a child process: the entry that does
// not fit fails as "no space" and leaves no temporary file behind.
TEST_F(ZipHostileTest, FullDiskIsToldFromDamage) {
#ifdef _WIN32
  GTEST_SKIP() << "a file size limit is POSIX's (setrlimit)";
#else
  // 256 KiB of noise, four times the limit set below, and nothing that compression could bring
  // under it.
  std::string data(256 * 1024, '\0');
  std::uint32_t state = 7;
  for (char& c : data) {
    // The unsigned arithmetic wraps at 32 bits, as a generator of this kind needs. The top byte is
    // taken because the low bits of such a sequence repeat after a short time.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  testing::WriteRawArchive(archive_, {FileEntry("good.txt", "g"), FileEntry("big.db", data)});
  // The archive is written before this call, as it is larger than the limit itself. The extraction
  // runs in the child, where a failed expectation would not reach this process, so the outcome
  // comes back as text.
  const std::string result = testing::RunWithFileSizeLimit(64 * 1024, [&] {
    CUnzipper unzipper(archive_.wstring());
    const bool extracted = unzipper.ExtractAll(out_.wstring());
    std::string text = extracted ? "extracted" : testing::FailureText(unzipper.lastFailure());
    // The listing is added to the text so that a temporary file left by the failed entry would
    // spoil the comparison.
    for (const std::string& name : ListTree(out_)) {
      text += "; " + name;
    }
    return text;
  });
  // The limit shows as EFBIG, which must be filed under kNoSpace and not as damage. good.txt has
  // one byte and fits, so it was extracted before.
  EXPECT_EQ(result, testing::FailureText({ZipFailure::Kind::kNoSpace, EFBIG, L"big.db",
                                          (out_ / "big.db").wstring()}) +
                        "; good.txt");
#endif
}

// Archives made byte by byte, for entries that share or overlap their data.
struct HandEntry {
  std::string name;
  // The headers take the compressed size from the length of this string, so a test that shortens
  // or lengthens it changes the size announced with it.
  std::string data;  // as stored
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  // Set when the entry is built and not worked out again: a test that changes `data` later keeps
  // the old value on purpose.
  std::uint32_t crc = 0;
  std::uint64_t size = 0;                 // uncompressed
  std::string extra;                      // of the directory record
  // An empty string is not the same as no value: it gives a local header without an extra field,
  // while no value repeats the directory's.
  std::optional<std::string> localExtra;  // of the local header; none: `extra`
};

std::uint32_t Crc(const std::string& data) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The checksum and the size are taken before `data` is moved from, as it may be empty afterwards.
HandEntry StoredEntry(std::string name, std::string data) {
  const std::uint32_t crc = Crc(data);
  const std::uint64_t size = data.size();
  return HandEntry{std::move(name), std::move(data), 0, 0, crc, size, {}, std::nullopt};
}

// The negative window size asks zlib for a bare deflate stream without its own header and
// checksum, which is the form ZIP holds.
HandEntry DeflatedEntry(std::string name, const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(
      ::deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound gives room for the worst case, so a single call with Z_FINISH reaches the end of
  // the stream. The string is cut to the true length afterwards.
  std::string deflated(::deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
  stream.avail_out = static_cast<uInt>(deflated.size());
  EXPECT_EQ(::deflate(&stream, Z_FINISH), Z_STREAM_END);
  deflated.resize(stream.total_out);
  ::deflateEnd(&stream);
  return HandEntry{std::move(name), deflated,    Z_DEFLATED, 0,
                   Crc(data),       data.size(), {},         std::nullopt};
}

// The 24 bytes from the flags to the length of the extra field, in the order both kinds of header
// use. `extra` is passed apart from the entry because the local header and the directory record
// may carry different ones.
std::string EntryFields(const HandEntry& entry, const std::string& extra) {
  return Little(entry.flags, 2) + Little(entry.method, 2) + Little(0, 2) +
         Little(((2020 - 1980) << 9) | (6 << 5) | 15, 2) + Little(entry.crc, 4) +
         Little(entry.data.size(), 4) + Little(entry.size, 4) + Little(entry.name.size(), 2) +
         Little(extra.size(), 2);
}

// The local header and the data of `entry`.
std::string LocalEntry(const HandEntry& entry) {
  // value_or returns a copy; binding it to the reference keeps it alive to the end of the
  // function.
  const std::string& extra = entry.localExtra.value_or(entry.extra);
  // 30 bytes of header, then name, extra field and data: "inner.txt" holding "payload" takes 30 +
  // 9 + 7 = 46 bytes. The tests rely on these lengths for their offsets.
  return "PK\x03\x04" + Little(20, 2) + EntryFields(entry, extra) + entry.name + extra + entry.data;
}

// The directory record of `entry` (under `name`, when given) with its local
// header at `offset`.
std::string DirectoryRecord(const HandEntry& entry, std::uint64_t offset,
                            std::optional<std::string> name = std::nullopt) {
  // The name is replaced in a copy of the entry, so that the length written by EntryFields fits
  // the new name and not the old one.
  HandEntry named = entry;
  if (name) {
    named.name = *name;
  }
  // Takes `extra` and leaves `localExtra` aside, which is how a test makes the two headers
  // disagree. `offset` is written as given and may point anywhere in the file.
  return "PK\x01\x02" + Little(20, 2) + Little(20, 2) + EntryFields(named, named.extra) +
         Little(0, 2) + Little(0, 2) + Little(0, 2) + Little(0x20, 4) + Little(offset, 4) +
         named.name + named.extra;
}

// `body` (the local entries), then the directory of `records` and its end.
std::string HandArchive(const std::string& body, const std::vector<std::string>& records) {
  // The records come from the caller and need not match the entries in `body`: a test can list one
  // local entry three times, or in another order. The offsets in them count from the start of
  // `body`, which is the start of the file.
  std::string directory;
  for (const std::string& record : records) {
    directory += record;
  }
  return body + directory + "PK\x05\x06" + Little(0, 2) + Little(0, 2) + Little(records.size(), 2) +
         Little(records.size(), 2) + Little(directory.size(), 4) + Little(body.size(), 4) +
         Little(0, 2);
}

// Many directory records on the same compressed data would unpack a small
// archive into any size; so would an entry whose data hold another entry.
TEST_F(ZipHostileTest, OverlappingEntriesAreRefusedBeforeAnythingIsExtracted) {
  // 1 MiB of zeros shrinks to a small fraction of its size, so three records on the same data
  // announce 3 MiB from a tiny file.
  const HandEntry zeros = DeflatedEntry("a.txt", std::string(1 << 20, '\0'));
  const HandEntry inner = StoredEntry("inner.txt", "payload");
  // The data of the outer entry are a complete local entry, header included, so a directory record
  // can point into the middle of them.
  const HandEntry outer = StoredEntry("outer.txt", LocalEntry(inner));
  // The inner entry ends where the outer one ends, so the difference in length is where it starts:
  // 85 - 46 = 39, just behind the outer header of 30 bytes and its name of 9.
  const std::uint64_t innerOffset = LocalEntry(outer).size() - LocalEntry(inner).size();
  HandEntry pastTheEnd = StoredEntry("cut.txt", "short");
  // The size stays 5, that of "short", while the compressed size becomes 5000. The cut to 100
  // bytes leaves 100 - 37 = 63 bytes of data behind the header and the name.
  pastTheEnd.data = std::string(5000, 'c');  // claimed, and cut off below
  const std::string cut = LocalEntry(pastTheEnd).substr(0, 100);
  struct Case {
    const char* name;
    std::string archive;
    std::wstring refused;  // the entry named by the failure
    std::uint64_t announced;
  };
  // Of two entries that overlap, the one later in the directory is refused, not the one later in
  // the file: the same pair listed the other way round names the other entry.
  const Case cases[] = {
      {"three records on the same data",
       HandArchive(LocalEntry(zeros),
                   {DirectoryRecord(zeros, 0), DirectoryRecord(zeros, 0, "b.txt"),
                    DirectoryRecord(zeros, 0, "c.txt")}),
       L"b.txt", 3u << 20},
      {"an entry inside the data of another",
       HandArchive(LocalEntry(outer),
                   {DirectoryRecord(outer, 0), DirectoryRecord(inner, innerOffset)}),
       L"inner.txt", outer.size + inner.size},
      {"the same, listed the other way round",
       HandArchive(LocalEntry(outer),
                   {DirectoryRecord(inner, innerOffset), DirectoryRecord(outer, 0)}),
       L"outer.txt", outer.size + inner.size},
      {"data past the end of the file", HandArchive(cut, {DirectoryRecord(pastTheEnd, 0)}),
       L"cut.txt", 5},
  };
  for (const Case& c : cases) {
    testing::WriteFile(archive_, c.archive);
    CUnzipper unzipper(archive_.wstring());
    ASSERT_TRUE(unzipper.IsOpen()) << c.name;
    // The sum is taken from the directory as it stands, without looking for overlaps, so it is
    // available even for an archive that is then refused.
    EXPECT_EQ(unzipper.AnnouncedSize(), std::optional<std::uint64_t>(c.announced)) << c.name;
    const ZipFailure expected{ZipFailure::Kind::kDamaged, 0, c.refused, archive_.wstring()};
    EXPECT_FALSE(unzipper.CheckEntries()) << c.name;
    EXPECT_EQ(testing::FailureText(unzipper.lastFailure()), testing::FailureText(expected))
        << c.name;
    EXPECT_FALSE(unzipper.ExtractAll(out_.wstring())) << c.name;
    EXPECT_EQ(testing::FailureText(unzipper.lastFailure()), testing::FailureText(expected))
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(out_)) << c.name;
  }

  // Entries side by side, the end of one where the next begins, are fine.
  const std::string first = LocalEntry(zeros);
  // The counterpart: the second header begins at the very byte where the first entry's data end.
  // The end of an entry must count as outside it, or sound archives would be refused.
  const std::string side = HandArchive(
      first + LocalEntry(inner), {DirectoryRecord(zeros, 0), DirectoryRecord(inner, first.size())});
  testing::WriteFile(archive_, side);
  CUnzipper unzipper(archive_.wstring());
  EXPECT_TRUE(unzipper.CheckEntries());
  ASSERT_TRUE(unzipper.ExtractAll(out_.wstring()));
  EXPECT_EQ(ListTree(out_), (std::vector<std::string>{"a.txt", "inner.txt"}));
  EXPECT_EQ(std::filesystem::file_size(out_ / "a.txt"), 1u << 20);
}

TEST_F(ZipHostileTest, UnsupportedEntriesAreRefusedBeforeAnythingIsExtracted) {
  const HandEntry good = StoredEntry("good.txt", "g");
  HandEntry encrypted = StoredEntry("secret.txt", "not really encrypted");
  // Bit 0 of the flags marks an entry as encrypted. The content is plain in both entries; the
  // headers alone decide.
  encrypted.flags = 0x0001;
  HandEntry lzma = StoredEntry("packed.txt", "not really LZMA");
  // 14 is the number for LZMA in the ZIP format, as the data say.
  lzma.method = 14;
  for (const HandEntry& entry : {encrypted, lzma}) {
    std::filesystem::remove_all(out_);
    const std::string first = LocalEntry(good);
    testing::WriteFile(
        archive_, HandArchive(first + LocalEntry(entry),
                              {DirectoryRecord(good, 0), DirectoryRecord(entry, first.size())}));
    CUnzipper unzipper(archive_.wstring());
    ASSERT_TRUE(unzipper.IsOpen()) << entry.name;
    EXPECT_FALSE(unzipper.ExtractAll(out_.wstring())) << entry.name;
    EXPECT_EQ(testing::FailureText(unzipper.lastFailure()),
              testing::FailureText({ZipFailure::Kind::kUnsupported, 0,
                                    Utf8ToWideLenient(entry.name), archive_.wstring()}));
    // good.txt comes first and could have been extracted. That the target is missing shows that
    // the whole directory is looked at before the first entry is written.
    EXPECT_FALSE(std::filesystem::exists(out_)) << entry.name;
    // Entry by entry, the extraction refuses it as well.
    ASSERT_TRUE(unzipper.GoToFirstEntry() && unzipper.GoToNextEntry());
    // ExtractCurrent must refuse on its own account, because a caller that walks the entries may
    // not have asked for the check.
    EXPECT_FALSE(unzipper.ExtractCurrent(out_.wstring()));
    EXPECT_EQ(unzipper.lastFailure().kind, ZipFailure::Kind::kUnsupported);
  }
}

constexpr char kPassphrase[] = "hostile";

// An entry encrypted with AES as WinZip does it, made by hand: `plain` as
// the inner method of `field` has it (deflated when it says 8), under a
// fixed salt; CRC 0 for AE-2, else the CRC of `plain`.
HandEntry AesEntry(std::string name, const std::string& plain, const ZipAesField& field) {
  // The inner method decides how the plain text is packed, and this comes before the encryption:
  // encrypted data would not shrink.
  HandEntry entry = field.method == Z_DEFLATED ? DeflatedEntry(std::move(name), plain)
                                               : StoredEntry(std::move(name), plain);
  // A fixed salt gives the same bytes on each run. Its length depends on the strength.
  const std::string salt(zip_internal::AesSaltSize(field.strength), 's');
  zip_internal::AesEntryCipher cipher;
  EXPECT_TRUE(cipher.Begin({reinterpret_cast<const unsigned char*>(kPassphrase), 7},
                           {reinterpret_cast<const unsigned char*>(salt.data()), salt.size()},
                           field.strength));
  const zip_internal::AesEntryCipher::Verifier verifier = cipher.verifier();
  std::string data = entry.data;
  // Encrypts in place. The code must be asked for afterwards, since it covers the encrypted bytes.
  EXPECT_TRUE(cipher.Encrypt(reinterpret_cast<unsigned char*>(data.data()), data.size()));
  zip_internal::AesEntryCipher::Code code{};
  EXPECT_TRUE(cipher.FinishCode(code));
  // The order in the archive is salt, verifier, encrypted data, code. Together they are the
  // entry's data, so the compressed size covers all four, while `size` stays that of the plain
  // text.
  entry.data = salt + std::string(verifier.begin(), verifier.end()) + data +
               std::string(code.begin(), code.end());
  // The header gives the method for AES; the real one is found just in the extra field, so an
  // entry whose field is lost cannot be read.
  entry.method = zip_internal::kAesMethod;
  entry.flags |= 0x0001;
  entry.crc = field.version == zip_internal::kAe1 ? Crc(plain) : 0;
  entry.extra = zip_internal::AesFieldBytes(field);
  return entry;
}

// Encrypted entries from elsewhere: AE-1 and the smaller strengths read, a
// field 0x9901 that is missing, malformed or unknown is refused before
// anything is extracted, and AE-1's CRC is checked.
TEST_F(ZipHostileTest, EncryptedEntriesFromElsewhere) {
  const std::string plain = "the content of an encrypted entry, " + std::string(3000, 'x');
  const ZipAesField ae1Stored128{1, 1, 0};
  // Builds a sound encrypted entry first and spoils it afterwards, so that the one change is the
  // reason for the result.
  const auto modified = [&](const ZipAesField& field, auto change) {
    HandEntry entry = AesEntry("secret.txt", plain, field);
    change(entry);
    return entry;
  };
  // Replaces the field and nothing else. localExtra stays unset, so both headers carry the new
  // field and agree with each other.
  const auto withField = [&](std::string extra) {
    return modified(ae1Stored128, [extra](HandEntry& entry) { entry.extra = extra; });
  };
  std::string shortField = zip_internal::AesFieldBytes(ae1Stored128);
  // The low byte of the field's length goes from 7 to 6 and the last byte is dropped, so the extra
  // data are well formed and the field is simply too short.
  shortField[2] = 6;
  shortField.pop_back();
  std::string otherVendor = zip_internal::AesFieldBytes(ae1Stored128);
  // Bytes 0 to 3 are the identifier and the length, 4 and 5 the version, 6 and 7 the vendor "AE",
  // which becomes "AX" here.
  otherVendor[7] = 'X';
  using Kind = ZipFailure::Kind;
  struct Case {
    const char* name;
    HandEntry entry;
    Kind check;    // of CheckEntries; kNone: it passes
    Kind extract;  // of ExtractAll; kNone: it extracts
  };
  // The check reads headers, the extraction reads the data too: a wrong CRC under AE-1 passes the
  // first and fails the second. The last case leaves 19 bytes, one fewer than the 8 of salt, 2 of
  // verifier and 10 of code that an AES-128 entry needs even when it is empty.
  const Case cases[] = {
      {"AE-1, AES-128, stored", AesEntry("secret.txt", plain, ae1Stored128), Kind::kNone,
       Kind::kNone},
      {"AE-1, AES-192, deflated", AesEntry("secret.txt", plain, {1, 2, 8}), Kind::kNone,
       Kind::kNone},
      {"AE-2, AES-256, stored", AesEntry("secret.txt", plain, {2, 3, 0}), Kind::kNone, Kind::kNone},
      {"AE-1 with a wrong CRC", modified(ae1Stored128, [](HandEntry& e) { e.crc ^= 1; }),
       Kind::kNone, Kind::kDamaged},
      {"AE-2 with a CRC, which it ignores",
       modified({2, 3, 8}, [](HandEntry& e) { e.crc = 0x12345678; }), Kind::kNone, Kind::kNone},
      {"no field 0x9901", withField(""), Kind::kDamaged, Kind::kDamaged},
      {"field of 6 bytes", withField(shortField), Kind::kDamaged, Kind::kDamaged},
      {"another vendor", withField(otherVendor), Kind::kDamaged, Kind::kDamaged},
      {"not flagged as encrypted", modified(ae1Stored128, [](HandEntry& e) { e.flags = 0; }),
       Kind::kDamaged, Kind::kDamaged},
      {"strong encryption flagged", modified(ae1Stored128, [](HandEntry& e) { e.flags |= 0x0040; }),
       Kind::kUnsupported, Kind::kUnsupported},
      {"strength 4", withField(zip_internal::AesFieldBytes({1, 4, 0})), Kind::kUnsupported,
       Kind::kUnsupported},
      {"vendor version 3", withField(zip_internal::AesFieldBytes({3, 1, 0})), Kind::kUnsupported,
       Kind::kUnsupported},
      {"inner method LZMA", withField(zip_internal::AesFieldBytes({1, 1, 14})), Kind::kUnsupported,
       Kind::kUnsupported},
      {"local field differs",
       modified(ae1Stored128,
                [](HandEntry& e) {
                  // Strength 3 here against 1 in the directory record.
                  e.localExtra = zip_internal::AesFieldBytes({1, 3, 0});
                }),
       Kind::kDamaged, Kind::kDamaged},
      {"no local field", modified(ae1Stored128, [](HandEntry& e) { e.localExtra = ""; }),
       Kind::kDamaged, Kind::kDamaged},
      {"data shorter than salt, verifier and code",
       modified(ae1Stored128, [](HandEntry& e) { e.data.resize(19); }), Kind::kDamaged,
       Kind::kDamaged},
  };
  const HandEntry good = StoredEntry("good.txt", "g");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out_);
    const std::string first = LocalEntry(good);
    testing::WriteFile(
        archive_, HandArchive(first + LocalEntry(c.entry),
                              {DirectoryRecord(good, 0), DirectoryRecord(c.entry, first.size())}));
    CUnzipper unzipper(archive_.wstring());
    unzipper.SetPassphrase(kPassphrase);
    ASSERT_TRUE(unzipper.IsOpen());
    EXPECT_EQ(unzipper.CheckEntries(), c.check == Kind::kNone);
    // After a check that passes the record must be back at kNone, so it has to be looked at before
    // ExtractAll writes its own.
    EXPECT_EQ(unzipper.lastFailure().kind, c.check) << testing::FailureText(unzipper.lastFailure());
    EXPECT_EQ(unzipper.ExtractAll(out_.wstring()), c.extract == Kind::kNone);
    EXPECT_EQ(unzipper.lastFailure().kind, c.extract)
        << testing::FailureText(unzipper.lastFailure());
    if (c.extract == Kind::kNone) {
      EXPECT_EQ(testing::ReadFile(out_ / "secret.txt"), plain);
    } else {
      // Just secret.txt is asked about: where the check passes and the extraction fails, good.txt
      // in front of it may have been written already.
      EXPECT_FALSE(std::filesystem::exists(out_ / "secret.txt"));
      EXPECT_EQ(unzipper.lastFailure().entry, L"secret.txt");
    }
  }
}

// Deflated data from elsewhere whose stream does not end where and as the
// directory says: each is refused as damaged, naming the entry, with no file
// left behind, after the sound entry before it was extracted.
TEST_F(ZipHostileTest, DeflatedDataThatDoNotMatchTheirEntryAreRefused) {
  // Long enough for several reads and deflate blocks; every third 4 KiB random.
  std::string content(400000, '\0');
  std::uint32_t state = 2463534242u;
  for (std::size_t i = 0; i < content.size(); ++i) {
    state = state * 1103515245u + 12345u;
    // Blocks 0 and 1 of 4096 bytes are text, block 2 is noise, and so on. The literal has 14
    // characters, so `i % 14` runs through it without reaching its closing zero.
    content[i] = (i / 4096) % 3 == 2 ? static_cast<char>(state >> 24) : "<db row=\"7\"/>\n"[i % 14];
  }
  const HandEntry good = StoredEntry("good.txt", "g");
  const HandEntry sound = DeflatedEntry("data.db", content);
  // Each case starts from a copy of the sound entry, which is needed unchanged for the last part
  // of the test.
  const auto changed = [&](const auto& change) {
    HandEntry entry = sound;
    change(entry);
    return entry;
  };
  struct Case {
    const char* name;
    HandEntry entry;
  };
  // A change to the data changes the compressed size in both headers with it, so the archive as a
  // whole stays consistent and the fault lies inside the entry. The 300000 bytes behind the end
  // are too many to arrive with the last piece of the stream. In a byte FF the first bits announce
  // a block type that deflate does not define.
  const Case cases[] = {
      {"stream cut short", changed([](HandEntry& e) { e.data.resize(e.data.size() / 2); })},
      {"last byte missing", changed([](HandEntry& e) { e.data.pop_back(); })},
      {"a byte after the end", changed([](HandEntry& e) { e.data += "x"; })},
      {"data after the end in later reads",
       changed([](HandEntry& e) { e.data += std::string(300000, 'g'); })},
      {"bad CRC", changed([](HandEntry& e) { e.crc ^= 1; })},
      {"announced one byte short", changed([](HandEntry& e) { --e.size; })},
      {"announced one byte long", changed([](HandEntry& e) { ++e.size; })},
      {"no deflate stream", changed([](HandEntry& e) { e.data = std::string(1000, '\xFF'); })},
      {"no data at all", changed([](HandEntry& e) { e.data.clear(); })},
  };
  const std::string first = LocalEntry(good);
  for (const Case& c : cases) {
    std::filesystem::remove_all(out_);
    testing::WriteFile(
        archive_, HandArchive(first + LocalEntry(c.entry),
                              {DirectoryRecord(good, 0), DirectoryRecord(c.entry, first.size())}));
    CUnzipper unzipper(archive_.wstring());
    ASSERT_TRUE(unzipper.IsOpen()) << c.name;
    EXPECT_FALSE(unzipper.ExtractAll(out_.wstring())) << c.name;
    EXPECT_EQ(testing::FailureText(unzipper.lastFailure()),
              testing::FailureText(
                  {ZipFailure::Kind::kDamaged, 0, L"data.db", (out_ / "data.db").wstring()}))
        << c.name;
    EXPECT_EQ(ListTree(out_), std::vector<std::string>{"good.txt"}) << c.name;
  }
  // The fixture itself is sound.
  std::filesystem::remove_all(out_);
  // Without this, a mistake in building the entry would make each case above fail as expected for
  // the wrong reason.
  testing::WriteFile(archive_,
                     HandArchive(first + LocalEntry(sound),
                                 {DirectoryRecord(good, 0), DirectoryRecord(sound, first.size())}));
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out_.wstring()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 400000 bytes twice.
  EXPECT_TRUE(testing::ReadFile(out_ / "data.db") == content);
}

TEST_F(ZipHostileTest, AnnouncedSizeSumsTheDirectory) {
  RawEntry huge = FileEntry("huge.db", "x");
  huge.declaredSize = 1ull << 63;
  RawEntry other = huge;
  other.name = "other.db";
  testing::WriteRawArchive(archive_, {FileEntry("a.txt", std::string(3000, 'a')), huge});
  {
    CUnzipper unzipper(archive_.wstring());
    // Moves to the second entry, as one that is not the first: a walk that ended by going back to
    // the start would be noticed.
    ASSERT_TRUE(unzipper.GoToFirstEntry() && unzipper.GoToNextEntry());
    EXPECT_EQ(unzipper.AnnouncedSize(), std::optional<std::uint64_t>((1ull << 63) + 3000));
    // The walk keeps the current entry.
    ZipEntryInfo info;
    ASSERT_TRUE(unzipper.GetEntryInfo(info));
    EXPECT_EQ(info.name, L"huge.db");
    // The check does not judge the size announced, absurd as it is for one byte of data; that
    // comes out when the entry is read.
    EXPECT_TRUE(unzipper.CheckEntries());
    ASSERT_TRUE(unzipper.GetEntryInfo(info));
    EXPECT_EQ(info.name, L"huge.db");
  }
  // Twice 2^63 is 2^64, one more than 64 bits can hold. The sum must be given up and not wrap
  // round to 0.
  testing::WriteRawArchive(archive_, {huge, other});
  CUnzipper unzipper(archive_.wstring());
  EXPECT_EQ(unzipper.AnnouncedSize(), std::nullopt) << "the sum does not fit in 64 bits";
  unzipper.Close();
  EXPECT_EQ(unzipper.AnnouncedSize(), std::nullopt) << "nothing open";
  EXPECT_FALSE(unzipper.CheckEntries());
  EXPECT_EQ(unzipper.lastFailure().kind, ZipFailure::Kind::kNotOpen);
}

// The cases past 4 GiB make sparse files through POSIX calls; under Wine they
// would also take many minutes.
#ifndef _WIN32

// The tests past 4 GiB run only with PORTAVO_LARGE_TESTS=1: each moves 4 GiB
// of data through zlib (tens of seconds). Their inputs and archives are
// sparse files and the big entries are read back without being written out,
// so each needs a few MiB of disk at most.
bool LargeTestsWanted() {
  const char* value = std::getenv("PORTAVO_LARGE_TESTS");
  // Just the text "1" turns the tests on; "0", "yes" or an empty value do not. The null check has
  // to come first, as a string_view must not be made from a null pointer.
  return value != nullptr && std::string_view(value) == "1";
}

// Reads back entries far too big to extract in a test.
class VerifyingUnzipper : public CUnzipper {
 public:
  using CUnzipper::CUnzipper;
  using CUnzipper::VerifyCurrentEntry;
};

// The CRC-32 of `size` zero bytes followed by `tail`.
std::uint32_t ZerosCrc(std::uint64_t size, const std::string& tail) {
  constexpr std::uint64_t kBlock = 1u << 20;
  const std::string zeros(kBlock, '\0');
  const uLong blockCrc = ::crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), kBlock);
  uLong crc = ::crc32(0L, nullptr, 0);
  std::uint64_t done = 0;
  for (; done + kBlock <= size; done += kBlock) {
    // crc32_combine joins two checksums knowing the length of the second part, so the zeros are
    // read once, for one block, and 4 GiB cost 4096 such steps and not a pass over the data.
    crc = ::crc32_combine(crc, blockCrc, static_cast<z_off_t>(kBlock));
  }
  // Less than a block is left here, so `zeros` is long enough for it.
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(size - done));
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()));
  return static_cast<std::uint32_t>(crc);
}

// Writes and reads back an entry past 4 GiB: CZipper deflates a sparse file
// of zeros with a marker at its end (about 4 MiB of archive), and the entry
// is read back in full, its size and CRC checked, without extracting it.
TEST_F(ZipHostileTest, EntryPastFourGigabytes) {
  if (!LargeTestsWanted()) {
    GTEST_SKIP() << "set PORTAVO_LARGE_TESTS=1 to write and read a 4 GiB entry";
  }
  // A size cut to 32 bits would come out as 4096. Such a mistake would lose the marker, which is
  // in the last 6 bytes, and so change the checksum.
  const std::uint64_t size = (4ull << 30) + 4096;
  const std::string marker = "marker";
  {
    UniqueFd big(::open((work_.path() / "big.db").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(big.valid());
    // Gives the file its length without writing: the part not written reads as zeros and takes no
    // disk.
    ASSERT_EQ(::ftruncate(big.get(), static_cast<off_t>(size)), 0);
    ASSERT_EQ(
        ::pwrite(big.get(), marker.data(), marker.size(), static_cast<off_t>(size - marker.size())),
        static_cast<ssize_t>(marker.size()));
  }
  testing::WriteFile(work_.path() / "after.txt", "behind the big entry");
  {
    CZipper zipper(archive_.wstring());
    // With its mode and owner, which the ZIP64 fields leave as they are.
    ASSERT_TRUE(zipper.AddFileUnder(L"big.db", std::nullopt, ZipUnixAttributes{0600, 4242, 4243}));
    ASSERT_TRUE(zipper.AddFile(L"after.txt"));  // a second entry keeps the directory honest
    // Closed by hand so that its result can be checked; the end of the block would close it
    // without a word.
    ASSERT_TRUE(zipper.Close());
  }
  const auto entries = testing::ListArchive(archive_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].uncompressedSize, size);
  EXPECT_EQ(entries[0].versionNeeded, 45u);
  // Made by MS-DOS (the high byte), as every entry; minizip says 4.5 in
  // the low byte of an entry with ZIP64 fields.
  EXPECT_EQ(entries[0].versionMadeBy, 45u);
  // 0100000 is the type of a regular file, and 0600 the mode passed in above.
  EXPECT_EQ(entries[0].unixMode, 0100600u);
  EXPECT_EQ(entries[0].unixOwner, (ZipUnixOwner{4242, 4243}));
  EXPECT_EQ(entries[1].versionMadeBy, 0u);
  // The expected value is worked out from how the file was made, not by reading it, so a mistake
  // in reading would not hide itself.
  EXPECT_EQ(entries[0].crc32, ZerosCrc(size - marker.size(), marker));
  if (testing::HaveProgram("unzip")) {
    const auto result = testing::RunCommand("unzip -tq " + testing::ShellQuote(archive_.string()));
    EXPECT_EQ(result.exitCode, 0) << result.output;
  }
  VerifyingUnzipper unzipper(archive_.wstring());
  EXPECT_TRUE(unzipper.CheckEntries());
  // The 20 is the length of the text in after.txt.
  EXPECT_EQ(unzipper.AnnouncedSize(), std::optional<std::uint64_t>(size + 20));
  ASSERT_TRUE(unzipper.GoToFirstEntry());
  EXPECT_TRUE(unzipper.VerifyCurrentEntry()) << testing::FailureText(unzipper.lastFailure());
  // The entry behind the big one is reached and extracted for real, which needs its header offset
  // past the big one's data to be right.
  ASSERT_TRUE(unzipper.GoToNextEntry());
  ASSERT_TRUE(unzipper.ExtractCurrent(out_.wstring()));
  EXPECT_EQ(testing::ReadFile(out_ / "after.txt"), "behind the big entry");
}

// minizip's file functions over a file that leaves every block of zeros
// written to it as a hole, so that a stored entry of 4 GiB of zeros takes
// next to no disk.
struct SparseOutput {
  static voidpf Open(voidpf /*opaque*/, const void* name, int /*mode*/) {
    const int fd =
        ::open(static_cast<const char*>(name), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The stream handed to minizip is a small heap object holding the descriptor; Close deletes
    // it. A null pointer is how minizip learns that opening failed.
    return fd < 0 ? nullptr : new int(fd);
  }
  static uLong Read(voidpf /*opaque*/, voidpf stream, void* buffer, uLong size) {
    const ssize_t count = ::read(*static_cast<int*>(stream), buffer, size);
    return count < 0 ? 0 : static_cast<uLong>(count);
  }
  static uLong Write(voidpf /*opaque*/, voidpf stream, const void* buffer, uLong size) {
    const int fd = *static_cast<int*>(stream);
    const auto* bytes = static_cast<const char*>(buffer);
    if (std::all_of(bytes, bytes + size, [](char c) { return c == '\0'; })) {
      // Past the end of the file, a hole; the close gives the file its size.
      return ::lseek(fd, static_cast<off_t>(size), SEEK_CUR) < 0 ? 0 : size;
    }
    // A short write is passed on as its count, which minizip compares with what it asked for.
    const ssize_t count = ::write(fd, buffer, size);
    return count < 0 ? 0 : static_cast<uLong>(count);
  }
  static ZPOS64_T Tell(voidpf /*opaque*/, voidpf stream) {
    return static_cast<ZPOS64_T>(::lseek(*static_cast<int*>(stream), 0, SEEK_CUR));
  }
  static long Seek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
    const int whence = origin == ZLIB_FILEFUNC_SEEK_SET   ? SEEK_SET
                       : origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR
                                                          : SEEK_END;
    return ::lseek(*static_cast<int*>(stream), static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
  }
  static int Close(voidpf /*opaque*/, voidpf stream) {
    const int fd = *static_cast<int*>(stream);
    delete static_cast<int*>(stream);
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    struct stat info {};
    const bool sized =
        ::fstat(fd, &info) == 0 && (info.st_size >= end || ::ftruncate(fd, end) == 0);
    return ::close(fd) == 0 && sized ? 0 : -1;
  }
  static int Error(voidpf /*opaque*/, voidpf /*stream*/) { return 0; }

  static zlib_filefunc64_def Functions() {
    return zip_internal::FileFunctionsOf<SparseOutput>(nullptr);
  }
};

// An archive past 4 GiB: a stored entry of more than 4 GiB (its compressed
// size needs ZIP64 too) and an entry behind it, whose local header lies past
// 4 GiB. The archive is sparse (zeros with a marker every 64 MiB, about 4 MiB
// of disk) and the big entry is read back without being extracted.
TEST_F(ZipHostileTest, ArchivePastFourGigabytes) {
  if (!LargeTestsWanted()) {
    GTEST_SKIP() << "set PORTAVO_LARGE_TESTS=1 to write and read a 4 GiB archive";
  }
  const std::uint64_t size = (4ull << 30) + (1u << 20);
  {
    zlib_filefunc64_def functions = SparseOutput::Functions();
    zipFile zip = ::zipOpen2_64(archive_.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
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
      // A marker every 64 MiB: data read from the wrong place fail the CRC.
      chunk[0] = done % (64u << 20) == 0 ? static_cast<char>((done >> 26) + 1) : '\0';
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
  struct stat archive {};
  ASSERT_EQ(::stat(archive_.c_str(), &archive), 0);
  EXPECT_GT(static_cast<std::uint64_t>(archive.st_size), size);
  EXPECT_LT(static_cast<std::uint64_t>(archive.st_blocks) * 512, 64u << 20) << "sparse";
  const auto entries = testing::ListArchive(archive_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].compressedSize, size);
  EXPECT_EQ(entries[0].uncompressedSize, size);
  ASSERT_TRUE(entries[1].zip64HeaderOffset.has_value());
  EXPECT_GT(*entries[1].zip64HeaderOffset, size);
  VerifyingUnzipper unzipper(archive_.wstring());
  EXPECT_TRUE(unzipper.CheckEntries()) << testing::FailureText(unzipper.lastFailure());
  ASSERT_TRUE(unzipper.GoToFirstEntry());
  EXPECT_TRUE(unzipper.VerifyCurrentEntry()) << testing::FailureText(unzipper.lastFailure());
  ASSERT_TRUE(unzipper.GoToNextEntry());
  ASSERT_TRUE(unzipper.ExtractCurrent(out_.wstring()));
  EXPECT_EQ(testing::ReadFile(out_ / "after.txt"), "behind 4 GiB");
}

#endif  // !_WIN32

}  // namespace
}  // namespace portavo
