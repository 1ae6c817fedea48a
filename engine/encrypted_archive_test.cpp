// Encrypted and authenticated archives against the real engine, as a
// hostile archive's author would try them: every way of changing an
// archive without its passphrase, and with it (re-packed entry by entry,
// so that every entry is validly encrypted), must be refused before
// anything changes; the backup of an import with a passphrase is encrypted
// and brings the installation back.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/archive_authenticity.h"
#include "engine/backup_record.h"
#include "engine/manifest.h"
#include "engine/transfer_test_fixture.h"
#include "platform/crypto/crypto.h"
#include "platform/system/file_system.h"
#include "platform/system/secret.h"
#include "util/files.h"
#include "util/path.h"
#include "zip/unzipper.h"
#include "zip/zipper.h"

namespace portavo::testing {
namespace {

constexpr std::string_view kPassphrase = "Kelvaro s3cret \xC3\xA4\xC3\xB6";  // "ä", "ö" in UTF-8
constexpr std::string_view kBackupName = "VelastoreBackup_20160302090503.zip";

SecretText Secret(std::string_view text) {
  SecretText secret;
  secret.Append(text);
  return secret;
}

// One entry of an archive: its name as stored ("\" separators), its data,
// and whether it is encrypted when packed again.
struct Entry {
  std::string name;
  std::string data;
  bool encrypted = true;
};

// The entry `name`; a failure, and a stand-in to change, when there is none.
Entry& FindEntry(std::vector<Entry>& entries, std::string_view name) {
  for (Entry& entry : entries) {
    if (entry.name == name) {
      return entry;
    }
  }
  ADD_FAILURE() << "no entry " << name;
  static Entry none;
  return none;
}

std::string FirstHive(const std::vector<Entry>& entries) {
  for (const Entry& entry : entries) {
    if (entry.name.starts_with("~mr")) {
      return entry.name;
    }
  }
  ADD_FAILURE() << "no registry file in the archive";
  return {};
}

// What the central directory says of an entry, read from the archive's
// bytes without the zip layer: its name, method, and where its data (for
// AES the salt, the verifier, the encrypted data and the code) lie.
struct DirectoryRecord {
  std::string name;
  unsigned method = 0;
  std::size_t dataStart = 0;
  std::size_t dataSize = 0;
};

std::size_t Little(const std::string& bytes, std::size_t at, int size) {
  std::size_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  }
  return value;
}

// The archives here are small and have no comment: no ZIP64 records.
std::vector<DirectoryRecord> ReadDirectory(const std::string& bytes) {
  std::vector<DirectoryRecord> records;
  const std::size_t end = bytes.rfind("PK\x05\x06");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no end record";
    return records;
  }
  std::size_t at = Little(bytes, end + 16, 4);
  for (std::size_t i = Little(bytes, end + 10, 2); i > 0; --i) {
    DirectoryRecord record;
    const std::size_t nameSize = Little(bytes, at + 28, 2);
    record.name = bytes.substr(at + 46, nameSize);
    record.method = static_cast<unsigned>(Little(bytes, at + 10, 2));
    record.dataSize = Little(bytes, at + 20, 4);
    const std::size_t local = Little(bytes, at + 42, 4);
    record.dataStart = local + 30 + Little(bytes, local + 26, 2) + Little(bytes, local + 28, 2);
    records.push_back(record);
    at += 46 + nameSize + Little(bytes, at + 30, 2) + Little(bytes, at + 32, 2);
  }
  return records;
}

