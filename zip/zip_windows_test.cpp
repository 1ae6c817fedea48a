// What only Windows has: device names, drives, UNC paths and streams in
// entry names, junctions and symbolic links in the target tree, devices and
// pipes as sources, and file times with a creation time.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/unique_handle.h"
#include "zip/unzipper.h"
#include "zip/zip_files.h"
#include "zip/zip_test_util.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

using testing::FailureText;
using testing::FileEntry;
using testing::ListTree;
using testing::RawEntry;
using testing::TempDir;

// The mount point form of a reparse point's data, as FSCTL_SET_REPARSE_POINT
// takes it for a junction.
struct MountPointData {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  // Offsets and lengths are counted in bytes, the offsets from the start of `names`. This one
  // stays 0 from the value-initialisation in MakeJunction, since the substitute name comes first.
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
  // Holds both names one after the other, each with its zero. A target of n characters takes 2n +
  // 6 of them (the prefix adds 4, the zeros 2), so n may be at most 253.
  wchar_t names[512];
};

// Makes `link` a junction to the folder `target`; false when the system
// cannot.
bool MakeJunction(const std::filesystem::path& link, const std::filesystem::path& target) {
  // A junction is set on a folder that already exists and is empty, so the folder comes first. The
  // call also fails when something of that name is there. If a later step fails, the plain folder
  // stays behind.
  if (!::CreateDirectoryW(link.c_str(), nullptr)) {
    return false;
  }
  // Backup semantics are what lets CreateFileW open a folder at all, and the reparse point flag
  // opens the folder itself instead of what it may lead to. Setting the point needs write access.
  const UniqueHandle folder(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr));
  if (!folder.valid()) {
    return false;
  }
  const std::wstring print = target.wstring();
  // The system resolves the substitute name, which must be in the NT form with this prefix, so
  // `target` has to be an absolute path. The print name is only for display.
  const std::wstring substitute = L"\\??\\" + print;
  MountPointData data{};
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  const auto bytes = [](const std::wstring& text) {
    return static_cast<WORD>(text.size() * sizeof(wchar_t));
  };
  data.substituteLength = bytes(substitute);
  // The print name begins after the substitute name's zero, which the length leaves out. For the
  // target C:\t: substitute 8 characters or 16 bytes, print offset 18, print length 8, data length
  // 8 + 18 + 8 + 2 = 36.
  data.printOffset = static_cast<WORD>(data.substituteLength + sizeof(wchar_t));
  data.printLength = bytes(print);
  std::memcpy(data.names, substitute.c_str(), data.substituteLength + sizeof(wchar_t));
  // The offset is in bytes, hence the cast: added to a wchar_t pointer it would go twice as far.
  std::memcpy(reinterpret_cast<char*>(data.names) + data.printOffset, print.c_str(),
              data.printLength + sizeof(wchar_t));
  // The four offsets and lengths, then both names with their zeros.
  data.dataLength =
      static_cast<WORD>(4 * sizeof(WORD) + data.printOffset + data.printLength + sizeof(wchar_t));
  // The data length leaves out the 8 bytes of tag, length and reserved word before the offsets, so
  // they are added here: 44 bytes for the example of C:\t.
  const DWORD size =
      static_cast<DWORD>(offsetof(MountPointData, substituteOffset)) + data.dataLength;
  DWORD returned = 0;
  // Without an OVERLAPPED structure the call needs somewhere to put the byte count, even though no
  // output is asked for.
  return ::DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, &data, size, nullptr, 0,
                           &returned, nullptr) != FALSE;
}

