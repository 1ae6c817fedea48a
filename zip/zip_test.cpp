/*
 * Runs CZipper and CUnzipper against real files and checks that what goes into an archive comes
 * out again, with its names, times, attributes and failure records. The usual path leads from
 * source files in install_ through CZipper into archive_, and back through ListArchive or
 * CUnzipper into a folder below work_, where content is compared with the source. The zipper has
 * to be closed or destroyed before the archive is read, since a ZIP file's directory is written
 * last. Entries that CZipper does not produce, such as names with forward slashes, are made with
 * WriteRawArchive instead. A failed call is judged by its result and by the record in
 * lastFailure(), often compared as text so that a mismatch is readable.
 */
#include <sys/stat.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "zip/deflate_codec.h"
#include "zip/unzipper.h"
#include "zip/zip_files.h"
#include "zip/zip_test_util.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

using testing::ListArchive;
using testing::ListTree;
using testing::TempDir;

// Keeps archive order and duplicates, so comparing the result also checks the order and number of
// the entries.
std::vector<std::wstring> Names(const std::vector<ZipEntryInfo>& entries) {
  std::vector<std::wstring> names;
  for (const ZipEntryInfo& entry : entries) {
    names.push_back(entry.name);
  }
  return names;
}

// Data that compresses partly, long enough to span many 2048-byte chunks.
std::string MixedData(std::size_t size) {
  std::string data(size, '\0');
  // The fixed seed makes the data the same in every run; the unsigned arithmetic wraps by
  // definition.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    // Blocks of 1000 bytes alternate between a repeating "abcdefg" and noise from the top byte of
    // the state. Byte 999 is 'a' + 999 % 7 = 'f', and byte 1000 is the first of the noise. Deflate
    // shrinks the first kind greatly and the second hardly at all.
    data[i] = (i / 1000) % 2 == 0 ? static_cast<char>('a' + i % 7) : static_cast<char>(state >> 24);
  }
  return data;
}

// Lines of words, most of them an earlier line with one word changed, as
// text and programs repeat themselves: a stronger deflate finds much more
// to reuse in them.
std::string EditedLines(std::size_t size) {
  static const char* const kWords[] = {"alpha", "beta",  "gamma", "delta",  "epsilon",
                                       "zeta",  "theta", "kappa", "lambda", "sigma"};
  std::uint32_t state = 7;
  // Returns a number from 0 to below - 1, so `below` must not be 0. The shift drops the low bits,
  // which repeat after short periods in a generator of this kind.
  const auto next = [&state](std::uint32_t below) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % below;
  };
  std::vector<std::vector<const char*>> lines;
  std::string text;
  while (text.size() < size) {
    std::vector<const char*> line;
    // The first 51 lines are new ones, so that there is something to copy from; after that about
    // nine lines in ten are edited copies.
    if (lines.size() > 50 && next(10) != 0) {
      // Copies one of the latest 400 lines at most. With 51 lines, next(51) gives 0 to 50 and the
      // index runs from 50 down to 0, so it stays in range.
      line = lines[lines.size() - 1 -
                   next(static_cast<std::uint32_t>(std::min<std::size_t>(400, lines.size())))];
      // The word drawn may be the one already there, so some lines are exact copies.
      line[next(static_cast<std::uint32_t>(line.size()))] = kWords[next(10)];
    } else {
      // Twelve words in a new line, and as many in its copies: a line is never empty, which
      // next(line.size()) above and text.back() below depend on.
      for (int i = 0; i < 12; ++i) {
        line.push_back(kWords[next(10)]);
      }
    }
    for (const char* word : line) {
      text += word;
      text += ' ';
    }
    // Turns the space after the last word into the line's end.
    text.back() = '\n';
    lines.push_back(std::move(line));
  }
  // The loop ends with a whole line and may overshoot; the cut gives exactly `size` bytes, perhaps
  // in the middle of a word.
  text.resize(size);
  return text;
}