// The manifest `text` as it was written before manifests recorded digests.
std::string WithoutDigests(const std::string& text) {
  tinyxml2::XMLDocument document;
  EXPECT_EQ(document.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
  for (tinyxml2::XMLElement* group = document.RootElement()->FirstChildElement(); group != nullptr;
       group = group->NextSiblingElement()) {
    for (tinyxml2::XMLElement* entry = group->FirstChildElement(); entry != nullptr;
         entry = entry->NextSiblingElement()) {
      entry->DeleteAttribute(manifest::kSha256Attribute);
    }
  }
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  return printer.CStr();
}

class EncryptedArchiveTest : public TransferTest {
 protected:
  // The installation's files, the backups included, and the server's
  // registry values: what a refused import must leave as it was.
  struct State {
    std::map<std::string, std::string> files;
    std::vector<std::wstring> registry;
    bool operator==(const State&) const = default;
  };
  State Current() {
    return {Snapshot(install_),
            {RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Port"),
             RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Extra"),
             RegistryString(RegistryRoot::kCurrentUser, kServerBranch, L"Layout")}};
  }

  // Exports the installation to `name` in the test's folder, encrypted
  // with `passphrase` unless it is empty.
  fs::path ExportAs(std::string_view name, std::string_view passphrase = kPassphrase) {
    const fs::path archive = dir_.path() / name;
    engine_.SetPassphrase(Secret(passphrase));
    EXPECT_TRUE(engine_.Export(archive.wstring()));
    engine_.SetPassphrase({});
    return archive;
  }

  // Every entry of `archive` in archive order, opened with `passphrase`,
  // marked encrypted as the archive has it.
  std::vector<Entry> Unpack(const fs::path& archive, std::string_view passphrase = kPassphrase) {
    const fs::path folder = dir_.path() / ("unpacked-" + std::to_string(++unpacked_));
    CUnzipper unzipper(archive.wstring());
    unzipper.SetPassphrase(passphrase);
    std::vector<Entry> entries;
    EXPECT_TRUE(unzipper.ExtractAll(folder.wstring(), [&](const ZipEntryInfo& info) {
      if (!info.isFolder) {
        entries.push_back({Narrow(info.name), {}, info.encrypted()});
      }
    })) << FailureName(unzipper.lastFailure());
    for (Entry& entry : entries) {
      entry.data = ReadFile(folder / fs::path(ArchiveToNativePath(Utf8ToWideLenient(entry.name))));
    }
    fs::remove_all(folder);
    return entries;
  }

  // Writes `entries` into a new archive through CZipper, the encrypted
  // ones with `passphrase`.
  void Pack(const fs::path& archive, const std::vector<Entry>& entries,
            std::string_view passphrase = kPassphrase) {
    const fs::path staging = dir_.path() / "staging";
    fs::remove_all(staging);
    CZipper zipper(archive.wstring());
    for (const Entry& entry : entries) {
      const std::wstring name = Utf8ToWideLenient(entry.name);
      const std::size_t slash = name.rfind(L'\\');
      const std::wstring folder = slash == std::wstring::npos ? L"" : name.substr(0, slash);
      const fs::path source = staging / fs::path(ArchiveToNativePath(name));
      WriteFile(source, entry.data);
      zipper.SetPassphrase(entry.encrypted ? passphrase : std::string_view());
      ASSERT_TRUE(zipper.AddFileUnder(source.wstring(), folder)) << entry.name;
    }
    ASSERT_TRUE(zipper.Close());
  }

  // Imports `archive` with `passphrase`, expects the refusal `error` (the
  // one error logged) and nothing changed: no file, registry value, backup
  // or line of the record of backups, no scratch folder once the caller
  // removed the one handed back (none is handed back when the archive is
  // refused before anything is `unpacked`). A refused ImportPrepare is
  // what keeps the caller from stopping the server. Verifying says the
  // same.
  void ExpectRefused(const fs::path& archive, std::string_view passphrase,
                     const std::wstring& error, bool unpacked) {
    const State before = Current();
    engine_.SetPassphrase(Secret(passphrase));
    for (const bool verify : {false, true}) {
      SCOPED_TRACE(verify ? "verify" : "import");
      logger_.Clear();
      std::wstring scratch = L"stale";
      if (verify) {
        EXPECT_FALSE(engine_.VerifyArchive(archive.wstring()));
      } else {
        EXPECT_FALSE(engine_.ImportPrepare(archive.wstring(), scratch));
        EXPECT_EQ(scratch.empty(), !unpacked);
        if (!scratch.empty()) {
          DeleteFolderTree(scratch);
        }
      }
      EXPECT_EQ(logger_.Texts(KLogKind::kError), std::vector<std::wstring>{error});
      EXPECT_TRUE(Current() == before);
    }
    engine_.SetPassphrase({});
  }

  static std::string FailureName(const ZipFailure& failure) {
    return Narrow(ZipFailureKindName(failure.kind)) + " " + Narrow(failure.entry);
  }

  std::wstring PrepareError(std::wstring_view archiveFailure, const fs::path& archive) const {
    return L"Unable to unpack the archive '" + archive.wstring() + L"': " +
           std::wstring(archiveFailure);
  }

  int unpacked_ = 0;
};

std::wstring Mismatch(std::string_view entry) {
  return EntryMismatchText(Utf8ToWideLenient(entry));
}

std::wstring WideText(std::string_view text) { return Utf8ToWideLenient(text); }

TEST_F(EncryptedArchiveTest, AnExportWithAPassphraseEncryptsEveryEntryAndImports) {
  const fs::path archive = ExportAs("Site1.zip");
  const std::vector<DirectoryRecord> records = ReadDirectory(ReadFile(archive));
  ASSERT_EQ(records.size(), 7u);
  for (const DirectoryRecord& record : records) {
    EXPECT_EQ(record.method, 99u) << record.name;
  }
  EXPECT_EQ(records.back().name, "content.xml");

  // The manifest lists every other entry with the SHA-256 of its data.
  const std::vector<Entry> entries = Unpack(archive);
  ASSERT_EQ(entries.size(), records.size());
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.Parse(entries.back().data.c_str()), tinyxml2::XML_SUCCESS);
  const std::vector<ManifestEntryDigest> listed = ListManifestDigests(document.RootElement());
  ASSERT_EQ(listed.size(), entries.size() - 1);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(Narrow(listed[i].name), entries[i].name);
    ASSERT_EQ(listed[i].record, ManifestEntryDigest::Record::kGiven);
    crypto::Sha256 sha;
    crypto::Sha256::Digest digest{};
    ASSERT_TRUE(sha.Update(crypto::Bytes(
        reinterpret_cast<const unsigned char*>(entries[i].data.data()), entries[i].data.size())));
    ASSERT_TRUE(sha.Final(digest));
    EXPECT_EQ(listed[i].digest, digest);
  }

  const State exported = Current();
  MoveToStateB();
  engine_.SetPassphrase(Secret(kPassphrase));
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive.wstring(), scratch));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  State imported = Current();
  imported.files.erase("backup");
  imported.files.erase((fs::path("backup") / kBackupName).string());
  imported.files.erase((fs::path("backup") / backup_record::kFileName).string());
  // The merge leaves the value the archive does not hold.
  EXPECT_EQ(imported.registry, (std::vector<std::wstring>{L"389", L"b", L"wide"}));
  imported.registry = exported.registry;
  EXPECT_TRUE(imported == exported);
  EXPECT_TRUE(logger_.Texts(KLogKind::kError).empty());
}

