// Entries encrypted with AES (AE-2, AES-256) by CZipper and read back by
// CUnzipper: the round trip, the passphrase, damage and tampering, ZIP64,
// and the SHA-256 of each entry's data on both sides.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "testing/temp_dir.h"
#include "zip/unzipper.h"
#include "zip/zip_test_util.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

using testing::ListArchive;
using testing::ListTree;
using testing::TempDir;

constexpr char kPassphrase[] = "correct horse battery staple";

// Text with runs of random bytes: several reads, some deflate blocks stored.
std::string MixedData(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t state = 2463534242u;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    data[i] =
        (i / 8192) % 3 == 2 ? static_cast<char>(state >> 24) : "<Entry port=\"389\"/>\n"[i % 20];
  }
  return data;
}

crypto::Sha256::Digest Sha256Of(const std::string& data) {
  crypto::Sha256 hash;
  crypto::Sha256::Digest digest{};
  EXPECT_TRUE(hash.Update({reinterpret_cast<const unsigned char*>(data.data()), data.size()}));
  EXPECT_TRUE(hash.Final(digest));
  return digest;
}

std::uint16_t Read16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

std::uint32_t Read32(const std::string& bytes, std::size_t at) {
  return Read16(bytes, at) | static_cast<std::uint32_t>(Read16(bytes, at + 2)) << 16;
}

// Makes the ZIP64 threshold reachable in a test.
class Zip64Zipper : public CZipper {
 public:
  explicit Zip64Zipper(std::uint64_t threshold) { SetZip64Threshold(threshold); }
};

class ZipAesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = {{"empty.txt", ""},
              {"config/VelastoreServer.xml", "<Server port=\"389\"/>\n"},
              {"databases/veladatabase.db", MixedData(300000)}};
    for (const auto& [name, data] : files_) {
      testing::WriteFile(install_.path() / name, data);
    }
  }

  // Adds every file to `zipper`, encrypted with `passphrase` (empty: plain),
  // checking the digest of each.
  void AddAll(CZipper& zipper, const std::string& passphrase) {
    ASSERT_TRUE(zipper.Open(archive_.wstring(), install_.WideFolder()));
    zipper.SetPassphrase(passphrase);
    for (const auto& [name, data] : files_) {
      const std::wstring wide(name.begin(), name.end());
      const std::size_t slash = wide.rfind(L'/');
      ASSERT_TRUE(
          zipper.AddFileUnder(wide, slash == std::wstring::npos ? L"" : wide.substr(0, slash)))
          << testing::FailureText(zipper.lastFailure());
      EXPECT_EQ(zipper.lastEntrySha256(), Sha256Of(data)) << name;
    }
    ASSERT_TRUE(zipper.Close()) << testing::FailureText(zipper.lastFailure());
  }

  // Extracts the archive with `passphrase` entry by entry into "out",
  // checking the files and the digest of each.
  void ExtractAndCompare(const std::string& passphrase) {
    CUnzipper unzipper(archive_.wstring());
    unzipper.SetPassphrase(passphrase);
    ASSERT_TRUE(unzipper.CheckEntries()) << testing::FailureText(unzipper.lastFailure());
    std::size_t index = 0;
    for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry(), ++index) {
      ASSERT_TRUE(unzipper.ExtractCurrent(out_.wstring()))
          << testing::FailureText(unzipper.lastFailure());
      ASSERT_LT(index, files_.size());
      EXPECT_EQ(unzipper.lastEntrySha256(), Sha256Of(files_[index].second));
      EXPECT_EQ(testing::ReadFile(out_ / files_[index].first), files_[index].second);
    }
    EXPECT_EQ(index, files_.size());
  }

  TempDir install_;
  TempDir work_;
  std::filesystem::path archive_ = work_.path() / "Site1.zip";
  std::filesystem::path out_ = work_.path() / "out";
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(ZipAesTest, EncryptedEntriesRoundTrip) {
  CZipper zipper;
  AddAll(zipper, kPassphrase);
  const std::vector<ZipEntryInfo> entries = ListArchive(archive_);
  ASSERT_EQ(entries.size(), files_.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntryInfo& entry = entries[i];
    SCOPED_TRACE(files_[i].first);
    EXPECT_TRUE(entry.encrypted());
    EXPECT_EQ(entry.compressionMethod, 99u);
    EXPECT_EQ(entry.aes, (ZipAesField{2, 3, 8})) << "AE-2, AES-256, deflated";
    EXPECT_EQ(entry.flags & 1u, 1u);
    EXPECT_EQ(entry.versionNeeded, 51u);
    EXPECT_EQ(entry.crc32, 0u) << "AE-2";
    EXPECT_EQ(entry.uncompressedSize, files_[i].second.size());
  }
  // Salt 16, verifier 2, the deflated data (2 bytes for no data), code 10.
  EXPECT_EQ(entries[0].compressedSize, 16u + 2u + 2u + 10u);
  // The local headers say the same (minizip wrote 20 and 8 there first).
  const std::string bytes = testing::ReadFile(archive_);
  EXPECT_EQ(Read16(bytes, 4), 51u);
  EXPECT_EQ(Read16(bytes, 8), 99u);
  // The data do not show: the database's text is not in the archive.
  EXPECT_EQ(bytes.find("<Entry port"), std::string::npos);

  ExtractAndCompare(kPassphrase);
  // ExtractAll too, and two archives of one passphrase differ (their salts).
  const std::string first = bytes;
  AddAll(zipper, kPassphrase);
  EXPECT_NE(testing::ReadFile(archive_).substr(40, 200), first.substr(40, 200));
  std::filesystem::remove_all(out_);
  CUnzipper unzipper(archive_.wstring());
  unzipper.SetPassphrase(kPassphrase);
  ASSERT_TRUE(unzipper.ExtractAll(out_.wstring())) << testing::FailureText(unzipper.lastFailure());
  EXPECT_EQ(ListTree(out_),
            (std::vector<std::string>{"config/", "config/VelastoreServer.xml", "databases/",
                                      "databases/veladatabase.db", "empty.txt"}));
}