// An installation folder with the two files of a typical transfer.
class ZipTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture, so no test sees another's files. The archive is only
  // named here; a test has to create it.
  void SetUp() override {
    testing::WriteFile(install_.path() / "config/VelastoreServer.xml", "<config/>\n");
    testing::WriteFile(install_.path() / "config/Replicators.xml", "<replicators/>\n");
    testing::WriteFile(install_.path() / "databases/veladatabase.db", MixedData(100000));
    testing::WriteFile(install_.path() / "~mr1F.tmp", "Windows Registry Editor Version 5.00\r\n");
    // The seconds are even because a DOS time counts in steps of two: 8 and 58 survive the round
    // trip exactly, where an odd second could not.
    testing::SetLocalMtime(install_.path() / "config/VelastoreServer.xml", 2021, 3, 4, 5, 6, 8);
    testing::SetLocalMtime(install_.path() / "databases/veladatabase.db", 2022, 11, 30, 23, 59, 58);
    archive_ = work_.path() / "Site1.zip";
  }

  // Sources live in one folder and everything the tests produce in the other, so archives and
  // extracted trees never mix with the input.
  TempDir install_;
  TempDir work_;
  std::filesystem::path archive_;
};

// An entry is named by the given folder and the last part of the source path, joined with a
// backslash. The source's own folder "config" does not show: with no folder given, the name is
// just "Replicators.xml".
TEST_F(ZipTest, EntryNames) {
  struct Case {
    const char* name;
    std::optional<std::wstring_view> folder;
    std::wstring expected;
  };
  const Case cases[] = {
      {"folder", L"config", L"config\\Replicators.xml"},
      {"folder with backslash", L"config\\", L"config\\Replicators.xml"},
      {"folder with slash", L"config/", L"config\\Replicators.xml"},
      {"native folder path", L"a/b", L"a\\b\\Replicators.xml"},
      {"leading backslash dropped", L"\\config", L"config\\Replicators.xml"},
      {"empty folder", L"", L"Replicators.xml"},
      {"no folder", std::nullopt, L"Replicators.xml"},
  };
  CZipper zipper(archive_.wstring(), install_.WideFolder());
  ASSERT_TRUE(zipper.IsOpen());
  for (const Case& c : cases) {
    EXPECT_TRUE(zipper.AddFileUnder(L"config/Replicators.xml", c.folder)) << c.name;
  }
  EXPECT_TRUE(zipper.AddFile(install_.Wide("~mr1F.tmp")));
  // A folder with a drive is refused and adds no entry: the listing below holds the seven cases
  // and "~mr1F.tmp", nothing else.
  EXPECT_FALSE(zipper.AddFileUnder(L"config/Replicators.xml", L"C:\\config"));
  ASSERT_TRUE(zipper.Close());

  std::vector<std::wstring> expected;
  for (const Case& c : cases) {
    expected.push_back(c.expected);
  }
  expected.push_back(L"~mr1F.tmp");
  EXPECT_EQ(Names(ListArchive(archive_)), expected);
}