TEST_F(EncryptedArchiveTest, WithoutTheRightPassphraseNothingIsUnpacked) {
  ASSERT_TRUE(engine_.CreateBackup());  // a backup and its record, which must stay as they are
  const fs::path encrypted = ExportAs("Site1.zip");
  const fs::path plain = ExportAs("Plain.zip", "");
  struct Case {
    const char* name;
    const fs::path& archive;
    std::string_view passphrase;
    std::wstring error;
  };
  const Case cases[] = {
      {"no passphrase", encrypted, "", WideText(archive_texts::kNeedsPassphrase)},
      {"a wrong one", encrypted, "Kelvaro s3cret", WideText(archive_texts::kWrongPassphrase)},
      {"one for an archive without encryption", plain, kPassphrase,
       L"The archive '" + plain.wstring() +
           L"' is not encrypted, but a passphrase was given for it: an archive without "
           L"encryption may have been put in the place of the one meant, so it is refused. "
           L"Give no passphrase to take it as it is."},
  };
  WriteFile(install_ / "config/VelastoreServer.xml", "changed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(c.archive, c.passphrase, c.error, /*unpacked=*/false);
  }
}

// Changed with the passphrase, entry by entry: each entry is validly
// encrypted, and only the manifest's digests tell what was changed.
TEST_F(EncryptedArchiveTest, AnArchiveChangedWithThePassphraseIsRefusedNamingTheEntry) {
  ASSERT_TRUE(engine_.CreateBackup());
  const fs::path original = ExportAs("Site1.zip");
  const std::vector<Entry> entries = Unpack(original);
  // Another export of the same passphrase, of another configuration.
  WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"1\"/>");
  const std::vector<Entry> other = Unpack(ExportAs("Other.zip"));
  WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"636\"/>");
  const std::string hive = FirstHive(entries);
  const std::string server = "config\\VelastoreServer.xml";
  struct Case {
    const char* name;
    std::function<void(std::vector<Entry>&)> change;
    std::string named;  // the entry the refusal names
    bool unpacked;
  };
  const Case cases[] = {
      {"a registry file changed",
       [&](auto& e) {
         std::string& data = FindEntry(e, hive).data;
         const std::string port(
             "3\0"
             "8\0"
             "9\0",
             6);  // the file is UTF-16
         data.replace(data.find(port), port.size(),
                      std::string("9\0"
                                  "9\0"
                                  "9\0",
                                  6));
       },
       hive, true},
      {"a database removed",
       [](auto& e) {
         std::erase_if(e, [](const Entry& x) { return x.name == "databases\\userdatabase.db"; });
       },
       "databases\\userdatabase.db", true},
      {"a configuration file renamed",
       [&](auto& e) { FindEntry(e, server).name = "config\\LDAPDatabase.xml"; }, server, true},
      {"a configuration file added",
       [](auto& e) {
         e.insert(e.end() - 1, Entry{"config\\LDAPDatabase.xml", "<Ldap evil/>"});
       },
       "config\\LDAPDatabase.xml", true},
      {"an entry from another export", [&](auto& e) { FindEntry(e, server) = other[0]; }, server,
       true},
      {"the manifest of another export", [&](auto& e) { e.back() = other.back(); }, server, true},
      {"the manifest without digests",
       [](auto& e) { e.back().data = WithoutDigests(e.back().data); }, server, true},
      {"an entry added without encryption",
       [](auto& e) {
         e.insert(e.begin(), Entry{"config\\LDAPDatabase.xml", "<Ldap/>", false});
       },
       "config\\LDAPDatabase.xml", false},
      {"an entry stored again without encryption",
       [&](auto& e) { FindEntry(e, server).encrypted = false; }, server, false},
      {"the manifest replaced by one without encryption",
       [](auto& e) { e.back().encrypted = false; }, "content.xml", false},
  };
  ASSERT_EQ(other[0].name, server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Entry> changed = entries;
    c.change(changed);
    const fs::path archive = dir_.path() / "changed.zip";
    ASSERT_NO_FATAL_FAILURE(Pack(archive, changed));
    ExpectRefused(archive, kPassphrase, Mismatch(c.named), c.unpacked);
  }
  // Packed again unchanged, it imports: the refusals above are the changes'.
  const fs::path same = dir_.path() / "same.zip";
  ASSERT_NO_FATAL_FAILURE(Pack(same, entries));
  engine_.SetPassphrase(Secret(kPassphrase));
  EXPECT_TRUE(engine_.VerifyArchive(same.wstring()));
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(same.wstring(), scratch));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
}