TEST_F(ZipAesTest, WithoutAPassphraseEntriesStayPlainAndHaveTheirDigest) {
  CZipper zipper;
  AddAll(zipper, "");
  const std::string plain = testing::ReadFile(archive_);
  for (const ZipEntryInfo& entry : ListArchive(archive_)) {
    EXPECT_FALSE(entry.encrypted());
    EXPECT_EQ(entry.compressionMethod, 8u);
    EXPECT_EQ(entry.versionNeeded, 20u);
    EXPECT_FALSE(entry.aes.has_value());
  }
  ExtractAndCompare("");
  std::filesystem::remove_all(out_);
  ExtractAndCompare("a passphrase no entry needs");

  // A passphrase set and taken back leaves the archive as it was.
  ASSERT_TRUE(zipper.Open(archive_.wstring(), install_.WideFolder()));
  zipper.SetPassphrase(kPassphrase);
  zipper.SetPassphrase("");
  for (const auto& [name, data] : files_) {
    const std::wstring wide(name.begin(), name.end());
    const std::size_t slash = wide.rfind(L'/');
    ASSERT_TRUE(
        zipper.AddFileUnder(wide, slash == std::wstring::npos ? L"" : wide.substr(0, slash)));
  }
  ASSERT_TRUE(zipper.Close());
  EXPECT_EQ(testing::ReadFile(archive_).size(), plain.size());
  EXPECT_FALSE(CUnzipper(archive_.wstring()).HasEncryptedEntries().value_or(true));
}

TEST_F(ZipAesTest, EncryptedEntriesPastTheZip64Threshold) {
  Zip64Zipper zipper(0);  // every entry, the empty one too
  AddAll(zipper, kPassphrase);
  const std::string bytes = testing::ReadFile(archive_);
  EXPECT_EQ(Read16(bytes, 4), 51u) << "AES needs more than ZIP64's 4.5";
  ASSERT_GE(Read16(bytes, 28), 4u + 11u);
  const std::size_t extra = 30u + Read16(bytes, 26);
  const std::string fields = bytes.substr(extra, Read16(bytes, 28));
  EXPECT_NE(fields.find(std::string("\x01\x00\x10\x00", 4)), std::string::npos) << "ZIP64";
  EXPECT_NE(fields.find(std::string("\x01\x99\x07\x00", 4)), std::string::npos) << "0x9901";
  ExtractAndCompare(kPassphrase);
}