TEST_F(ZipTest, RoundTripKeepsContentTimesAndFolders) {
  {
    CZipper zipper(archive_.wstring(), install_.WideFolder());
    ASSERT_TRUE(zipper.AddFileUnder(L"config/VelastoreServer.xml", L"config"));
    // An absolute source path works as well as the relative ones around it, and leaves no trace of
    // itself in the entry's name.
    ASSERT_TRUE(zipper.AddFileUnder(install_.Wide("databases/veladatabase.db"), L"databases"));
    ASSERT_TRUE(zipper.AddFile(L"~mr1F.tmp"));
    ASSERT_TRUE(zipper.Close());
  }
  const std::vector<ZipEntryInfo> entries = ListArchive(archive_);
  ASSERT_EQ(entries.size(), 3u);
  for (const ZipEntryInfo& entry : entries) {
    EXPECT_EQ(entry.compressionMethod, 8u) << "deflated";
    EXPECT_EQ(entry.externalAttributes, 0x20u) << "archive bit, like a Windows file";
    EXPECT_FALSE(entry.isFolder);
    EXPECT_EQ(entry.versionNeeded, 20u) << "a plain ZIP entry";
    EXPECT_EQ(entry.flags & 1u, 0u);
  }
  EXPECT_EQ(entries[1].uncompressedSize, 100000u);
  // Half of the data is a repeating run of letters, so the deflated entry has to be smaller.
  EXPECT_LT(entries[1].compressedSize, 100000u);

  // A folder despite its name. It does not exist yet, so ExtractAll has to create it and the
  // folders below it.
  const std::filesystem::path scratch = work_.path() / "~mc1.tmp";
  CUnzipper unzipper;
  ASSERT_TRUE(unzipper.Open(archive_.wstring()));
  EXPECT_EQ(unzipper.EntryCount(), 3u);
  ASSERT_TRUE(unzipper.ExtractAll(scratch.wstring()));
  EXPECT_TRUE(unzipper.Close());

  EXPECT_EQ(ListTree(scratch),
            (std::vector<std::string>{"config/", "config/VelastoreServer.xml", "databases/",
                                      "databases/veladatabase.db", "~mr1F.tmp"}));
  for (const char* name :
       {"config/VelastoreServer.xml", "databases/veladatabase.db", "~mr1F.tmp"}) {
    EXPECT_EQ(testing::ReadFile(scratch / name), testing::ReadFile(install_.path() / name)) << name;
  }
  EXPECT_EQ(testing::GetMtime(scratch / "config/VelastoreServer.xml"),
            testing::GetMtime(install_.path() / "config/VelastoreServer.xml"));
  EXPECT_EQ(testing::GetMtime(scratch / "databases/veladatabase.db"),
            testing::GetMtime(install_.path() / "databases/veladatabase.db"));
#ifndef _WIN32
  // Extracted files are readable and writable by their owner alone, checked as the exact mode
  // 0600. For the folder only the bits of group and others are checked, which must all be clear.
  struct stat info {};
  ASSERT_EQ(::stat((scratch / "config/VelastoreServer.xml").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((scratch / "databases").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
#endif
}

TEST_F(ZipTest, AttributesAndTimesAsWindowsRecordsThem) {
  const auto readOnly = install_.path() / "readonly.xml";
  const auto old = install_.path() / "old.xml";
  testing::WriteFile(readOnly, "r");
  testing::WriteFile(old, "o");
  // Without write permission the source counts as read-only, which adds 0x01 to the archive bit
  // 0x20 and gives the 0x21 expected below.
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read);
  testing::SetLocalMtime(old, 1975, 6, 1, 12, 0, 0);

  CZipper zipper(archive_.wstring(), install_.WideFolder());
  ASSERT_TRUE(zipper.AddFile(L"readonly.xml"));
  ASSERT_TRUE(zipper.AddFile(L"old.xml"));
  ASSERT_TRUE(zipper.AddFile(L"config/VelastoreServer.xml"));
  ASSERT_TRUE(zipper.Close());

  // A DOS date and time packs years since 1980 from bit 25, the month from bit 21, the day from
  // 16, hours from 11, minutes from 5 and half the seconds from 0. The earliest date, 1980-01-01,
  // is thus (1 << 21) | (1 << 16) = 0x00210000, and 8 seconds are stored as 4.
  const auto entries = ListArchive(archive_);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].externalAttributes, 0x21u) << "read-only";
  // Before 1980 a DOS date cannot go: the earliest one, not a wrapped date.
  EXPECT_EQ(entries[1].dosDateTime, 0x00210000u);
  // 2021-03-04 05:06:08 local.
  EXPECT_EQ(entries[2].dosDateTime,
            ((2021u - 1980u) << 25) | (3u << 21) | (4u << 16) | (5u << 11) | (6u << 5) | 4u);
  // Windows removes no read-only file.
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
}

