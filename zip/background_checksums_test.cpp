// BackgroundChecksums and the zipper and unzipper that use it: the sums of
// pieces handed to the thread are the sums of the whole, and an entry's
// SHA-256 and CRC come out right while the data are deflated, inflated or
// written beside them (run under ThreadSanitizer as a threaded test).
#include "zip/background_checksums.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "testing/temp_dir.h"
#include "zip/deflate_codec.h"
#include "zip/unzipper.h"
#include "zip/zip_test_util.h"
#include "zip/zipper.h"

namespace portavo::zip_internal {
namespace {

const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

crypto::Sha256::Digest WholeSha256(const std::string& data) {
  crypto::Sha256 sha256;
  crypto::Sha256::Digest digest{};
  EXPECT_TRUE(sha256.Update({Bytes(data), data.size()}) && sha256.Final(digest));
  return digest;
}

std::string Data(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t state = 3;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return data;
}

TEST(BackgroundChecksumsTest, PiecesSumToTheWholeAndFinalStartsAnew) {
  BackgroundChecksums checksums;
  ASSERT_TRUE(checksums.ok());
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3000000}}) {
    const std::string data = Data(size);
    // In uneven pieces, each waited for before the next, as the zipper
    // does, and the last one left to Final.
    for (std::size_t at = 0; at < size; at += 65537) {
      checksums.Hash({Bytes(data) + at, std::min<std::size_t>(65537, size - at)});
      if (at + 65537 < size) {
        EXPECT_TRUE(checksums.Wait());
      }
    }
    crypto::Sha256::Digest digest{};
    std::uint32_t crc = 1;
    ASSERT_TRUE(checksums.Final(digest, crc));
    EXPECT_EQ(digest, WholeSha256(data)) << size;
    EXPECT_EQ(crc, Crc32(0, Bytes(data), data.size())) << size;
  }
}

// The zipper's entries, plain and encrypted, many in a row: each entry's
// digest is its file's, and its CRC checks out on extraction.
TEST(BackgroundChecksumsTest, ZipperEntriesCarryTheirFilesSums) {
  testing::TempDir work;
  const std::string data = Data(5 << 20);
  testing::WriteFile(work.path() / "large.db", data);
  testing::WriteFile(work.path() / "small.txt", "a small file\n");
  for (const bool encrypted : {false, true}) {
    const std::filesystem::path archive = work.path() / "out.zip";
    {
      CZipper zipper(archive.wstring(), work.WideFolder());
      if (encrypted) {
        zipper.SetPassphrase("threads");
      }
      for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(zipper.AddFileUnder(L"large.db", L"r" + std::to_wstring(round)));
        ASSERT_TRUE(zipper.lastEntrySha256().has_value());
        EXPECT_EQ(*zipper.lastEntrySha256(), WholeSha256(data));
        ASSERT_TRUE(zipper.AddFileUnder(L"small.txt", L"r" + std::to_wstring(round)));
      }
      ASSERT_TRUE(zipper.Close());
    }
    CUnzipper unzipper(archive.wstring());
    if (encrypted) {
      unzipper.SetPassphrase("threads");
    }
    EXPECT_TRUE(unzipper.ExtractAll(work.Wide(encrypted ? "aes" : "plain")))
        << testing::FailureText(unzipper.lastFailure());
    EXPECT_TRUE(
        testing::ReadFile(work.path() / (encrypted ? "aes" : "plain") / "r2" / "large.db") == data);
  }
}

// The unzipper sums each entry on the thread while it inflates and writes
// the next piece: every entry's digest is its data's, deflated or stored
// over many read chunks, and a stored entry whose CRC is wrong is refused
// once its sums end, the entries before it kept.
TEST(BackgroundChecksumsTest, UnzipperEntriesAreSummedBesideTheWriting) {
  testing::TempDir work;
  const std::string large = Data(3 << 20);
  const std::string other = Data(700000).substr(1000);
  testing::RawEntry stored = testing::FileEntry("stored.db", large);
  stored.declaredSize = large.size();
  testing::RawEntry badCrc = testing::FileEntry("bad.db", other);
  badCrc.crc = 0x12345678u;
  const std::filesystem::path archive = work.path() / "mixed.zip";
  testing::WriteRawArchive(archive, {testing::FileEntry("deflated.db", large), stored,
                                     testing::FileEntry("other.db", other), badCrc});
  CUnzipper unzipper(archive.wstring());
  std::vector<std::pair<std::wstring, crypto::Sha256::Digest>> digests;
  EXPECT_FALSE(unzipper.ExtractAll(work.Wide("out"), [&](const ZipEntryInfo& info) {
    ASSERT_TRUE(unzipper.lastEntrySha256().has_value());
    digests.emplace_back(info.name, *unzipper.lastEntrySha256());
  }));
  EXPECT_EQ(unzipper.lastFailure().kind, ZipFailure::Kind::kDamaged);
  EXPECT_EQ(unzipper.lastFailure().entry, L"bad.db");
  ASSERT_EQ(digests.size(), 3u);
  EXPECT_EQ(digests[0].second, WholeSha256(large));
  EXPECT_EQ(digests[1].second, WholeSha256(large));
  EXPECT_EQ(digests[2].second, WholeSha256(other));
  EXPECT_TRUE(testing::ReadFile(work.path() / "out" / "stored.db") == large);
  EXPECT_FALSE(std::filesystem::exists(work.path() / "out" / "bad.db"));
}

}  // namespace
}  // namespace portavo::zip_internal
