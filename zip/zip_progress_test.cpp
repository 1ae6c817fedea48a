#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "zip/unzipper.h"
#include "zip/zip_internal.h"
#include "zip/zip_progress.h"
#include "zip/zip_test_util.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

using testing::FailureText;
using testing::ListTree;
using testing::TempDir;
using zip_internal::kReadSize;

// Partly compressible data, so that deflated entries span several chunks.
std::string MixedData(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t state = 777;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    data[i] = (i / 4096) % 2 == 0 ? static_cast<char>('a' + i % 5) : static_cast<char>(state >> 24);
  }
  return data;
}

// Keeps every delta reported, by the file under way, and stops at the call
// numbered `stopAt` (0 the first) when it is set.
struct Recorder {
  std::vector<std::vector<std::uint64_t>> deltas{{}};
  std::optional<std::size_t> stopAt;
  std::size_t calls = 0;

  void NextFile() { deltas.emplace_back(); }
  Progress Function() {
    return [this](std::uint64_t bytes) {
      deltas.back().push_back(bytes);
      return stopAt != calls++;
    };
  }
};

std::uint64_t Sum(const std::vector<std::uint64_t>& deltas) {
  std::uint64_t sum = 0;
  for (const std::uint64_t delta : deltas) {
    sum += delta;
  }
  return sum;
}

// A small file, an empty one, and one of several chunks, with its last
// chunk short.
class ZipProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(install_.path() / "config/VelastoreServer.xml", "<config/>\n");
    testing::WriteFile(install_.path() / "empty.tmp", "");
    testing::WriteFile(install_.path() / "veladatabase.db", large_);
    archive_ = work_.path() / "Site1.zip";
  }

  const std::string large_ = MixedData(2 * kReadSize + 5000);
  const std::vector<const char*> files_ = {"config/VelastoreServer.xml", "empty.tmp",
                                           "veladatabase.db"};
  TempDir install_;
  TempDir work_;
  std::filesystem::path archive_;
};

TEST_F(ZipProgressTest, ZipperReportsEachChunkOfEverySource) {
  Recorder recorder;
  CZipper zipper;
  zipper.SetProgress(recorder.Function());
  // Set before Open, and kept by it.
  ASSERT_TRUE(zipper.Open(archive_.wstring(), install_.WideFolder()));
  for (const char* file : files_) {
    ASSERT_TRUE(zipper.AddFile(install_.Wide(file))) << file;
    recorder.NextFile();
  }
  ASSERT_TRUE(zipper.Close());
  const std::vector<std::vector<std::uint64_t>> expected = {
      {10}, {}, {kReadSize, kReadSize, 5000}, {}};
  EXPECT_EQ(recorder.deltas, expected);

  // Kept by Close and a second Open; an empty function reports nothing.
  ASSERT_TRUE(zipper.Open(archive_.wstring(), install_.WideFolder()));
  ASSERT_TRUE(zipper.AddFile(L"config/VelastoreServer.xml"));
  EXPECT_EQ(recorder.deltas.back(), std::vector<std::uint64_t>{10});
  zipper.SetProgress({});
  EXPECT_TRUE(zipper.AddFile(L"veladatabase.db"));
  EXPECT_EQ(recorder.deltas.back(), std::vector<std::uint64_t>{10});
}

TEST_F(ZipProgressTest, UnzipperReportsWhatItWritesInChunks) {
  // What one report may count at most: a chunk read of stored data, or the
  // inflater's largest piece of output.
  constexpr std::uint64_t kLargestPiece = std::max<std::uint64_t>(kReadSize, 256 * 1024);
  {
    CZipper zipper(archive_.wstring(), install_.WideFolder());
    for (const char* file : files_) {
      ASSERT_TRUE(zipper.AddFile(install_.Wide(file))) << file;
    }
  }
  // Stored data are written as read, deflated data as they inflate.
  testing::RawEntry stored = testing::FileEntry("stored.db", large_);
  stored.declaredSize = large_.size();
  testing::WriteRawArchive(work_.path() / "mixed.zip",
                           {testing::FileEntry("deflated.db", large_), stored});
  struct Case {
    const char* name;
    std::filesystem::path archive;
    std::vector<std::uint64_t> sizes;
  };
  const Case cases[] = {
      {"our archive", archive_, {10, 0, large_.size()}},
      {"deflated and stored", work_.path() / "mixed.zip", {large_.size(), large_.size()}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    CUnzipper unzipper;
    unzipper.SetProgress(recorder.Function());
    ASSERT_TRUE(unzipper.Open(c.archive.wstring())) << c.name;
    ASSERT_TRUE(unzipper.GoToFirstEntry()) << c.name;
    const auto target = work_.path() / c.name;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      ASSERT_TRUE(i == 0 || unzipper.GoToNextEntry()) << c.name;
      ASSERT_TRUE(unzipper.ExtractCurrent(target.wstring())) << c.name << " " << i;
      recorder.NextFile();
      const std::vector<std::uint64_t>& deltas = recorder.deltas[i];
      EXPECT_EQ(Sum(deltas), c.sizes[i]) << c.name << " " << i;
      for (const std::uint64_t delta : deltas) {
        EXPECT_GT(delta, 0u) << c.name << " " << i;
        EXPECT_LE(delta, kLargestPiece) << c.name << " " << i;
      }
      // By pieces of the inflater's output at worst, nowhere near one a byte.
      EXPECT_LE(deltas.size(), c.sizes[i] / (16 * 1024) + 4) << c.name << " " << i;
    }
  }
}