TEST_F(ZipTest, RootFolder) {
  // None: the archive's own folder; relative sources are found there.
  testing::WriteFile(work_.path() / "beside.txt", "b");
  {
    CZipper zipper(archive_.wstring());
    EXPECT_EQ(zipper.rootFolder(), work_.WideFolder());
    EXPECT_TRUE(zipper.AddFile(L"beside.txt"));
  }
  EXPECT_EQ(Names(ListArchive(archive_)), std::vector<std::wstring>{L"beside.txt"});

  // Reopening replaces the archive; a root folder gains its separator.
  CZipper zipper;
  // This root is passed without a trailing separator, while WideFolder() has one.
  ASSERT_TRUE(zipper.Open(archive_.wstring(), install_.path().wstring()));
  EXPECT_EQ(zipper.rootFolder(), install_.WideFolder());
  // The file lies in work_, and the root is now install_, so the relative name finds nothing.
  EXPECT_FALSE(zipper.AddFile(L"beside.txt"));
  // Opens again without a Close between. A root given as empty stays empty, unlike an omitted one,
  // which became the archive's folder above.
  ASSERT_TRUE(zipper.Open(archive_.wstring(), L""));
  EXPECT_EQ(zipper.rootFolder(), L"");
  ASSERT_TRUE(zipper.Close());
  EXPECT_EQ(zipper.rootFolder(), L"");
  EXPECT_THROW(ListArchive(archive_), std::runtime_error) << "empty archive";
}

TEST_F(ZipTest, FailedAddsLeaveAReadableArchive) {
  CZipper zipper(archive_.wstring(), install_.WideFolder());
  ASSERT_TRUE(zipper.AddFileUnder(L"config/VelastoreServer.xml", L"config"));
  EXPECT_FALSE(zipper.AddFile(L"config/missing.xml"));
  EXPECT_FALSE(zipper.AddFile(L"config")) << "a folder is not a file";
  EXPECT_FALSE(zipper.AddFile(L""));
  // A single name of 300 characters, more than the 255 that common file systems accept.
  EXPECT_FALSE(zipper.AddFile(std::wstring(300, L'x')));
  ASSERT_TRUE(zipper.Close());
  EXPECT_FALSE(zipper.AddFile(L"config/VelastoreServer.xml")) << "closed";
  EXPECT_EQ(Names(ListArchive(archive_)),
            std::vector<std::wstring>{L"config\\VelastoreServer.xml"});

  // Abandoned: destruction finishes the archive.
  {
    CZipper abandoned(archive_.wstring(), install_.WideFolder());
    ASSERT_TRUE(abandoned.AddFile(L"~mr1F.tmp"));
  }
  EXPECT_EQ(Names(ListArchive(archive_)), std::vector<std::wstring>{L"~mr1F.tmp"});
}