// A byte changed anywhere in an entry's encrypted data or its code: the
// zip layer's authentication code catches it, whatever the entry.
TEST_F(EncryptedArchiveTest, AByteFlippedInAnEntrysDataIsRefusedNamingTheEntry) {
  ASSERT_TRUE(engine_.CreateBackup());
  const fs::path original = ExportAs("Site1.zip");
  const std::string bytes = ReadFile(original);
  const std::vector<DirectoryRecord> records = ReadDirectory(bytes);
  ASSERT_EQ(records.size(), 7u);
  constexpr std::size_t kHead = 16 + 2;  // AES-256's salt and the verifier
  constexpr std::size_t kCode = 10;
  for (const DirectoryRecord& record : records) {
    ASSERT_GT(record.dataSize, kHead + kCode) << record.name;
    for (const auto& [where, at] :
         {std::pair{"data", record.dataStart + kHead + (record.dataSize - kHead - kCode) / 2},
          std::pair{"code", record.dataStart + record.dataSize - 1}}) {
      SCOPED_TRACE(record.name + ", " + where);
      std::string flipped = bytes;
      flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
      const fs::path archive = dir_.path() / "flipped.zip";
      WriteFile(archive, flipped);
      ExpectRefused(archive, kPassphrase,
                    PrepareError(L"the entry <" + Utf8ToWideLenient(record.name) +
                                     L"> is damaged: its data do not match the size and CRC "
                                     L"(encrypted: the authentication code) its header "
                                     L"announces, or overlap another entry's",
                                 archive),
                    /*unpacked=*/true);
    }
    // The verifier: the passphrase that opens every other entry does not
    // open this one, which names it; nothing is unpacked. (A changed salt
    // does the same, but for the one time in 65536 that the verifier it
    // derives matches anyway and the code refuses the entry instead.)
    {
      SCOPED_TRACE(record.name + ", verifier");
      std::string flipped = bytes;
      flipped[record.dataStart + 16] = static_cast<char>(flipped[record.dataStart + 16] ^ 0x01);
      const fs::path archive = dir_.path() / "flipped.zip";
      WriteFile(archive, flipped);
      ExpectRefused(archive, kPassphrase, Mismatch(record.name), /*unpacked=*/false);
    }
  }
}

