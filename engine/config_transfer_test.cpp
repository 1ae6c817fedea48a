/*
 * Runs Init and the catalogue queries of KConfigTransfer against throwaway folders and compares
 * the resulting state and the recorded log messages. Init is given a folder text, looks for the
 * server program in it and leaves behind the folder and version that later calls build on. The
 * catalogue tests then check the paths made from that folder, with their flags and order. Two
 * tests switch or rely on the current folder, because an empty folder text stands for it.
 */
#include "engine/config_transfer.h"

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/recording_logger.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using portavo::testing::RecordingLogger;
using portavo::testing::TempDir;

// The separator the engine puts after a folder: the system's own.
const std::wstring kSeparator(1, fs::path::preferred_separator);

// `text` with each "/" in the system's form.
std::wstring Native(std::wstring text) {
  std::replace(text.begin(), text.end(), L'/', static_cast<wchar_t>(fs::path::preferred_separator));
  return text;
}

class Engine final : public KConfigTransfer {
 public:
  using KConfigTransfer::KConfigTransfer;
};

class ConfigTransferTest : public ::testing::Test {
 protected:
  // Declared before the engine, which holds a pointer to it: members are destroyed in reverse
  // order, so the logger outlives its user.
  RecordingLogger logger_;
  Engine engine_{&logger_};
  TempDir dir_;
};

TEST_F(ConfigTransferTest, InitFindsTheServerAndReadsItsVersion) {
  fs::copy_file(PORTAVO_STAMPED_PROGRAM, dir_.path() / "VelaServer.exe");
  const std::wstring folder = dir_.path().wstring();  // no trailing separator
  ASSERT_TRUE(engine_.Init(folder));
  // ArchiveFolderOf cuts this text off as a plain prefix, so the closing separator is what keeps a
  // sibling such as "/srv/Velastore" from matching "/srv/Vela".
  EXPECT_EQ(engine_.installFolder(), folder + kSeparator);
  EXPECT_EQ(engine_.serverVersion(), L"3.5.0.17");
  EXPECT_TRUE(logger_.messages().empty());

  // A folder text that already ends in a separator ("/" on every system) is
  // kept as it is.
  for (const std::wstring& separator : {kSeparator, std::wstring(L"/")}) {
    ASSERT_TRUE(engine_.Init(folder + separator));
    EXPECT_EQ(engine_.installFolder(), folder + separator);
  }
}

TEST_F(ConfigTransferTest, ServerWithoutVersionGivesEmptyVersion) {
  // A script carries no version data, yet Init succeeds: finding the file is enough.
  portavo::testing::WriteFile(dir_.path() / "VelaServer.exe", "#!/bin/sh\n");
  ASSERT_TRUE(engine_.Init(dir_.WideFolder()));
  EXPECT_EQ(engine_.serverVersion(), L"");
  // With no version known, the check has nothing to compare against and accepts an empty text as
  // well as a high number.
  EXPECT_TRUE(engine_.IsVersionSupported(""));
  EXPECT_TRUE(engine_.IsVersionSupported("9.9.9.9"));
}

TEST_F(ConfigTransferTest, FailingInitAfterAGoodOneKeepsTheVersion) {
  fs::copy_file(PORTAVO_STAMPED_PROGRAM, dir_.path() / "VelaServer.exe");
  ASSERT_TRUE(engine_.Init(dir_.WideFolder()));
  TempDir other;
  EXPECT_FALSE(engine_.Init(other.path().wstring()));
  // Init takes over the new folder even when it returns false; only the version still comes from
  // the last success.
  EXPECT_EQ(engine_.installFolder(), other.WideFolder());
  EXPECT_EQ(engine_.serverVersion(), L"3.5.0.17");
  ASSERT_EQ(logger_.messages().size(), 1u);
  const auto& message = logger_.messages()[0];
  EXPECT_EQ(message.kind, KLogKind::kError);
  EXPECT_EQ(message.source, L"KConfigTransfer::Init");
  EXPECT_EQ(message.text, L"File not found '" + other.WideFolder() + L"VelaServer.exe'.");
}

TEST_F(ConfigTransferTest, InitWithEmptyTextLooksInTheCurrentFolder) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path());
  const bool missing = engine_.Init(L"");
  portavo::testing::WriteFile(dir_.path() / "VelaServer.exe", "x");
  const bool present = engine_.Init(L"");
  // The current folder belongs to the whole process, so it is restored before the first check; the
  // results wait in plain variables until then.
  fs::current_path(old);
  EXPECT_FALSE(missing);
  EXPECT_TRUE(present);
  EXPECT_EQ(engine_.installFolder(), L"");
  EXPECT_EQ(logger_.Texts(KLogKind::kError),
            std::vector<std::wstring>{L"File not found 'VelaServer.exe'."});
}

TEST_F(ConfigTransferTest, CatalogueOrderAndFlags) {
#ifdef _WIN32
  const std::wstring root = L"C:\\srv\\vela\\";
#else
  const std::wstring root = L"/srv/vela/";
#endif
  // The result is ignored, since the folder is taken whether or not a server is there.
  engine_.Init(root.substr(0, root.size() - 1));

  TransferList files;
  engine_.GetConfigFiles(files);
  // The number is the optional flag. ExportFiles skips entries with 1, so only the two with 0
  // reach the archive in that step.
  const TransferList expectedFiles{
      {1, root + Native(L"config/AccessProfiles.xml")},
      {1, root + Native(L"config/LDAPDatabase.xml")},
      {0, root + Native(L"config/VelastoreServer.xml")},
      {1, root + Native(L"config/velalocations.xml")},
      {0, root + Native(L"config/Replicators.xml")},
      {1, root + Native(L"databases/userdatabase.db")},
  };
  EXPECT_EQ(files, expectedFiles);

  TransferList hives;
  engine_.GetRegistryHives(hives);
  const TransferList expectedHives{
      {0, L"HKLM\\Software\\KELVARO\\Velastore3.5\\Server"},
      {1, L"HKCU\\Software\\KELVARO\\Velastore3.5\\Server"},
  };
  EXPECT_EQ(hives, expectedHives);

  TransferList databases;
  engine_.GetDatabases(databases);
  // The user database is also in the file list, but its 1 there keeps it out of that step;
  // ExportDatabase packs it, so it is stored once.
  const TransferList expectedDatabases{
      {0, root + Native(L"databases/veladatabase.db")},
      {1, root + Native(L"databases/userdatabase.db")},
  };
  EXPECT_EQ(databases, expectedDatabases);
}

TEST_F(ConfigTransferTest, CatalogueOperationsOnlyAppend) {
  TransferList files;
  engine_.GetConfigFiles(files);
  engine_.GetConfigFiles(files);
  // Two calls with 6 entries each: the list is not cleared, so a caller who wants one catalogue
  // must pass an empty list.
  ASSERT_EQ(files.size(), 12u);
  const TransferList first(files.begin(), std::next(files.begin(), 6));
  const TransferList second(std::next(files.begin(), 6), files.end());
  EXPECT_EQ(first, second);
  // Before Init the paths are relative to the current folder.
  EXPECT_EQ(files.front().path, Native(L"config/AccessProfiles.xml"));
}

}  // namespace
}  // namespace portavo