// Windows has its own kinds of unreadable sources (zip_windows_test.cpp).
TEST_F(ZipTest, UnreadableSourcesAreRecordedAndNeverBlock) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs, Unix sockets, /dev and symlink() are POSIX's";
#else
  const auto fifo = install_.path() / "pipe";
  // Opening a FIFO for reading normally waits until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto socketPath = install_.path() / "socket";
  const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socketFd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a short fixed array. The strict comparison leaves room for the terminating zero,
  // which the zeroed structure supplies after strncpy copies at most size - 1 bytes.
  ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  // Binding is what creates the socket's file in the folder.
  ASSERT_EQ(::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_symlink(install_.path() / "~mr1F.tmp", install_.path() / "link.tmp");

  CZipper zipper(archive_.wstring(), install_.WideFolder());
  const std::wstring root = install_.WideFolder();
  struct Case {
    const char* name;
    std::wstring source;
    ZipFailure expected;
  };
  // The expected records hold the kind, the errno value, the entry's name and the source's full
  // path. Relative sources gain the root in front, "/dev/zero" stays as it is, and the empty path
  // leaves the root alone.
  const Case cases[] = {
      {"missing",
       L"config/missing.xml",
       {ZipFailure::Kind::kUnreadable, ENOENT, L"missing.xml", root + L"config/missing.xml"}},
      {"folder", L"config", {ZipFailure::Kind::kUnreadable, EISDIR, L"config", root + L"config"}},
      {"FIFO without a writer",
       L"pipe",
       {ZipFailure::Kind::kUnreadable, EINVAL, L"pipe", root + L"pipe"}},
      {"socket", L"socket", {ZipFailure::Kind::kUnreadable, ENXIO, L"socket", root + L"socket"}},
      {"device", L"/dev/zero", {ZipFailure::Kind::kUnreadable, EINVAL, L"zero", L"/dev/zero"}},
      {"empty path", L"", {ZipFailure::Kind::kUnreadable, ENOENT, L"", root}},
  };
  for (const Case& c : cases) {
    // A source that blocked would hang here; the alarm ends the test instead.
    ::alarm(10);
    EXPECT_FALSE(zipper.AddFile(c.source)) << c.name;
    ::alarm(0);
    EXPECT_EQ(testing::FailureText(zipper.lastFailure()), testing::FailureText(c.expected))
        << c.name;
    // A success clears the record.
    EXPECT_TRUE(zipper.AddFile(L"link.tmp")) << c.name;
    EXPECT_EQ(testing::FailureText(zipper.lastFailure()), testing::FailureText({})) << c.name;
  }
  // The name is refused before any system call fails, so the error is 0; the record holds the
  // folder as given and the source without the root.
  EXPECT_FALSE(zipper.AddFileUnder(L"~mr1F.tmp", L"C:\\config"));
  EXPECT_EQ(testing::FailureText(zipper.lastFailure()),
            testing::FailureText({ZipFailure::Kind::kRefusedName, 0, L"C:\\config", L"~mr1F.tmp"}));
  ASSERT_TRUE(zipper.Close());
  EXPECT_FALSE(zipper.AddFile(L"~mr1F.tmp"));
  EXPECT_EQ(zipper.lastFailure().kind, ZipFailure::Kind::kNotOpen);
  ::close(socketFd);

  // The archive holds the linked file under the link's name, once per case:
  // sound entries, which a reader refuses as a whole for their one name.
  const auto entries = ListArchive(archive_);
  EXPECT_EQ(Names(entries), std::vector<std::wstring>(std::size(cases), L"link.tmp"));
  CUnzipper unzipper(archive_.wstring());
  EXPECT_FALSE(unzipper.CheckEntries());
  EXPECT_EQ(unzipper.lastFailure().kind, ZipFailure::Kind::kDuplicateName);
  // Entry by entry the shared name is no obstacle: all six go to the same path, so each later one
  // has to replace the file before it.
  for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
    EXPECT_TRUE(unzipper.ExtractCurrent(work_.Wide("out")))
        << testing::FailureText(unzipper.lastFailure());
  }
#endif
}