// Without encryption the digests catch an entry changed with a CRC that
// fits; an archive whose manifest records none (an older one) imports.
TEST_F(EncryptedArchiveTest, APlainArchiveIsCheckedByTheDigestsItsManifestRecords) {
  const std::vector<Entry> entries = Unpack(ExportAs("Site1.zip", ""), "");
  for (const Entry& entry : entries) {
    EXPECT_FALSE(entry.encrypted) << entry.name;
  }
  std::vector<Entry> changed = entries;
  FindEntry(changed, "config\\VelastoreServer.xml").data = "<Server port=\"1\"/>";
  const fs::path archive = dir_.path() / "changed.zip";
  ASSERT_NO_FATAL_FAILURE(Pack(archive, changed, ""));
  ExpectRefused(archive, "", Mismatch("config\\VelastoreServer.xml"), /*unpacked=*/true);

  std::vector<Entry> old = changed;
  old.back().data = WithoutDigests(old.back().data);
  ASSERT_EQ(old.back().data.find("sha256"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Pack(archive, old, ""));
  logger_.Clear();
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive.wstring(), scratch));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"1\"/>");
  EXPECT_TRUE(logger_.Texts(KLogKind::kError).empty());
}

// The import writes its journal into the scratch folder before it unpacks
// the archive there. An entry of the journal's name would replace it with
// records of the archive's making: a "commit" there outweighs every record
// the import adds, so an import killed while it applies would be tidied up
// as committed (the old files aside removed) instead of rolled back. Such an
// entry is refused before anything is unpacked, also in an archive whose
// manifest records no digest, where no other check would see it.
TEST_F(EncryptedArchiveTest, AnEntryOverTheImportsJournalIsRefused) {
  std::vector<Entry> entries = Unpack(ExportAs("Site1.zip", ""), "");
  entries.back().data = WithoutDigests(entries.back().data);
  const std::string forged =
      "{\"step\":\"begin\",\"owner\":\"999999999-1\",\"install\":\"/elsewhere/\"}\n"
      "{\"step\":\"commit\"}\n";
  WriteFile(install_ / "config/VelastoreServer.xml", "changed");
  for (const std::string name : {"transfer.journal", "Transfer.JOURNAL"}) {
    SCOPED_TRACE(name);
    std::vector<Entry> withJournal = entries;
    withJournal.insert(withJournal.begin() + 2, Entry{name, forged, false});
    const fs::path archive = dir_.path() / "journal.zip";
    ASSERT_NO_FATAL_FAILURE(Pack(archive, withJournal, ""));
    ExpectRefused(archive, "",
                  PrepareError(L"the entry <" + Utf8ToWideLenient(name) +
                                   L"> is refused: the import keeps its journal under that name",
                               archive),
                  /*unpacked=*/false);
  }
}

class EncryptedBackupTest : public EncryptedArchiveTest {
 protected:
  // Exports state A encrypted, moves to state B and imports the archive
  // with the passphrase: the backup holds state B.
  void ImportOverStateB() {
    archive_ = ExportAs("Site1.zip");
    MoveToStateB();
    stateB_ = Current();
    engine_.SetPassphrase(Secret(kPassphrase));
    std::wstring scratch;
    ASSERT_TRUE(engine_.ImportPrepare(archive_.wstring(), scratch));
    ASSERT_TRUE(engine_.ImportFinal(scratch));
    engine_.SetPassphrase({});
    ASSERT_EQ(engine_.lastBackupPath(), (backupFolder_ / kBackupName).wstring());
  }

  // The lines of the record, the newest for each name.
  std::vector<BackupRecordEntry> Recorded() {
    std::vector<BackupRecordEntry> entries;
    EXPECT_EQ(ReadBackupRecord(SystemFileSystem(), backupFolder_.string(), entries), 0);
    return LatestByName(std::move(entries));
  }