// The first file fits one chunk; the second takes three.
TEST_F(ZipProgressTest, CancelledAddFailsAndTheArchiveKeepsTheEarlierEntries) {
  struct Case {
    const char* name;
    std::size_t stopAt;             // the call that returns false
    std::size_t kept;               // entries added before it
    std::vector<std::string> tree;  // the entries that extract
  };
  const Case cases[] = {
      {"first chunk of the second file", 1, 1, {"VelastoreServer.xml", "empty.tmp"}},
      {"the only chunk of the first file", 0, 0, {"empty.tmp"}},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    recorder.stopAt = c.stopAt;
    const std::vector<std::wstring> sources = {L"config/VelastoreServer.xml", L"veladatabase.db"};
    const std::vector<std::wstring> names = {L"VelastoreServer.xml", L"veladatabase.db"};
    {
      CZipper zipper(archive_.wstring(), install_.WideFolder());
      zipper.SetProgress(recorder.Function());
      for (std::size_t i = 0; i < c.kept; ++i) {
        ASSERT_TRUE(zipper.AddFile(sources[i])) << c.name;
      }
      EXPECT_FALSE(zipper.AddFile(sources[c.kept])) << c.name;
      EXPECT_EQ(FailureText(zipper.lastFailure()),
                FailureText({ZipFailure::Kind::kCancelled, 0, names[c.kept],
                             install_.WideFolder() + sources[c.kept]}))
          << c.name;
      EXPECT_EQ(recorder.calls, c.stopAt + 1) << c.name << ": stopped at once";
      // Still usable after the cancellation, as after any failed add.
      zipper.SetProgress({});
      EXPECT_TRUE(zipper.AddFile(L"empty.tmp")) << c.name;
      EXPECT_TRUE(zipper.Close()) << c.name;
    }

    // The entries before stand whole; the cancelled one is never taken for
    // a whole file.
    CUnzipper unzipper(archive_.wstring());
    ASSERT_EQ(unzipper.EntryCount(), c.kept + 2) << c.name;
    const auto target = work_.path() / c.name;
    ASSERT_TRUE(unzipper.GoToFirstEntry());
    for (std::size_t i = 0; i < c.kept; ++i) {
      EXPECT_TRUE(unzipper.ExtractCurrent(target.wstring())) << c.name;
      EXPECT_EQ(testing::ReadFile(target / std::filesystem::path(names[i])),
                testing::ReadFile(install_.path() / std::filesystem::path(sources[i])))
          << c.name;
      ASSERT_TRUE(unzipper.GoToNextEntry());
    }
    EXPECT_FALSE(unzipper.ExtractCurrent(target.wstring())) << c.name;
    EXPECT_EQ(unzipper.lastFailure().kind, ZipFailure::Kind::kDamaged) << c.name;
    ASSERT_TRUE(unzipper.GoToNextEntry());
    EXPECT_TRUE(unzipper.ExtractCurrent(target.wstring())) << c.name;
    EXPECT_EQ(ListTree(target), c.tree) << c.name;
  }
}

TEST_F(ZipProgressTest, CancelledExtractionLeavesNoPartOfTheEntry) {
  {
    CZipper zipper(archive_.wstring(), install_.WideFolder());
    ASSERT_TRUE(zipper.AddFileUnder(L"config/VelastoreServer.xml", L"config"));
    ASSERT_TRUE(zipper.AddFile(L"veladatabase.db"));
    ASSERT_TRUE(zipper.AddFile(L"empty.tmp"));
  }
  struct Case {
    const char* name;
    std::size_t stopAt;  // the call that returns false
    std::wstring entry;
    const char* path;               // of the entry below the target
    std::vector<std::string> tree;  // what is left below the target
  };
  const Case cases[] = {
      {"in the middle of the second entry",
       1,
       L"veladatabase.db",
       "veladatabase.db",
       {"config/", "config/VelastoreServer.xml", "veladatabase.db"}},
      // All of its data were written, and still the entry does not stand.
      {"after the only chunk of the first entry",
       0,
       L"config\\VelastoreServer.xml",
       "config/VelastoreServer.xml",
       {"config/", "veladatabase.db"}},
  };
  for (const Case& c : cases) {
    const auto target = work_.path() / c.name;
    // A file of the cancelled entry's name from before stays as it was.
    testing::WriteFile(target / "veladatabase.db", "before");
    Recorder recorder;
    recorder.stopAt = c.stopAt;
    CUnzipper unzipper(archive_.wstring());
    unzipper.SetProgress(recorder.Function());
    EXPECT_FALSE(unzipper.ExtractAll(target.wstring())) << c.name;
    EXPECT_EQ(FailureText(unzipper.lastFailure()),
              FailureText({ZipFailure::Kind::kCancelled, 0, c.entry,
                           (target / c.path).make_preferred().wstring()}))
        << c.name;
    EXPECT_EQ(recorder.calls, c.stopAt + 1) << c.name << ": stopped at once";
    EXPECT_EQ(ListTree(target), c.tree) << c.name << ": no temporary file left";
    EXPECT_EQ(testing::ReadFile(target / "veladatabase.db"), "before") << c.name;
    if (c.stopAt > 0) {
      EXPECT_EQ(testing::ReadFile(target / "config/VelastoreServer.xml"), "<config/>\n") << c.name;
    }
  }
}

}  // namespace
}  // namespace portavo