// A small file gets the smaller output; a large one the faster deflate,
// unless a sample of it says that the smaller output is much smaller. The
// effort shows in general purpose bits 1 and 2: "fast" for ISA-L's level 3,
// "super fast" for its level 1 (a build with zlib has one level, 6: none).
TEST_F(ZipTest, EffortFollowsWhatTheEntryHolds) {
  const bool choice = zip_internal::Deflater::Create()->HasChoice();
  // Bit 1 has the value 2 and bit 2 the value 4: "fast" sets bit 2 alone, giving 4, and "super
  // fast" sets both, giving 6.
  const std::uint16_t smallFlags = choice ? 4 : 0;
  const std::uint16_t fastFlags = choice ? 6 : 0;
  struct Case {
    const char* name;
    std::string data;
    std::uint16_t flags;
  };
  // Size alone does not decide: both large files have 3 MiB, but the edited lines gain much from
  // the stronger level, while the noise in MixedData gains nothing from it.
  const Case cases[] = {
      {"small.txt", EditedLines(300000), smallFlags},
      {"small.db", MixedData(300000), smallFlags},
      {"large.txt", EditedLines(3 << 20), smallFlags},
      {"large.db", MixedData(3 << 20), fastFlags},
      {"empty.db", "", smallFlags},
  };
  {
    CZipper zipper(archive_.wstring(), install_.WideFolder());
    for (const Case& c : cases) {
      testing::WriteFile(install_.path() / c.name, c.data);
      ASSERT_TRUE(zipper.AddFile(install_.Wide(c.name))) << c.name;
    }
    ASSERT_TRUE(zipper.Close());
  }
  const std::vector<ZipEntryInfo> entries = ListArchive(archive_);
  ASSERT_EQ(entries.size(), std::size(cases));
  // Entries stand in the order they were added, so one index serves both lists.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].flags, cases[i].flags) << cases[i].name;
  }
  // Whatever the effort, the data come back whole.
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(work_.Wide("out")));
  for (const Case& c : cases) {
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both strings, up to 3
    // MiB each.
    EXPECT_TRUE(testing::ReadFile(work_.path() / "out" / c.name) == c.data) << c.name;
  }
}

// A full disk, as a file size limit in a child process.
TEST_F(ZipTest, ArchiveWriteFailureIsRecorded) {
#ifdef _WIN32
  GTEST_SKIP() << "a file size limit is POSIX's (setrlimit)";
#else
  // Noise throughout, so deflate cannot bring the 1 MiB below the limit of 64 KiB and the write is
  // bound to fail.
  testing::WriteFile(install_.path() / "random.db", [] {
    std::string data(1 << 20, '\0');
    std::uint32_t state = 99;
    for (char& c : data) {
      state = state * 1103515245u + 12345u;
      c = static_cast<char>(state >> 24);
    }
    return data;
  }());
  // Checks made in the child would not reach the parent's test result, so the child returns the
  // outcomes as text and the parent compares them.
  const std::string result = testing::RunWithFileSizeLimit(64 * 1024, [&] {
    CZipper zipper(archive_.wstring(), install_.WideFolder());
    const bool added = zipper.AddFileUnder(L"random.db", L"databases");
    // Read before Close, which makes a record of its own: the add's failure names the entry, the
    // one from Close has an empty entry name.
    std::string text = added ? "added" : testing::FailureText(zipper.lastFailure());
    text += zipper.Close() ? "; closed" : "; " + testing::FailureText(zipper.lastFailure());
    return text;
  });
  const ZipFailure noSpace{ZipFailure::Kind::kNoSpace, EFBIG, L"databases\\random.db",
                           archive_.wstring()};
  // The entry could not be finished, nor could the directory be written.
  EXPECT_EQ(result,
            testing::FailureText(noSpace) + "; " +
                testing::FailureText({ZipFailure::Kind::kNoSpace, EFBIG, L"", archive_.wstring()}));
#endif
}