TEST_F(ZipAesTest, PassphraseIsCheckedBeforeAnythingIsWritten) {
  CZipper zipper;
  AddAll(zipper, kPassphrase);
  struct Case {
    const char* name;
    std::string passphrase;
    ZipFailure::Kind kind;
  };
  const Case cases[] = {
      {"no passphrase", "", ZipFailure::Kind::kNoPassphrase},
      {"wrong passphrase", "correct horse battery stapler", ZipFailure::Kind::kWrongPassphrase},
      {"case differs", "Correct horse battery staple", ZipFailure::Kind::kWrongPassphrase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CUnzipper unzipper(archive_.wstring());
    unzipper.SetPassphrase(c.passphrase);
    EXPECT_EQ(unzipper.HasEncryptedEntries(), std::optional<bool>(true));
    EXPECT_TRUE(unzipper.CheckEntries()) << "the passphrase is the extraction's to check";
    EXPECT_FALSE(unzipper.ExtractAll(out_.wstring()));
    const ZipFailure expected{c.kind, 0, L"empty.txt", archive_.wstring()};
    EXPECT_EQ(testing::FailureText(unzipper.lastFailure()), testing::FailureText(expected));
    EXPECT_FALSE(std::filesystem::exists(out_ / "empty.txt"));
    ASSERT_TRUE(unzipper.GoToFirstEntry() && unzipper.GoToNextEntry());
    EXPECT_FALSE(unzipper.CheckPassphrase());
    EXPECT_EQ(unzipper.lastFailure().kind, c.kind);
    EXPECT_FALSE(unzipper.ExtractCurrent(out_.wstring()));
    EXPECT_EQ(unzipper.lastFailure().kind, c.kind);
    EXPECT_FALSE(unzipper.lastEntrySha256().has_value());
    // The passphrase never shows in the record.
    EXPECT_EQ(testing::FailureText(unzipper.lastFailure()).find("horse"), std::string::npos);
  }
  std::filesystem::remove_all(out_);
  CUnzipper unzipper(archive_.wstring());
  unzipper.SetPassphrase(kPassphrase);
  ASSERT_TRUE(unzipper.GoToFirstEntry());
  EXPECT_TRUE(unzipper.CheckPassphrase()) << testing::FailureText(unzipper.lastFailure());
}

// Every byte of an encrypted entry counts: a change anywhere is refused,
// with no file left and an existing file of the name untouched.
TEST_F(ZipAesTest, DamagedOrTamperedEntriesLeaveNoFile) {
  files_ = {{"databases/veladatabase.db", MixedData(50000)}};
  testing::WriteFile(install_.path() / files_[0].first, files_[0].second);
  CZipper zipper;
  AddAll(zipper, kPassphrase);
  const std::string good = testing::ReadFile(archive_);
  const std::size_t data = 30u + Read16(good, 26) + Read16(good, 28);  // the salt
  const std::size_t directory = Read32(good, good.size() - 6);
  const std::size_t stored = Read32(good, directory + 20);
  const auto flipped = [&](std::size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // A shorter compressed size in both headers: the code is looked for in
  // the data, and the data end early.
  std::string shorter = good;
  for (const std::size_t at : {std::size_t{18}, directory + 20}) {
    shorter[at] = static_cast<char>(static_cast<unsigned char>(shorter[at]) - 5);
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<ZipFailure::Kind> kinds;  // either may come
  };
  const Case cases[] = {
      // Another salt gives other keys, and almost always another verifier.
      {"salt", flipped(data + 3), {ZipFailure::Kind::kWrongPassphrase, ZipFailure::Kind::kDamaged}},
      {"verifier", flipped(data + 16), {ZipFailure::Kind::kWrongPassphrase}},
      {"first byte of data", flipped(data + 18), {ZipFailure::Kind::kDamaged}},
      {"last byte of data", flipped(data + stored - 11), {ZipFailure::Kind::kDamaged}},
      {"code", flipped(data + stored - 1), {ZipFailure::Kind::kDamaged}},
      {"entry cut short", shorter, {ZipFailure::Kind::kDamaged}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out_);
    testing::WriteFile(out_ / "databases/veladatabase.db", "old");
    testing::WriteFile(archive_, c.bytes);
    CUnzipper unzipper(archive_.wstring());
    unzipper.SetPassphrase(kPassphrase);
    EXPECT_FALSE(unzipper.ExtractAll(out_.wstring()));
    EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), unzipper.lastFailure().kind), c.kinds.end())
        << testing::FailureText(unzipper.lastFailure());
    EXPECT_EQ(unzipper.lastFailure().entry, L"databases\\veladatabase.db");
    EXPECT_EQ(ListTree(out_),
              (std::vector<std::string>{"databases/", "databases/veladatabase.db"}));
    EXPECT_EQ(testing::ReadFile(out_ / "databases/veladatabase.db"), "old");
  }
}

}  // namespace
}  // namespace portavo