  BackupProof Prove(const BackupRecordEntry& entry) {
    const fs::path scratch = dir_.path() / "prove";
    fs::create_directories(scratch);
    return ProveBackup(SystemFileSystem(), backupFolder_.string(), entry, scratch.string());
  }

  fs::path archive_;
  fs::path backupFolder_ = install_ / "backup";
  State stateB_;
};

TEST_F(EncryptedBackupTest, TheBackupIsEncryptedWithTheImportsPassphraseAndProvenWithoutIt) {
  ASSERT_NO_FATAL_FAILURE(ImportOverStateB());
  const fs::path backup = backupFolder_ / kBackupName;
  const std::vector<DirectoryRecord> records = ReadDirectory(ReadFile(backup));
  ASSERT_FALSE(records.empty());
  for (const DirectoryRecord& record : records) {
    EXPECT_EQ(record.method, 99u) << record.name;
  }
  for (const auto& [passphrase, kind] :
       {std::pair{std::string_view(), ZipFailure::Kind::kNoPassphrase},
        std::pair{std::string_view("Kelvaro"), ZipFailure::Kind::kWrongPassphrase},
        std::pair{kPassphrase, ZipFailure::Kind::kNone}}) {
    CUnzipper unzipper(backup.wstring());
    unzipper.SetPassphrase(passphrase);
    const fs::path target = dir_.path() / "opened";
    EXPECT_EQ(unzipper.ExtractAll(target.wstring()), kind == ZipFailure::Kind::kNone);
    EXPECT_EQ(unzipper.lastFailure().kind, kind) << FailureName(unzipper.lastFailure());
    fs::remove_all(target);
  }
  // It holds the state the import replaced.
  std::vector<Entry> held = Unpack(backup);
  ASSERT_NE(held.size(), 0u);
  EXPECT_EQ(FindEntry(held, "config\\VelastoreServer.xml").data, "<Server port=\"636\"/>");

  const std::string record = ReadFile(backupFolder_ / backup_record::kFileName);
  ASSERT_TRUE(record.ends_with("\t" + std::string(kBackupName) + "\tencrypted\n")) << record;
  const std::vector<BackupRecordEntry> recorded = Recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_TRUE(recorded[0].encrypted);
  EXPECT_EQ(recorded[0].size, fs::file_size(backup));
  EXPECT_EQ(Prove(recorded[0]), BackupProof::kProven);

  // Look-alikes. In the backup's place, a plain archive of its size: its
  // entries without encryption, the end record's comment making up the
  // difference.
  const std::string encryptedBytes = ReadFile(backup);
  const fs::path plainPath = dir_.path() / "plain.zip";
  ASSERT_NO_FATAL_FAILURE(Pack(plainPath, held, ""));
  std::string plain = ReadFile(plainPath);
  ASSERT_LT(plain.size(), encryptedBytes.size());
  const std::size_t comment = encryptedBytes.size() - plain.size();
  ASSERT_LT(comment, 65536u);
  plain[plain.size() - 2] = static_cast<char>(comment & 0xFF);
  plain[plain.size() - 1] = static_cast<char>(comment >> 8);
  plain += std::string(comment, 'c');
  WriteFile(backup, plain);
  ASSERT_EQ(fs::file_size(backup), recorded[0].size);
  EXPECT_EQ(Prove(recorded[0]), BackupProof::kManifestDiffers);

  // An encrypted backup under a name the record does not hold is no
  // backup; nor is one in the place of a backup recorded in the clear.
  WriteFile(backup, encryptedBytes);
  const std::string unrecorded = "VelastoreBackup_20160302090504.zip";
  fs::copy_file(backup, backupFolder_ / unrecorded);
  for (const BackupRecordEntry& entry : Recorded()) {
    EXPECT_NE(entry.name, unrecorded);
  }
  BackupRecordEntry inTheClear = recorded[0];
  inTheClear.encrypted = false;
  EXPECT_EQ(Prove(inTheClear), BackupProof::kNoManifest);
}