TEST_F(ZipTest, OpenAndCloseResults) {
  CZipper zipper;
  // Closing with nothing open succeeds for the zipper but fails for the unzipper below.
  EXPECT_TRUE(zipper.Close()) << "nothing open";
  EXPECT_FALSE(zipper.Open(std::nullopt));
  EXPECT_FALSE(zipper.Open(L""));
  // Open does not create missing parent folders, hence ENOENT.
  const std::wstring missing = (work_.path() / "missing" / "folder" / "a.zip").wstring();
  EXPECT_FALSE(zipper.Open(missing));
  EXPECT_EQ(testing::FailureText(zipper.lastFailure()),
            testing::FailureText({ZipFailure::Kind::kWriteFailed, ENOENT, L"", missing}));
  // One component of 260 characters, past the usual limit of 255, so the error is about the name
  // and not about a missing folder.
  EXPECT_FALSE(zipper.Open(L"/" + std::wstring(260, L'a')));
  EXPECT_EQ(zipper.lastFailure().kind, ZipFailure::Kind::kWriteFailed);
  EXPECT_EQ(zipper.lastFailure().error, ENAMETOOLONG);

  CUnzipper unzipper;
  EXPECT_FALSE(unzipper.Close()) << "nothing open";
  EXPECT_FALSE(unzipper.Open(std::nullopt));
  EXPECT_FALSE(unzipper.Open(work_.Wide("missing.zip")));
  EXPECT_FALSE(unzipper.ExtractAll(work_.WideFolder()));
  EXPECT_EQ(unzipper.EntryCount(), 0u);
}

TEST_F(ZipTest, RelativeArchivePathIsTakenAgainstTheCurrentFolder) {
  // The current folder belongs to the whole process. Results are kept in variables and checked
  // after it is restored, so that no check can end the test early and leave later tests in the
  // wrong folder.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(work_.path());
  // "sub" does not exist. The path opens only if "sub/.." is removed from the text first, as POSIX
  // would look up "sub" and fail.
  CZipper zipper(L"./sub/../rel.zip", install_.WideFolder());
  const bool opened = zipper.IsOpen();
  const bool added = zipper.AddFile(L"~mr1F.tmp");
  zipper.Close();
  CUnzipper unzipper(L"rel.zip");
  const bool reopened = unzipper.IsOpen();
  std::filesystem::current_path(previous);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(added);
  EXPECT_TRUE(reopened);
  EXPECT_TRUE(std::filesystem::exists(work_.path() / "rel.zip"));
}

TEST_F(ZipTest, NamesWithSlashesAndFolderEntriesExtractTheSame) {
  // Mixes both separators, and folders with and without an entry of their own: "databases" has
  // none and is created for its file. "trailing/" has no folder attribute, so only its last
  // character marks it as a folder.
  testing::WriteRawArchive(archive_, {
                                         testing::FolderEntry("config/"),
                                         testing::FileEntry("config/VelastoreServer.xml", "a"),
                                         testing::FileEntry("databases\\veladatabase.db", "b"),
                                         testing::FolderEntry("empty\\"),
                                         testing::FolderEntry("trailing/", 0),
                                     });
  const auto scratch = work_.path() / "out";
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(scratch.wstring()));
  EXPECT_EQ(ListTree(scratch),
            (std::vector<std::string>{"config/", "config/VelastoreServer.xml", "databases/",
                                      "databases/veladatabase.db", "empty/", "trailing/"}));
  EXPECT_EQ(testing::ReadFile(scratch / "config/VelastoreServer.xml"), "a");
}

TEST_F(ZipTest, NameDecoding) {
  // The bytes C3 A9 are "é" in UTF-8, and the entry's flag says so; the second entry has no flag,
  // and its byte 81 is "ü" in code page 437. Its literal is split because the escape would
  // otherwise take the "f" of "fung" as another hex digit.
  testing::WriteRawArchive(archive_, {
                                         testing::Utf8Entry("caf\xC3\xA9.txt", "u"),
                                         testing::FileEntry("Pr\x81"
                                                            "fung.txt",
                                                            "o"),
                                     });
  const auto entries = ListArchive(archive_);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, L"caf\u00E9.txt");
  EXPECT_EQ(entries[1].name, L"Pr\u00FCfung.txt") << "code page 437";
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(work_.Wide("out")));
  EXPECT_EQ(testing::ReadFile(work_.path() / "out" / u8"caf\u00E9.txt"), "u");
  EXPECT_EQ(testing::ReadFile(work_.path() / "out" / u8"Pr\u00FCfung.txt"), "o");
}

}  // namespace
}  // namespace portavo