// Windows keeps links to files and links to folders apart, so `folder` must match what the target
// is. The unprivileged flag lets an ordinary account make links where developer mode is on.
bool MakeSymbolicLink(const std::filesystem::path& link, const std::filesystem::path& target,
                      bool folder) {
  const DWORD flags =
      (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != FALSE;
}

bool IsReparsePoint(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // The value for a failed call has all bits set, so without the first test a missing path would
  // pass for a reparse point. The attributes are those of the link, not of its target.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

class ZipWindowsTest : public ::testing::Test {
 protected:
  // Replaces the archive with `entries` and extracts it to out_. The failure is copied out because
  // the unzipper ends with this call; each call overwrites the one before.
  bool Extract(const std::vector<RawEntry>& entries) {
    testing::WriteRawArchive(archive_, entries);
    CUnzipper unzipper(archive_.wstring());
    const bool extracted = unzipper.IsOpen() && unzipper.ExtractAll(out_.wstring());
    failure_ = unzipper.lastFailure();
    return extracted;
  }

  // Must stay declared before the two paths, whose initialisers call it: members are initialised
  // in the order of their declaration.
  TempDir work_;
  std::filesystem::path archive_ = work_.path() / "archive.zip";
  std::filesystem::path out_ = work_.path() / "out";
  ZipFailure failure_;
};

TEST_F(ZipWindowsTest, NamesWindowsWouldReadOtherwiseAreRefused) {
  struct Case {
    const char* name;
    RawEntry entry;
  };
  const Case cases[] = {
      {"drive", FileEntry("C:evil.txt", "e")},
      {"drive and root", FileEntry("C:\\evil.txt", "e")},
      {"drive with slash", FileEntry("c:/evil.txt", "e")},
      {"UNC", FileEntry("\\\\server\\share\\evil.txt", "e")},
      {"UNC with slashes", FileEntry("//server/share/evil.txt", "e")},
      {"device path", FileEntry("\\\\?\\C:\\evil.txt", "e")},
      {"parent", FileEntry("..\\evil.txt", "e")},
      {"parent further down", FileEntry("a\\..\\..\\evil.txt", "e")},
      {"stream", FileEntry("evil.txt:stream", "e")},
      {"default stream", FileEntry("evil.txt::$DATA", "e")},
      {"stream of a folder", FileEntry("a:stream\\evil.txt", "e")},
      {"CON", FileEntry("CON", "e")},
      {"nul with extension", FileEntry("nul.txt", "e")},
      {"AUX in a folder", FileEntry("a\\AUX", "e")},
      {"PRN", FileEntry("prn.log", "e")},
      {"COM1", FileEntry("COM1", "e")},
      {"com9 with extension", FileEntry("com9.txt", "e")},
      {"LPT1", FileEntry("LPT1", "e")},
      {"device with a space", FileEntry("NUL .txt", "e")},
      {"device as a folder", FileEntry("lpt3\\evil.txt", "e")},
      {"COM superscript one", testing::Utf8Entry("COM\xC2\xB9", "e")},
      {"console input", FileEntry("CONIN$", "e")},
      {"trailing dot", FileEntry("evil.txt.", "e")},
      {"trailing space", FileEntry("evil.txt ", "e")},
      {"folder with a trailing dot", FileEntry("a.\\evil.txt", "e")},
      {"three dots", FileEntry("...\\evil.txt", "e")},
      {"wildcard", FileEntry("ev?l.txt", "e")},
      {"pipe character", FileEntry("a|b.txt", "e")},
      {"control character", FileEntry("a\tb.txt", "e")},
  };
  for (const Case& c : cases) {
    // Starts each case without the good.txt of the case before, which would otherwise satisfy the
    // listing below.
    std::filesystem::remove_all(out_);
    RawEntry after = FileEntry("after.txt", "a");
    // The refused name stands between two good entries: good.txt shows that what came before it is
    // kept, the absence of after.txt that extraction stops there.
    EXPECT_FALSE(Extract({FileEntry("good.txt", "g"), c.entry, after})) << c.name;
    EXPECT_EQ(failure_.kind, ZipFailure::Kind::kRefusedName)
        << c.name << ": " << FailureText(failure_);
    // Lists the whole work folder, not just out_, so that a file written beside the target, as
    // "..\evil.txt" would be, shows up too.
    EXPECT_EQ(ListTree(work_.path()),
              (std::vector<std::string>{"archive.zip", "out/", "out/good.txt"}))
        << c.name;
  }
}

// The counterpart of the refused names: a device name counts only as the whole part before the
// extension. COM10 has a digit too many, LPT has none, and the others merely begin like one.
TEST_F(ZipWindowsTest, NamesCloseToDeviceNamesExtract) {
  ASSERT_TRUE(Extract({FileEntry("CONFIG\\VelastoreServer.xml", "c"), FileEntry("COM10.log", "1"),
                       FileEntry("auxiliary.txt", "a"), FileEntry("LPT.txt", "l"),
                       FileEntry("nul_file", "n"), FileEntry(".hidden", "h")}))
      << FailureText(failure_);
  EXPECT_EQ(ListTree(out_), (std::vector<std::string>{".hidden", "COM10.log", "CONFIG/",
                                                      "CONFIG/VelastoreServer.xml", "LPT.txt",
                                                      "auxiliary.txt", "nul_file"}));
}

// A junction or a symbolic link in the target tree is never followed: a
// folder entry below one fails, a file where a link stands replaces the link.
TEST_F(ZipWindowsTest, ReparsePointsBelowTheTargetAreNeverFollowed) {
  const auto outside = work_.path() / "outside";
  struct Case {
    const char* name;
    // A plain function pointer takes both MakeJunction and a lambda without captures, which fixes
    // the third argument of MakeSymbolicLink.
    bool (*make)(const std::filesystem::path& link, const std::filesystem::path& target);
  };
  const Case cases[] = {
      {"junction", &MakeJunction},
      {"symbolic link to a folder",
       [](const std::filesystem::path& link, const std::filesystem::path& target) {
         return MakeSymbolicLink(link, target, true);
       }},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    std::filesystem::remove_all(out_);
    std::filesystem::remove_all(outside);
    testing::WriteFile(outside / "target.txt", "keep");
    std::filesystem::create_directories(out_);
    // A true result is not enough, so the attributes are read back: with no link there, extraction
    // would have nothing to refuse and the checks below would fail for the wrong reason.
    if (!c.make(out_ / "config", outside) || !IsReparsePoint(out_ / "config")) {
      // Wine 8 makes neither: FSCTL_SET_REPARSE_POINT fails with
      // ERROR_NOT_SUPPORTED, CreateSymbolicLinkW makes nothing.
      skipped.push_back(c.name);
      continue;
    }
    EXPECT_FALSE(Extract({FileEntry("config\\VelastoreServer.xml", "evil")})) << c.name;
    // The record names the entry being extracted, but its path is the link that stopped it, not
    // the file below. Comparing the texts checks kind, errno, entry and path at once.
    EXPECT_EQ(FailureText(failure_),
              FailureText({ZipFailure::Kind::kWriteFailed, ELOOP, L"config\\VelastoreServer.xml",
                           (out_ / "config").wstring()}))
        << c.name;
    // A folder entry writes no data but could still create `sub` through the link; the listing of
    // `outside` would then show it.
    EXPECT_FALSE(Extract({testing::FolderEntry("config\\sub\\")})) << c.name;
    EXPECT_EQ(ListTree(outside), std::vector<std::string>{"target.txt"}) << c.name;
    EXPECT_EQ(testing::ReadFile(outside / "target.txt"), "keep") << c.name;
    ::RemoveDirectoryW((out_ / "config").c_str());  // the link, not what it leads to
  }

  std::filesystem::create_directories(out_);
  // The target file is there from the last round of the loop, which writes it before trying to
  // make a link.
  if (!MakeSymbolicLink(out_ / "leaf.txt", outside / "target.txt", false) ||
      !IsReparsePoint(out_ / "leaf.txt")) {
    skipped.push_back("symbolic link to a file");
  } else {
    // Here the link is the entry's own name, not a folder on the way to it, so extraction
    // succeeds: the link gives way to a plain file and its target keeps its text.
    EXPECT_TRUE(Extract({FileEntry("leaf.txt", "new")})) << FailureText(failure_);
    EXPECT_EQ(testing::ReadFile(outside / "target.txt"), "keep");
    EXPECT_FALSE(IsReparsePoint(out_ / "leaf.txt"));
    EXPECT_EQ(testing::ReadFile(out_ / "leaf.txt"), "new");
  }
  // Skips only at the end, because GTEST_SKIP leaves the test at once and the kinds of link that
  // could be made should be checked first.
  if (!skipped.empty()) {
    std::string names;
    for (const std::string& name : skipped) {
      names += (names.empty() ? "" : ", ") + name;
    }
    GTEST_SKIP() << "this system makes no reparse point: " << names;
  }
}

// Paths in either separator, and target folders given with "/".
TEST_F(ZipWindowsTest, BothSeparatorsInPaths) {
  testing::WriteFile(work_.path() / "config" / "VelastoreServer.xml", "<config/>");
  const std::wstring root = work_.path().generic_wstring() + L"/";
  {
    CZipper zipper(archive_.wstring(), root);
    // The folder has no separator at its end, so AddFileUnder adds one; "again\" below already has
    // one and must not get a second.
    ASSERT_TRUE(zipper.AddFileUnder(L"config/VelastoreServer.xml", L"config"))
        << FailureText(zipper.lastFailure());
    ASSERT_TRUE(zipper.AddFileUnder(L"config\\VelastoreServer.xml", L"again\\"))
        << FailureText(zipper.lastFailure());
    // Close writes the central directory, without which the unzipper could not read the archive.
    ASSERT_TRUE(zipper.Close());
  }
  CUnzipper unzipper(archive_.wstring());
  ASSERT_TRUE(unzipper.ExtractAll(out_.generic_wstring() + L"/"))
      << FailureText(unzipper.lastFailure());
  EXPECT_EQ(ListTree(out_), (std::vector<std::string>{"again/", "again/VelastoreServer.xml",
                                                      "config/", "config/VelastoreServer.xml"}));
  EXPECT_EQ(testing::ReadFile(out_ / "again" / "VelastoreServer.xml"), "<config/>");
}

TEST_F(ZipWindowsTest, UnreadableSourcesAreRecordedAndNeverBlock) {
  // The process id keeps test runs going on at the same time from sharing a pipe.
  const std::wstring pipeName =
      L"\\\\.\\pipe\\portavo-zip-test-" + std::to_wstring(::GetCurrentProcessId());
  // The handle keeps the pipe alive to the end of the test, and nothing is ever written to it, so
  // a zipper that read from it would wait.
  const UniqueHandle pipe(::CreateNamedPipeW(
      pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 2, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(pipe.valid());
  testing::WriteFile(work_.path() / "config" / "VelastoreServer.xml", "<config/>");
  CZipper zipper(archive_.wstring());
  // Without a root argument this is the archive's folder with its separator. It is copied because
  // Close empties the zipper's own.
  const std::wstring root = zipper.rootFolder();
  struct Case {
    const char* name;
    std::wstring source;
    ZipFailure expected;
  };
  const Case cases[] = {
      {"missing",
       L"config\\missing.xml",
       {ZipFailure::Kind::kUnreadable, ENOENT, L"missing.xml", root + L"config\\missing.xml"}},
      {"folder", L"config", {ZipFailure::Kind::kUnreadable, EISDIR, L"config", root + L"config"}},
      {"device", L"\\\\.\\NUL", {ZipFailure::Kind::kUnreadable, EINVAL, L"NUL", L"\\\\.\\NUL"}},
      {"device name in a folder",
       L"config\\NUL",
       {ZipFailure::Kind::kUnreadable, EINVAL, L"NUL", root + L"config\\NUL"}},
      {"pipe without a writer",
       pipeName,
       {ZipFailure::Kind::kUnreadable, EINVAL, pipeName.substr(pipeName.rfind(L'\\') + 1),
        pipeName}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(zipper.AddFile(c.source)) << c.name;
    EXPECT_EQ(FailureText(zipper.lastFailure()), FailureText(c.expected)) << c.name;
    // A good file after each refused source shows that the zipper still works and that success
    // clears the failure.
    EXPECT_TRUE(zipper.AddFile(L"config/VelastoreServer.xml")) << c.name;
  }
  ASSERT_TRUE(zipper.Close());
  // Sound entries, one a case, which a reader refuses as a whole for their
  // one name.
  CUnzipper unzipper(archive_.wstring());
  EXPECT_FALSE(unzipper.CheckEntries());
  EXPECT_EQ(unzipper.lastFailure().kind, ZipFailure::Kind::kDuplicateName);
  // Five cases give five entries, all from the good file. A refused source that had begun an entry
  // would raise the count.
  EXPECT_EQ(unzipper.EntryCount(), std::size(cases));
  // Entries taken one at a time still extract, each over the file the one before it wrote.
  for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
    EXPECT_TRUE(unzipper.ExtractCurrent(out_.wstring())) << FailureText(unzipper.lastFailure());
  }
}

// Gives the creation or the last-write time, or a zero time when the file cannot be opened.
FILETIME FileTimeOf(const std::filesystem::path& path, bool creation) {
  const UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                        nullptr));
  FILETIME time{};
  if (file.valid()) {
    ::GetFileTime(file.get(), creation ? &time : nullptr, nullptr, creation ? nullptr : &time);
  }
  return time;
}

bool operator==(const FILETIME& a, const FILETIME& b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Windows records a creation time: an extracted file gets the entry's time
// as both its creation and last-write time.
TEST_F(ZipWindowsTest, ExtractedFilesGetTheEntryTimeAsCreationAndLastWrite) {
  ASSERT_TRUE(Extract({FileEntry("config\\VelastoreServer.xml", "c")}));
  const auto file = out_ / "config" / "VelastoreServer.xml";
  // WriteRawArchive stamps 2020-06-15 10:00:00, local time.
  const std::uint32_t dos = ((2020u - 1980u) << 25) | (6u << 21) | (15u << 16) | (10u << 11);
  // The date half is 40 * 512 + 6 * 32 + 15 = 20687, the time half 10 * 2048 = 20480.
  EXPECT_EQ(testing::GetMtime(file), *DosDateTimeToUnix(dos));
  EXPECT_TRUE(FileTimeOf(file, true) == FileTimeOf(file, false));

  // This file starts with the present time, so equal times below show that ApplyEntryTime sets
  // both by itself, as extraction does.
  testing::WriteFile(work_.path() / "other.txt", "o");
  ASSERT_TRUE(ApplyEntryTime((work_.path() / "other.txt").wstring(), dos));
  EXPECT_TRUE(FileTimeOf(work_.path() / "other.txt", true) == FileTimeOf(file, true));
  EXPECT_TRUE(FileTimeOf(work_.path() / "other.txt", false) == FileTimeOf(file, false));
}

}  // namespace
}  // namespace portavo