TEST_F(EncryptedBackupTest, ARestoreOfTheEncryptedBackupBringsTheInstallationBack) {
  ASSERT_NO_FATAL_FAILURE(ImportOverStateB());
  const std::wstring backup = engine_.lastBackupPath();
  // Without the passphrase the restore is refused before anything changes.
  const State imported = Current();
  std::wstring scratch;
  EXPECT_FALSE(engine_.ImportPrepare(backup, scratch, ImportMode::kExact));
  EXPECT_EQ(scratch, L"");
  EXPECT_TRUE(Current() == imported);

  engine_.SetPassphrase(Secret(kPassphrase));
  ASSERT_TRUE(engine_.ImportPrepare(backup, scratch, ImportMode::kExact));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  State restored = Current();
  // The restore wrote a backup of its own (of the imported state): all
  // else is state B, exactly.
  EXPECT_TRUE(fs::exists(engine_.lastBackupPath()));
  for (State* state : {&restored, &stateB_}) {
    std::erase_if(state->files, [](const auto& file) { return file.first.starts_with("backup"); });
  }
  EXPECT_TRUE(restored == stateB_);
  EXPECT_EQ(restored.registry, (std::vector<std::wstring>{L"636", L"b", L"<missing>"}));
}

#ifndef _WIN32
std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Runs `command` through the shell: its exit status and what it wrote to
// standard output and standard error.
std::pair<int, std::string> RunShell(const std::string& command) {
  std::string output;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return {-1, "cannot run " + command};
  }
  for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
    output.push_back(static_cast<char>(c));
  }
  return {::pclose(pipe), output};
}

// 7-Zip opens an export (its passphrase's UTF-8 bytes are 7-Zip's) and
// packs its entries again with AES-256: the import takes that archive with
// the passphrase. 7-Zip on Linux unpacks "config\x.xml" as a file of that
// name, which is put back in its folder; packed, it is "config/x.xml", and
// the folders are entries without encryption, which the import reads the
// same. 7-Zip encrypts ZIP entries only with an ASCII passphrase.
TEST_F(EncryptedArchiveTest, AnArchiveThatSevenZipEncryptedImports) {
  if (RunShell("command -v 7zz").first != 0) {
    GTEST_SKIP() << "7zz is not installed";
  }
  const fs::path archive = ExportAs("Site1.zip");
  const fs::path unpacked = dir_.path() / "7z-unpacked";
  const fs::path repacked = dir_.path() / "7z.zip";
  const auto [unpackedStatus, unpackOutput] =
      RunShell("7zz x -y -bsp0 " + ShellQuote("-p" + std::string(kPassphrase)) + " -o" +
               ShellQuote(unpacked.string()) + " " + ShellQuote(archive.string()));
  ASSERT_EQ(unpackedStatus, 0) << unpackOutput;
  std::vector<fs::path> names;
  for (const auto& file : fs::directory_iterator(unpacked)) {
    names.push_back(file.path().filename());
  }
  ASSERT_EQ(names.size(), 7u);
  for (const fs::path& name : names) {
    const fs::path inFolder = fs::path(ArchiveToNativePath(name.wstring()));
    fs::create_directories((unpacked / inFolder).parent_path());
    fs::rename(unpacked / name, unpacked / inFolder);
  }
  const std::string ascii = "Kelvaro s3cret";
  const auto [packedStatus, packOutput] =
      RunShell("cd " + ShellQuote(unpacked.string()) + " && 7zz a -tzip -mem=AES256 -bsp0 " +
               ShellQuote("-p" + ascii) + " " + ShellQuote(repacked.string()) + " .");
  ASSERT_EQ(packedStatus, 0) << packOutput;
  const std::vector<DirectoryRecord> records = ReadDirectory(ReadFile(repacked));
  ASSERT_EQ(records.size(), 9u);  // the two folders too
  for (const DirectoryRecord& record : records) {
    EXPECT_EQ(record.method, record.name.ends_with("/") ? 0u : 99u) << record.name;
  }

  MoveToStateB();
  engine_.SetPassphrase(Secret(ascii));
  EXPECT_TRUE(engine_.VerifyArchive(repacked.wstring()));
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(repacked.wstring(), scratch));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
  EXPECT_EQ(ReadFile(install_ / "config/Replicators.xml"), "<Replicators/>");
  EXPECT_EQ(ReadFile(install_ / "databases/veladatabase.db"), std::string(100000, 'v'));
  EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Port"), L"389");
  EXPECT_EQ(RegistryString(RegistryRoot::kCurrentUser, kServerBranch, L"Layout"), L"wide");
  EXPECT_TRUE(logger_.Texts(KLogKind::kError).empty());
}
#endif

}  // namespace
}  // namespace portavo::testing
