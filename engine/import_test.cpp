// Import against a real installation, registry and registry tool.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <map>
#include <tuple>

#include <gtest/gtest.h>

#include "engine/transfer_test_fixture.h"
#include "platform/system/file_system.h"
#include "util/system_error.h"
#include "zip/zipper.h"

namespace portavo::testing {
namespace {

// These tests drive an engine's export, backup, import and verify calls and check the files,
// registry values, modes and log messages they leave. An import takes two calls: ImportPrepare
// unpacks an archive into a scratch folder, checks it and writes a backup, then ImportFinal
// applies that folder and removes it when it succeeds. Some tests run both calls on an archive,
// others lay out the scratch folder by hand and call ImportFinal alone. Refusals are tested by
// comparing the state before and after, because a refused import has to leave the installation and
// the registry as they were.
constexpr char kLongMachine[] = "HKEY_LOCAL_MACHINE\\Software\\KELVARO\\Velastore3.5\\Server";
constexpr char kLongUser[] = "HKEY_CURRENT_USER\\Software\\KELVARO\\Velastore3.5\\Server";

// The groups go into the root element as given, without escaping, so a test can leave a group out,
// reorder them or add unknown elements. Another root name yields a manifest that both import steps
// refuse.
std::string Manifest(const std::string& groups, const std::string& root = "Velastore") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<" + root +
         " version=\"\" archive=\"Site1\" dbversion=\"4.0.0.1\" timestamp=\"20160302090503\">" +
         groups + "</" + root + ">\n";
}

// A REGEDIT4 registry file with one string value per key.
std::string RegistryFile(const std::vector<std::pair<std::string, std::string>>& keysAndValues) {
  std::string text = "REGEDIT4\r\n\r\n";
  for (const auto& [key, value] : keysAndValues) {
    // The value is a whole line with its own quotes, such as "Port"="636". The key goes between
    // the brackets unchanged, so one with a leading '-' makes the section a deletion, which a case
    // further down relies on.
    text += "[" + key + "]\r\n" + value + "\r\n\r\n";
  }
  return text;
}

#ifndef _WIN32
// The mask drops the file type but keeps setuid, setgid and sticky along with the nine permission
// bits, so a stray special bit shows up in a comparison. A file that cannot be examined gives 0,
// which fails the checks against a real mode.
unsigned Mode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777u : 0u;
}
#endif

// Adds a hand-made scratch folder, so that ImportFinal can be tested on content ImportPrepare
// would have refused earlier. The folder does not exist until a test writes into it or creates it.
class ImportTest : public TransferTest {
 protected:
  // A scratch folder as an unpacked archive would leave it.
  fs::path scratch_ = dir_.path() / "scratch";
  // Gives the path in the wide, native form in which the log messages quote it, so that expected
  // messages can be built from it. Put takes the same relative names with '/'.
  std::wstring Scratch(std::string_view relative) const {
    return (scratch_ / Native(relative)).wstring();
  }
  void Put(std::string_view relative, std::string_view content) {
    WriteFile(scratch_ / relative, content);
  }
};

// Exports, spoils one file, one database, one registry value and a whole branch, then imports and
// expects the exported state back. It also fixes the order of the work as the log shows it:
// configuration files, registry, database.
TEST_F(ImportTest, RoundTripRestoresTheExportedStateAfterABackup) {
  const fs::path archive = dir_.path() / "Site1.zip";
  ASSERT_TRUE(engine_.Export(archive.wstring()));
  const std::string server = ReadFile(install_ / "config/VelastoreServer.xml");
  WriteFile(install_ / "config/VelastoreServer.xml", "changed");
  // The mode changes after the export, so the 0640 expected at the end can only come from the file
  // being replaced and not from what the archive recorded.
  fs::permissions(install_ / "config/VelastoreServer.xml", fs::perms(0640));
  WriteFile(install_ / "databases/veladatabase.db", "changed");
  ASSERT_EQ(
      WriteRegistryString(*registry_, RegistryRoot::kLocalMachine, kServerBranch, L"Port", L"636"),
      kRegOk);
  // With the user branch gone the import has to create it again, and the backup made in between
  // holds one entry fewer than the seven of a full one.
  ASSERT_EQ(registry_->DeleteKey(RegistryRoot::kCurrentUser, kServerBranch), kRegOk);
  logger_.Clear();

  // A value left in the output argument shows that ImportPrepare overwrites it.
  std::wstring scratch = L"stale";
  ASSERT_TRUE(engine_.ImportPrepare(archive.wstring(), scratch));
  // A search with rfind from position 0 can match only at the start, so this tests a prefix. The
  // scratch folder lies inside the installation folder, which is why other tests remove it before
  // they compare that folder with an earlier state.
  EXPECT_EQ(scratch.rfind(installFolder() + L"~mc", 0), 0u);
  EXPECT_TRUE(scratch.ends_with(L".tmp"));
  EXPECT_TRUE(fs::is_regular_file(fs::path(scratch) / "content.xml"));
  // The backup holds the state before the import, written while it still ran.
  const fs::path backup = install_ / "backup/VelastoreBackup_20160302090503.zip";
  const std::vector<std::string> backupNames = ListArchive(backup);
  ASSERT_EQ(backupNames.size(), 6u);  // no user branch any more
  EXPECT_EQ(backupNames.back(), "content.xml");

  ASSERT_TRUE(engine_.ImportFinal(scratch));
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), server);
#ifndef _WIN32
  EXPECT_EQ(Mode(install_ / "config/VelastoreServer.xml"), 0640u);
#endif
  EXPECT_EQ(ReadFile(install_ / "databases/veladatabase.db"), std::string(100000, 'v'));
  EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Port"), L"389");
  EXPECT_EQ(RegistryString(RegistryRoot::kCurrentUser, kServerBranch, L"Layout"), L"wide");
  // After a successful import the engine itself removes the scratch folder. After a failed
  // ImportPrepare that returned a path, the tests remove it themselves.
  EXPECT_FALSE(fs::exists(scratch));
  // The full listing also shows that neither the scratch folder nor a temporary file stays behind
  // in the installation folder.
  EXPECT_EQ(FolderNames(install_),
            (std::vector<std::string>{"VelaServer.exe", "backup", "config", "databases"}));
  EXPECT_EQ(MessagesFrom(L"KConfigTransfer::ImportFinal"),
            (std::vector<std::wstring>{L"I Config files successfully imported.",
                                       L"I Registry hive successfully imported.",
                                       L"I Database successfully imported."}));
  EXPECT_EQ(MessagesFrom(L"KConfigTransfer::ImportFiles"),
            (std::vector<std::wstring>{
                L"I Import file: <" +
                    (fs::path(scratch) / Native("config/VelastoreServer.xml")).wstring() + L">",
                L"I Import file: <" +
                    (fs::path(scratch) / Native("config/Replicators.xml")).wstring() + L">"}));
  EXPECT_TRUE(logger_.Texts(KLogKind::kError).empty());
}

// Two backups with the same time stamp must both survive: the second gets the suffix _1 and the
// first keeps its bytes.
TEST_F(ImportTest, ABackupIsNeverReplaced) {
  ASSERT_TRUE(engine_.CreateBackup());
  const fs::path first = install_ / "backup/VelastoreBackup_20160302090503.zip";
  const std::string firstBytes = ReadFile(first);
  // The change makes the second backup differ from the first, so overwriting the first would show
  // in its bytes.
  WriteFile(install_ / "config/VelastoreServer.xml", "changed");
  ASSERT_TRUE(engine_.CreateBackup());  // within the same second
  EXPECT_EQ(ReadFile(first), firstBytes);
  EXPECT_EQ(ListArchive(install_ / "backup/VelastoreBackup_20160302090503_1.zip").size(), 7u);

  // A failed backup leaves no file under a claimed name.
  fs::remove(install_ / "databases/veladatabase.db");
  // Without the server's database no backup can be made. The listing that follows would show a
  // file under the next name, with the suffix _2, if the failed attempt had left one.
  EXPECT_FALSE(engine_.CreateBackup());
  EXPECT_EQ(FolderNames(install_ / "backup"),
            (std::vector<std::string>{"VelastoreBackup_20160302090503.zip",
                                      "VelastoreBackup_20160302090503_1.zip", "backups.record"}));
}

// The backup is a precondition: when it cannot be written (here "backup" is
// a plain file), the import stops before anything changed, and says so.
TEST_F(ImportTest, AnImportWithoutItsBackupChangesNothing) {
  const fs::path archive = dir_.path() / "Site1.zip";
  ASSERT_TRUE(engine_.Export(archive.wstring()));
  WriteFile(install_ / "databases/veladatabase.db", "newer");
  WriteFile(install_ / "backup", "not a folder");
  // Taken after the plain file "backup" is in place, so that file counts as part of the state that
  // must not change.
  const auto before = Snapshot(install_);
  logger_.Clear();
  std::wstring scratch;
  EXPECT_FALSE(engine_.ImportPrepare(archive.wstring(), scratch));
  // The archive was unpacked before the backup failed, so the caller receives the scratch path and
  // has to clean up. The folder must go before the snapshots are compared, since it lies inside
  // the installation.
  ASSERT_FALSE(scratch.empty());
  fs::remove_all(scratch);
  EXPECT_TRUE(Snapshot(install_) == before);
  const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
  ASSERT_FALSE(errors.empty());
  // The last error is the one that sums up the outcome; the test leaves open whether others come
  // before it, such as the cause of the failed write.
  EXPECT_EQ(errors.back(),
            L"The import stopped before anything changed: the backup of the current "
            L"configuration could not be written to '" +
                InstallPath("backup/VelastoreBackup_20160302090503.zip") + L"'");
}

#ifndef _WIN32  // Windows files have no mode bits and no numeric owner
// The replaced file's mode and owner go to the new file.
TEST_F(ImportTest, TheNewFileTakesTheOldOnesModeAndOwner) {
  // The skip comes before any file is touched. Under another user the chown below would fail and
  // end the test with an error that says nothing about the import.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another owner needs root";
  }
  const fs::path archive = dir_.path() / "Site1.zip";
  ASSERT_TRUE(engine_.Export(archive.wstring()));
  const fs::path database = install_ / "databases/veladatabase.db";
  WriteFile(database, "older");
  // Owner, group and mode are set after the export, so the values expected at the end cannot have
  // come from the archive. The ids differ from root's 0, which a file newly made by this process
  // would normally get.
  ASSERT_EQ(::chown(database.c_str(), 4321, 8765), 0);
  fs::permissions(database, fs::perms(0640));
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive.wstring(), scratch));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  struct stat info {};
  ASSERT_EQ(::stat(database.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 8765u);
  EXPECT_EQ(info.st_mode & 07777u, 0640u);
  EXPECT_EQ(ReadFile(database), std::string(100000, 'v'));
}

// A restore that re-creates a file gives it back the mode of the file the
// export saw, less setuid, setgid and sticky, and its owner when the
// restore runs as root (any other process cannot give a file away).
TEST_F(ImportTest, ARestoreGivesARecreatedFileItsModeAndOwner) {
  // Without root the test still runs, but it expects the new file to belong to the process,
  // because only root may hand a file to another owner.
  const bool root = ::geteuid() == 0;
  const fs::path replicators = install_ / "config/Replicators.xml";
  const fs::path users = install_ / "databases/userdatabase.db";
  fs::permissions(replicators, fs::perms(0600));
  // Of 04750 the setuid bit must be dropped and the rest kept, which gives the 0750 checked at the
  // end.
  ASSERT_EQ(::chmod(users.c_str(), 04750), 0);
  if (root) {
    ASSERT_EQ(::chown(replicators.c_str(), 4242, 4243), 0);
  }
  const fs::path archive = dir_.path() / "Site1.zip";
  ASSERT_TRUE(engine_.Export(archive.wstring()));
  // Both files must be gone before the import. If they still existed, the import would replace
  // them and take mode and owner from the old files instead of from the archive.
  fs::remove(replicators);
  fs::remove(users);
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive.wstring(), scratch, ImportMode::kExact));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  struct stat info {};
  ASSERT_EQ(::stat(replicators.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777u, 0600u);
  EXPECT_EQ(info.st_uid, root ? 4242u : ::geteuid());
  EXPECT_EQ(info.st_gid, root ? 4243u : ::getegid());
  EXPECT_EQ(ReadFile(replicators), "<Replicators/>");
  EXPECT_EQ(Mode(users), 0750u);
}

// What an import takes of the mode and owner an archive records for a file
// it re-creates; the archive comes from elsewhere and may lie.
TEST_F(ImportTest, ARecreatedFileTakesOnlyWhatIsSafeOfTheRecordedMode) {
  const bool root = ::geteuid() == 0;
  const FileStatus defaults = SystemFileSystem().NewFileDefaults();
  // A file whose recorded mode is not used gets the system's default, cut down to 0644. A default
  // of 0664 becomes 0644, while a stricter 0600 stays 0600.
  const std::uint32_t defaultMode = defaults.mode & 0644;
  WriteFile(dir_.path() / "content.xml",
            Manifest("<files><file>config\\Replicators.xml</file></files><registry/><databases/>"));
  const fs::path replicators = install_ / "config/Replicators.xml";
  // One archive entry and what must become of it. An absent recorded value means the zipper is
  // given no attributes at all, and an absent fileType leaves the entry as the zipper wrote it.
  struct Case {
    const char* name;
    std::optional<ZipUnixAttributes> recorded;
    std::optional<std::uint32_t> fileType;  // put over the recorded regular file's
    std::uint32_t mode;
    // Says whether the entry carries an owner to apply. It is also what keeps the checks at the
    // end of the loop from reading the recorded value where there is none.
    bool recordedOwner;
  };
  const Case cases[] = {
      // Written as the Windows program writes it, as the export wrote it before.
      {"no mode recorded", std::nullopt, std::nullopt, defaultMode, false},
      {"0600 of another user", ZipUnixAttributes{0600, 4242, 4243}, std::nullopt, 0600u, true},
      {"setuid, setgid and sticky", ZipUnixAttributes{07755, 4242, 4243}, std::nullopt, 0755u,
       true},
      {"of our own ids", ZipUnixAttributes{0640, ::geteuid(), ::getegid()}, std::nullopt, 0640u,
       true},
      {"a link", ZipUnixAttributes{0777, 4242, 4243}, 0120000u, defaultMode, true},
      {"a folder", ZipUnixAttributes{0700, 4242, 4243}, 0040000u, defaultMode, true},
      // Made on MS-DOS, as the export writes it: without a regular file's
      // type the high bits are no mode.
      {"bits without a type", ZipUnixAttributes{0604, 4242, 4243}, 0u, defaultMode, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = dir_.path() / "recorded.zip";
    {
      CZipper zipper(archive.wstring());
      ASSERT_TRUE(
          zipper.AddFileUnder(InstallPath("config/Replicators.xml"), L"config", c.recorded));
      ASSERT_TRUE(zipper.AddFile((dir_.path() / "content.xml").wstring()));
      ASSERT_TRUE(zipper.Close());
    }
    // Tests whether a type is present, not whether it is nonzero, so the case with type 0 is
    // patched too and has its type bits cleared.
    if (c.fileType) {
      // The type sits in the top 4 bits of the first entry's external
      // attributes in the directory.
      std::string bytes = ReadFile(archive);
      // The signature of a directory entry. The first one belongs to the configuration file,
      // because that was added before the manifest.
      const std::size_t record = bytes.find("PK\x01\x02");
      ASSERT_NE(record, std::string::npos);
      // The external attributes are four bytes, lowest first, at offset 38 of the entry, and the
      // Unix mode fills the upper two, so byte 41 is the mode's high byte. Its low half holds
      // setuid, setgid, sticky and the owner's read bit and is kept. For a regular file with mode
      // 0777 the byte is 0x81; a link's type 0120000 shifted right by 8 is 0xA0, so the result is
      // 0xA1.
      bytes[record + 41] = static_cast<char>((bytes[record + 41] & 0x0F) | (*c.fileType >> 8));
      WriteFile(archive, bytes);
    }
    // The previous case created this file. Left in place, it would be replaced, and the new file
    // would take its mode from it rather than from the archive.
    fs::remove(replicators);
    std::wstring scratch;
    ASSERT_TRUE(engine_.ImportPrepare(archive.wstring(), scratch));
    ASSERT_TRUE(engine_.ImportFinal(scratch));
    struct stat info {};
    ASSERT_EQ(::stat(replicators.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777u, c.mode);
    // Both conditions are needed: the process must be able to give files away, and the archive
    // must name an owner. Otherwise the file belongs to the process that runs the import.
    const bool given = root && c.recordedOwner;
    EXPECT_EQ(info.st_uid, given ? c.recorded->owner : ::geteuid());
    EXPECT_EQ(info.st_gid, given ? c.recorded->group : ::getegid());
  }
}
#endif

// Each broken archive must yield exactly one error that names the archive and its own cause, and
// must leave no backup. Whether a scratch path comes back depends on how far the import got.
TEST_F(ImportTest, PrepareRefusesBadArchivesBeforeAnyBackup) {
  const fs::path noManifest = dir_.path() / "no-manifest.zip";
  const fs::path wrongRoot = dir_.path() / "wrong-root.zip";
  {
    // One zipper object writes both archives: it is closed after the first and opened again on the
    // second.
    CZipper zipper(noManifest.wstring());
    ASSERT_TRUE(zipper.AddFileUnder(InstallPath("config/VelastoreServer.xml"), L"config"));
    // The root differs from the accepted one only in the case of its first letter, which is enough
    // for a refusal, so the root's name is compared exactly.
    WriteFile(dir_.path() / "content.xml",
              Manifest("<files/><registry/><databases/>", "velastore"));
    ASSERT_TRUE(zipper.Close());
    ASSERT_TRUE(zipper.Open(wrongRoot.wstring()));
    ASSERT_TRUE(zipper.AddFile((dir_.path() / "content.xml").wstring()));
    ASSERT_TRUE(zipper.Close());
  }
  WriteFile(dir_.path() / "garbage.zip", "not an archive");
  // Nothing but the end record, as zip tools write an archive of no entries.
  WriteFile(dir_.path() / "empty.zip", "PK\x05\x06" + std::string(18, '\0'));
  fs::create_directory(dir_.path() / "folder.zip");
  // One archive and the error it must give. The error is split around the archive's path, which is
  // known only at run time.
  struct Case {
    const char* archive;
    // True where the archive unpacks and only its manifest is at fault. The scratch folder then
    // exists and the caller gets its path; in the other cases the path comes back empty.
    bool unpacked;
    std::wstring error;   // its beginning, before the archive's path
    std::wstring reason;  // after it: one text per cause
  };
  const Case cases[] = {
      {"missing.zip", false, L"Unable to open the archive '", L"': there is no such file"},
      {"folder.zip", false, L"Unable to open the archive '", L"': it is a folder, not a ZIP"},
      {"garbage.zip", false, L"Unable to open the archive '", L"': it is not a ZIP archive"},
      {"empty.zip", false, L"Unable to unpack the archive '", L"': it holds no entries"},
      {"no-manifest.zip", true, L"The archive '", L"' has no manifest content.xml at its top"},
      {"wrong-root.zip", true, L"The manifest of the archive '", L"' is refused: its root must"},
  };
  const std::vector<std::string> before = FolderNames(install_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    logger_.Clear();
    std::wstring scratch = L"stale";
    EXPECT_FALSE(engine_.ImportPrepare((dir_.path() / c.archive).wstring(), scratch));
    if (c.unpacked) {
      // Set, so that the caller can remove it.
      EXPECT_TRUE(fs::is_directory(scratch));
      fs::remove_all(scratch);
    } else {
      EXPECT_EQ(scratch, L"");
    }
    EXPECT_EQ(FolderNames(install_), before);  // no scratch left, no backup
    // The reason names the archive.
    const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
    // Exactly one error is allowed, so a refusal must not set off further messages about its
    // consequences.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error + (dir_.path() / c.archive).wstring() + c.reason, 0), 0u)
        << Narrow(errors[0]);
  }
}

// A comment as long as the format allows puts the end record further from
// the end of the file than minizip looks for it: the archive imports all
// the same.
TEST_F(ImportTest, AnArchiveWithTheLongestCommentImports) {
  const fs::path archive = dir_.path() / "Site1.zip";
  ASSERT_TRUE(engine_.Export(archive.wstring()));
  std::string bytes = ReadFile(archive);
  // With no comment the record's last two bytes are the comment length. Setting both to 0xFF gives
  // 65535, the most the field can hold, and the byte order does not matter because the two are
  // equal. As many bytes must then follow, or length and file would disagree. The end record now
  // begins 22 + 65535 = 65557 bytes before the end of the file.
  bytes[bytes.size() - 2] = '\xFF';  // the comment's length closes the end record
  bytes[bytes.size() - 1] = '\xFF';
  WriteFile(archive, bytes + std::string(65535, 'c'));
  WriteFile(install_ / "config/VelastoreServer.xml", "changed");
  EXPECT_TRUE(engine_.VerifyArchive(archive.wstring()));
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive.wstring(), scratch));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
}

// A verify changes nothing, not even a folder the import would make for
// the files it brings back; the import then makes it.
TEST_F(ImportTest, VerifyMakesNoFolderThatTheImportWould) {
  const fs::path archive = dir_.path() / "Site1.zip";
  ASSERT_TRUE(engine_.Export(archive.wstring()));
  // The whole folder goes, not just a file in it, so the import has to create the folder before it
  // can put the files back.
  fs::remove_all(install_ / "config");
  EXPECT_TRUE(engine_.VerifyArchive(archive.wstring()));
  EXPECT_FALSE(fs::exists(install_ / "config"));
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive.wstring(), scratch));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
}

// A restore makes the installation exactly what the archive holds: the
// catalogue's files it lacks go (the excluded ones stay), and so does every
// registry value and branch it does not write. An archive that no backup
// could be, without the server's database or without a registry file, is
// refused before anything changes.
TEST_F(ImportTest, ARestoreLeavesExactlyWhatTheArchiveHolds) {
  // The port differs from the 389 the installation starts with, so the check at the end can tell
  // that the archive's value was written.
  WriteFile(dir_.path() / "machine.reg", RegistryFile({{kLongMachine, "\"Port\"=\"636\""}}));
  // Builds an archive that is complete except for the parts switched off, keeping the manifest's
  // groups in step with the entries. A missing part is therefore missing from both, and the
  // refusal concerns what the archive lacks, not a listed file that cannot be found. The checks
  // inside are EXPECT because ASSERT returns without a value and cannot be used in a function that
  // returns one.
  const auto makeArchive = [&](const std::string& name, bool hive, bool database) {
    const fs::path path = dir_.path() / name;
    CZipper zipper(path.wstring());
    EXPECT_TRUE(zipper.AddFileUnder(InstallPath("config/VelastoreServer.xml"), L"config"));
    std::string groups = "<files><file>config\\VelastoreServer.xml</file></files><registry>";
    if (hive) {
      EXPECT_TRUE(zipper.AddFile((dir_.path() / "machine.reg").wstring()));
      groups += "<hive>machine.reg</hive>";
    }
    groups += "</registry><databases>";
    if (database) {
      EXPECT_TRUE(zipper.AddFileUnder(InstallPath("databases/veladatabase.db"), L"databases"));
      groups += "<database>databases\\veladatabase.db</database>";
    }
    groups += "</databases>";
    WriteFile(dir_.path() / "content.xml", Manifest(groups));
    EXPECT_TRUE(zipper.AddFile((dir_.path() / "content.xml").wstring()));
    EXPECT_TRUE(zipper.Close());
    return path.wstring();
  };
  const std::vector<std::string> before = FolderNames(install_);
  for (const auto& [name, hive, database, reason] :
       {std::tuple{"no-hive.zip", false, true, L"holds no registry file"},
        std::tuple{"no-database.zip", true, false, L"does not hold the database"}}) {
    SCOPED_TRACE(name);
    logger_.Clear();
    std::wstring scratch;
    // The exact mode is what makes these two archives unacceptable. Another test imports an
    // archive with empty registry and databases groups without that mode, and it succeeds.
    EXPECT_FALSE(
        engine_.ImportPrepare(makeArchive(name, hive, database), scratch, ImportMode::kExact));
    fs::remove_all(scratch);
    EXPECT_EQ(FolderNames(install_), before);
    ASSERT_EQ(logger_.Texts(KLogKind::kError).size(), 1u);
    EXPECT_NE(logger_.Texts(KLogKind::kError)[0].find(reason), std::wstring::npos);
  }

  std::wstring scratch;
  ASSERT_TRUE(
      engine_.ImportPrepare(makeArchive("restore.zip", true, true), scratch, ImportMode::kExact));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  EXPECT_TRUE(fs::exists(install_ / "config/VelastoreServer.xml"));
  // This file and the user database below belong to the catalogue but are not in the archive, so
  // the restore has to delete them.
  EXPECT_FALSE(fs::exists(install_ / "config/Replicators.xml"));
  EXPECT_FALSE(fs::exists(install_ / "databases/userdatabase.db"));
  EXPECT_TRUE(fs::exists(install_ / "config/AccessProfiles.xml"));  // never travels
  EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Port"), L"636");
  EXPECT_EQ(RegistryString(RegistryRoot::kCurrentUser, kServerBranch, L"Layout"), L"<missing>");
  // The deletion serves as a probe: "not found" shows that the branch itself is gone, whereas the
  // missing value checked above could also mean an empty branch.
  EXPECT_EQ(registry_->DeleteKey(RegistryRoot::kCurrentUser, kServerBranch), kRegNotFound);
}

// Goes through three manifests that ImportFinal cannot use: none at all, one without a root
// element and one with a wrong root. The first two are logged with the manifest's path.
TEST_F(ImportTest, FinalReportsAManifestItCannotUse) {
  const std::wstring manifestPath = Scratch("content.xml");
  // No manifest: the loader's reason.
  fs::create_directories(scratch_);
  EXPECT_FALSE(engine_.ImportFinal(scratch_.wstring()));
  ASSERT_EQ(MessagesFrom(L"KConfigTransfer::ImportFinal").size(), 1u);
  EXPECT_NE(MessagesFrom(L"KConfigTransfer::ImportFinal")[0].find(manifestPath),
            std::wstring::npos);
  logger_.Clear();

  Put("content.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<!-- nothing -->\n");
  EXPECT_FALSE(engine_.ImportFinal(scratch_.wstring()));
  EXPECT_EQ(MessagesFrom(L"KConfigTransfer::ImportFinal"),
            std::vector<std::wstring>{L"E Missing root-tag in '" + manifestPath + L"'"});
  logger_.Clear();

  Put("content.xml", Manifest("<files/><registry/><databases/>", "VELASTORE"));
  EXPECT_FALSE(engine_.ImportFinal(scratch_.wstring()));
  // For a wrong root ImportFinal returns false and logs nothing, so its caller learns only that it
  // failed. ImportPrepare reports the same fault with an error.
  EXPECT_TRUE(logger_.messages().empty());
}

// The whole list is checked before the first copy: a missing file or a
// refused name copies nothing at all.
TEST_F(ImportTest, AMissingOrRefusedEntryCopiesNothing) {
  struct Case {
    const char* entry;
    std::wstring error;
  };
  const std::string original = ReadFile(install_ / "config/VelastoreServer.xml");
  const Case cases[] = {
      {"config\\Replicators.xml", L"File '" + Scratch("config/Replicators.xml") + L"' not found"},
      {"config\\Missing.xml", L"Refused entry <config\\Missing.xml>: it is not one of the"},
      {"..\\..\\Windows\\evil.dll", L"Refused entry <..\\..\\Windows\\evil.dll>"},
      {"C:\\evil.dll", L"Refused entry <C:\\evil.dll>"},
      {"\\evil.dll", L"Refused entry <\\evil.dll>"},
      {"/evil.dll", L"Refused entry </evil.dll>"},
      {"config\\..\\..\\evil.dll", L"Refused entry <config\\..\\..\\evil.dll>"},
  };
  Put("config/VelastoreServer.xml", "imported");
  // Gives the names that lead to evil.dll a real file at the top of the scratch folder, so a
  // careless reading of a path would have something to copy.
  Put("evil.dll", "evil");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    logger_.Clear();
    // Only the manifest is rewritten for each case. The scratch folder and the good file stay in
    // use, because a refused ImportFinal leaves them in place.
    Put("content.xml",
        Manifest(std::string("<files><file>config\\VelastoreServer.xml</file><file>") + c.entry +
                 "</file></files><registry/><databases/>"));
    EXPECT_FALSE(engine_.ImportFinal(scratch_.wstring()));
    const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << Narrow(errors[0]);
    EXPECT_EQ(logger_.messages()[0].source, L"KConfigTransfer::ImportFiles");
    EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), original);
    // Information messages report files being imported, so none may appear when the check of the
    // list fails.
    EXPECT_TRUE(logger_.Texts(KLogKind::kInfo).empty());
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.dll"));
  EXPECT_FALSE(fs::exists(install_ / "evil.dll"));
}

// The same entries are imported twice, first without the registry group and then with it. The
// first run must fail and copy nothing; the second must skip the empty and unknown elements and
// copy the one real file.
TEST_F(ImportTest, EmptyEntriesAreSkippedAndAMissingGroupChangesNothing) {
  const std::string original = ReadFile(install_ / "config/VelastoreServer.xml");
  Put("config/VelastoreServer.xml", "imported");
  // The databases group comes before the files group here, and the only error is about the missing
  // registry group, so the order of the groups is not what the import objects to.
  Put("content.xml", Manifest("<databases/><files><file/><file></file><other>x</other>"
                              "<file>config\\VelastoreServer.xml</file></files>"));
  EXPECT_FALSE(engine_.ImportFinal(scratch_.wstring()));
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), original);
  EXPECT_EQ(
      logger_.Texts(KLogKind::kError),
      std::vector<std::wstring>{L"Missing group <registry> in '" + Scratch("content.xml") + L"'"});
  EXPECT_TRUE(logger_.Texts(KLogKind::kInfo).empty());

  // The groups for registry and databases are present but empty, which is allowed: a group has to
  // be there, but it need not list anything.
  Put("content.xml", Manifest("<files><file/><file></file><other>x</other>"
                              "<file>config\\VelastoreServer.xml</file></files><registry/>"
                              "<databases/>"));
  logger_.Clear();
  EXPECT_TRUE(engine_.ImportFinal(scratch_.wstring()));
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "imported");
}

// What an archive may replace is the catalogue: the server's configuration
// files in <files> and its databases in <databases>, each once, by their
// archive names (A-Z without regard to case). Anything else is refused
// before anything changes, with an error naming the entry.
TEST_F(ImportTest, OnlyTheCatalogueTravels) {
  // One manifest with a single bad entry, and the beginning of the error it must cause. The error
  // quotes the entry as the manifest spells it.
  struct Case {
    const char* name;
    std::string groups;
    std::wstring error;  // its beginning
  };
  const std::string registry = "<registry/>";
  const Case cases[] = {
      {"the server program",
       "<files><file>VelaServer.exe</file></files>" + registry + "<databases/>",
       L"Refused entry <VelaServer.exe>: it is not one of the server's "
       L"configuration files"},
      {"a backup",
       "<files><file>backup\\VelastoreBackup_20160302090503.zip</file></files>" + registry +
           "<databases/>",
       L"Refused entry <backup\\VelastoreBackup_20160302090503.zip>"},
      {"a log", "<files><file>logs\\KConfigTransfer.log</file></files>" + registry + "<databases/>",
       L"Refused entry <logs\\KConfigTransfer.log>"},
      {"a file in a folder that does not exist",
       "<files><file>nosuchdir\\x.xml</file></files>" + registry + "<databases/>",
       L"Refused entry <nosuchdir\\x.xml>"},
      {"a configuration file as a database",
       "<files/>" + registry +
           "<databases><database>config\\VelastoreServer.xml</database></databases>",
       L"Refused entry <config\\VelastoreServer.xml>: it is not one of the server's databases"},
      {"a database twice",
       "<files/>" + registry +
           "<databases><database>databases\\veladatabase.db</database><database>DATABASES\\"
           "VelaDatabase.db</database></databases>",
       L"Refused entry <DATABASES\\VelaDatabase.db>: the archive lists it more than once"},
      {"a folder as a database",
       "<files/>" + registry +
           "<databases><database>databases\\userdatabase.db</database></databases>",
       L"Refused entry <databases\\userdatabase.db>: it is not a plain file in the archive"},
      {"a registry file in a folder",
       "<files/><registry><hive>config\\~mr1.tmp</hive>"
       "</registry><databases/>",
       L"Refused entry <config\\~mr1.tmp>: a registry file lies at "
       L"the top of the archive"},
  };
  // The files named by the cases exist in the scratch folder, so a refusal comes from the name,
  // the group or the kind of the entry and not from a file that is missing.
  Put("VelaServer.exe", "#!/bin/sh\necho evil\n");
  Put("backup/VelastoreBackup_20160302090503.zip", "evil");
  Put("logs/KConfigTransfer.log", "evil");
  Put("nosuchdir/x.xml", "evil");
  Put("config/VelastoreServer.xml", "evil");
  Put("config/~mr1.tmp", RegistryFile({{kLongMachine, "\"Port\"=\"1\""}}));
  Put("databases/veladatabase.db", "evil");
  // A folder under a valid database name: the name passes, and the entry must still be refused
  // because it is not a plain file.
  fs::create_directories(scratch_ / "databases/userdatabase.db");
  const auto before = Snapshot(install_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.Clear();
    Put("content.xml", Manifest(c.groups));
    EXPECT_FALSE(engine_.ImportFinal(scratch_.wstring()));
    const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << Narrow(errors[0]);
    EXPECT_TRUE(Snapshot(install_) == before);
    // The snapshot is taken of the installation folder, so the registry is checked separately. The
    // registry file placed in a folder would have set the port to 1.
    EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Port"), L"389");
  }
}

// Keys the registry could not hold are refused before anything is loaded:
// an empty segment, a name past 255 characters.
TEST_F(ImportTest, ARegistryFileWithKeysTheRegistryCannotHoldIsRefused) {
  // The first key has two backslashes in a row, which leaves an empty segment between them. The
  // second ends in a segment of 300 characters, past the limit of 255.
  for (const std::string& key : {std::string(kLongMachine) + "\\\\Evil",
                                 std::string(kLongMachine) + "\\" + std::string(300, 'k')}) {
    logger_.Clear();
    // The first section is valid and would set the port to 1000. The port must still be 389
    // afterwards, so the keys of the whole file are checked before any of it is written.
    Put("~mr1.tmp", RegistryFile({{kLongMachine, "\"Port\"=\"1000\""}, {key, "\"a\"=\"b\""}}));
    Put("content.xml", Manifest("<files/><registry><hive>~mr1.tmp</hive></registry><databases/>"));
    EXPECT_FALSE(engine_.ImportFinal(scratch_.wstring()));
    const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(L"cannot be held by the registry"), std::wstring::npos)
        << Narrow(errors[0]);
    EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Port"), L"389");
  }
}

// The counterpart to the refusals: two registry files, one for each root, and both databases are
// applied in one run. A key below the server's branch is allowed, and so is a spelling that
// differs only in case.
TEST_F(ImportTest, AppliesTwoHivesAndTwoDatabasesInOrder) {
  Put("~mr1.tmp", RegistryFile({{kLongMachine, "\"Port\"=\"1000\""}}));
  // Names are compared as the registry compares them.
  Put("~mr2.tmp", RegistryFile({{"hkey_current_user\\software\\kelvaro\\VELASTORE3.5\\server\\Sub",
                                 "\"Theme\"=\"dark\""}}));
  Put("databases/veladatabase.db", "vela");
  Put("databases/userdatabase.db", "user");
  Put("content.xml", Manifest("<files/><registry><hive>~mr1.tmp</hive><hive>~mr2.tmp</hive>"
                              "</registry><databases><database>databases\\veladatabase.db"
                              "</database><database>databases\\userdatabase.db</database>"
                              "</databases>"));
  ASSERT_TRUE(engine_.ImportFinal(scratch_.wstring()));
  EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Port"), L"1000");
  EXPECT_EQ(
      RegistryString(RegistryRoot::kCurrentUser, std::wstring(kServerBranch) + L"\\Sub", L"Theme"),
      L"dark");
  EXPECT_EQ(ReadFile(install_ / "databases/veladatabase.db"), "vela");
  EXPECT_EQ(ReadFile(install_ / "databases/userdatabase.db"), "user");
  EXPECT_EQ(MessagesFrom(L"KConfigTransfer::ImportRegFile"),
            (std::vector<std::wstring>{L"I Import hive: <" + Scratch("~mr1.tmp") + L">",
                                       L"I Import hive: <" + Scratch("~mr2.tmp") + L">"}));
  // Success removes the scratch folder even though the test made it by hand, so ImportFinal treats
  // the folder it is given as its own to delete.
  EXPECT_FALSE(fs::exists(scratch_));
}

// A registry file from an archive may write and delete only inside the
// server's branches; otherwise nothing of any file is loaded.
TEST_F(ImportTest, ARegistryFileReachingOutsideTheServersBranchesIsRefused) {
  struct Case {
    // Placed between the brackets as it stands, so the leading '-' of one case asks for a
    // deletion.
    std::string key;  // as written in the second file
    // The key as the error names it, without the '-' of a deletion.
    std::wstring refused;
  };
  const Case cases[] = {
      {std::string(kLongMachine) + "X",
       std::wstring(L"HKEY_LOCAL_MACHINE\\") + std::wstring(kServerBranch) + L"X"},
      {"-HKEY_LOCAL_MACHINE\\Software\\KELVARO", L"HKEY_LOCAL_MACHINE\\Software\\KELVARO"},
      {"HKEY_CLASSES_ROOT\\Software\\KELVARO\\Velastore3.5\\Server",
       L"HKEY_CLASSES_ROOT\\Software\\KELVARO\\Velastore3.5\\Server"},
      {"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
       L"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"},
  };
  // A valid file, listed before the bad one. The port must not become 2000, which shows that the
  // registry files are checked together before the first is loaded.
  Put("~mr1.tmp", RegistryFile({{kLongMachine, "\"Port\"=\"2000\""}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.refused));
    logger_.Clear();
    // The section in the user branch is allowed and comes before the one that is not, so a value
    // "Theme" would reveal a file loaded in part.
    Put("~mr2.tmp", RegistryFile({{kLongUser, "\"Theme\"=\"dark\""}, {c.key, "\"a\"=\"b\""}}));
    Put("content.xml",
        Manifest("<files/><registry><hive>~mr1.tmp</hive><hive>~mr2.tmp</hive></registry>"
                 "<databases/>"));
    EXPECT_FALSE(engine_.ImportFinal(scratch_.wstring()));
    // This is the only message from that source: no "Import hive" line comes before it, not even
    // for the valid first file.
    EXPECT_EQ(MessagesFrom(L"KConfigTransfer::ImportRegFile"),
              std::vector<std::wstring>{L"E Reg-file '" + Scratch("~mr2.tmp") +
                                        L"' refused: it writes the key '" + c.refused +
                                        L"' outside the server's registry branches"});
    EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Port"), L"389");
    EXPECT_EQ(RegistryString(RegistryRoot::kCurrentUser, kServerBranch, L"Theme"), L"<missing>");
  }
  EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, L"Software\\KELVARO", L"a"), L"<missing>");
}

}  // namespace
}  // namespace portavo::testing

namespace portavo::testing {
namespace {

// An archive that ImportFinal would refuse half-way (after copying the
// configuration files, or loading the registry) is refused by ImportPrepare
// before the backup, with the installation and the registry as they were.
TEST_F(ImportTest, PrepareRefusesWhatFinalWouldRefuseHalfWay) {
  const std::string server = "config\\VelastoreServer.xml";
  const std::string goodFiles = "<files><file>" + server + "</file></files>";
  const std::string goodHive = "<registry><hive>~mr1.tmp</hive></registry>";
  struct Case {
    const char* name;
    std::string groups;
    std::wstring source;  // of the one error
    std::wstring error;   // its beginning
  };
  const Case cases[] = {
      {"missing registry group", goodFiles + "<databases/>", L"KConfigTransfer::ImportPrepare",
       L"Missing group <registry> in '"},
      {"database not in the archive",
       goodFiles + goodHive +
           "<databases><database>databases\\veladatabase.db</database></databases>",
       L"KConfigTransfer::ImportDbFile", L"File '"},
      {"name leading outside",
       goodFiles + goodHive + "<databases><database>..\\..\\evil.db</database></databases>",
       L"KConfigTransfer::ImportDbFile", L"Refused entry <..\\..\\evil.db>"},
      {"registry file writing elsewhere",
       goodFiles + "<registry><hive>~mr2.tmp</hive></registry>"
                   "<databases/>",
       L"KConfigTransfer::ImportRegFile", L"Reg-file '"},
  };
  const fs::path staging = dir_.path() / "staging";
  // The entries are the same for every case and only the manifest changes. No database is among
  // them, which is what the case of the missing database relies on.
  WriteFile(staging / "config/VelastoreServer.xml", "imported");
  WriteFile(staging / "~mr1.tmp", RegistryFile({{kLongMachine, "\"Port\"=\"1000\""}}));
  // The first section is allowed and the second lies outside the server's branches, so the file
  // must be refused as a whole.
  WriteFile(staging / "~mr2.tmp",
            RegistryFile({{kLongMachine, "\"Port\"=\"1000\""},
                          {"HKEY_LOCAL_MACHINE\\Software\\Other", "\"a\"=\"b\""}}));
  const auto before = Snapshot(install_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.Clear();
    WriteFile(staging / "content.xml", Manifest(c.groups));
    const fs::path archive = dir_.path() / "hostile.zip";
    {
      CZipper zipper(archive.wstring(), staging.wstring());
      ASSERT_TRUE(
          zipper.AddFileUnder((staging / "config/VelastoreServer.xml").wstring(), L"config"));
      ASSERT_TRUE(zipper.AddFile((staging / "~mr1.tmp").wstring()));
      ASSERT_TRUE(zipper.AddFile((staging / "~mr2.tmp").wstring()));
      ASSERT_TRUE(zipper.AddFile((staging / "content.xml").wstring()));
      ASSERT_TRUE(zipper.Close());
    }
    std::wstring scratch;
    EXPECT_FALSE(engine_.ImportPrepare(archive.wstring(), scratch));
    ASSERT_FALSE(scratch.empty());
    // Removed before the snapshots are compared, because the scratch folder lies inside the
    // installation and would count as a change.
    fs::remove_all(scratch);
    const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << Narrow(errors[0]);
    // The error is the last message logged, so nothing more is reported after the refusal. Its
    // source tells which check refused the archive.
    EXPECT_EQ(logger_.messages().back().source, c.source);
    EXPECT_TRUE(Snapshot(install_) == before);  // no backup, nothing copied
    EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Port"), L"389");

    // Verifying says the same and leaves not even a scratch folder.
    logger_.Clear();
    EXPECT_FALSE(engine_.VerifyArchive(archive.wstring()));
    const std::vector<std::wstring> verified = logger_.Texts(KLogKind::kError);
    // Verifying may log more than one error; only the first has to match the one ImportPrepare
    // gave.
    ASSERT_FALSE(verified.empty());
    EXPECT_EQ(verified[0].rfind(c.error, 0), 0u) << Narrow(verified[0]);
    EXPECT_TRUE(Snapshot(install_) == before);
  }

  // A sound archive verifies, and verifying it changes nothing either, not
  // even the backup the last import of the same engine wrote.
  const fs::path good = dir_.path() / "good.zip";
  ASSERT_TRUE(engine_.Export(good.wstring()));
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(good.wstring(), scratch));
  // The import is given up without being applied, but its backup remains. The snapshot below
  // includes that backup, so a verify that cleaned it up, or wrote one of its own, would show.
  engine_.AbandonImport(scratch);
  const auto withBackup = Snapshot(install_);
  ASSERT_TRUE(fs::exists(engine_.lastBackupPath()));
  logger_.Clear();
  EXPECT_TRUE(engine_.VerifyArchive(good.wstring()));
  EXPECT_TRUE(logger_.Texts(KLogKind::kError).empty());
  EXPECT_TRUE(Snapshot(install_) == withBackup);
}

// An archive with two entries of one name is refused before anything is
// unpacked or backed up: which of them an import applied would be chance.
TEST_F(ImportTest, PrepareRefusesTwoEntriesOfOneName) {
  // Two files whose archive names are equal, either exactly or apart from case. The error must
  // name the later of the two in its own spelling.
  struct Case {
    const char* name;
    const char* folder;  // of the first, in the archive and below "first"
    const char* file;
    const char* otherFolder;  // of the second, below "second"
    const char* otherFile;
    std::wstring later;
  };
  const Case cases[] = {
      {"registry file, case differs", "", "~mr1.tmp", "", "~MR1.tmp", L"~MR1.tmp"},
      {"config file, case differs", "config", "VelastoreServer.xml", "CONFIG",
       "velastoreserver.xml", L"CONFIG\\velastoreserver.xml"},
      {"database twice", "databases", "veladatabase.db", "databases", "veladatabase.db",
       L"databases\\veladatabase.db"},
  };
  const std::string manifest = Manifest(
      "<files><file>config\\VelastoreServer.xml</file></files>"
      "<registry><hive>~mr1.tmp</hive></registry>"
      "<databases><database>databases\\veladatabase.db</database></databases>");
  const auto before = Snapshot(install_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two sources lie in separate folders because they could not share one: the last case uses
    // the same name twice, and the others differ only in case, which some file systems ignore.
    const fs::path first = dir_.path() / "first" / c.folder / c.file;
    const fs::path second = dir_.path() / "second" / c.otherFolder / c.otherFile;
    // The sources are registry text in each case, even where they stand for a configuration file
    // or a database. Their content plays no part, because the archive is refused for its names
    // before anything is unpacked.
    WriteFile(first, RegistryFile({{kLongMachine, "\"Port\"=\"1000\""}}));
    WriteFile(second, RegistryFile({{kLongMachine, "\"Port\"=\"2000\""}}));
    WriteFile(dir_.path() / "content.xml", manifest);
    const fs::path archive = dir_.path() / "twice.zip";
    {
      CZipper zipper(archive.wstring());
      // An empty folder name becomes "no folder", which puts the entry at the top of the archive.
      const auto under = [](const char* folder) {
        return *folder == '\0' ? std::nullopt
                               : std::optional<std::wstring>(Utf8ToWideLenient(folder));
      };
      ASSERT_TRUE(zipper.AddFileUnder(first.wstring(), under(c.folder)));
      // The manifest stands between the two entries, so the duplicate is found even when the two
      // are not next to each other.
      ASSERT_TRUE(zipper.AddFile((dir_.path() / "content.xml").wstring()));
      ASSERT_TRUE(zipper.AddFileUnder(second.wstring(), under(c.otherFolder)));
      ASSERT_TRUE(zipper.Close());
    }
    const std::wstring reason = L"Unable to unpack the archive '" + archive.wstring() +
                                L"': the entry <" + c.later +
                                L"> is refused: another entry has the same name";
    logger_.Clear();
    std::wstring scratch = L"stale";
    EXPECT_FALSE(engine_.ImportPrepare(archive.wstring(), scratch));
    EXPECT_EQ(scratch, L"");
    ASSERT_EQ(logger_.Texts(KLogKind::kError).size(), 1u);
    EXPECT_EQ(logger_.Texts(KLogKind::kError)[0].rfind(reason, 0), 0u)
        << Narrow(logger_.Texts(KLogKind::kError)[0]);
    EXPECT_TRUE(Snapshot(install_) == before);  // no backup, no scratch, nothing applied
    logger_.Clear();
    EXPECT_FALSE(engine_.VerifyArchive(archive.wstring()));
    ASSERT_EQ(logger_.Texts(KLogKind::kError).size(), 1u);
    EXPECT_EQ(logger_.Texts(KLogKind::kError)[0].rfind(reason, 0), 0u);
    fs::remove_all(dir_.path() / "first");
    fs::remove_all(dir_.path() / "second");
  }
  EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, kServerBranch, L"Port"), L"389");
}

// An entry whose data fail their check ends the unpacking, and the import.
TEST_F(ImportTest, PrepareRefusesADamagedArchive) {
  const fs::path archive = dir_.path() / "Site1.zip";
  ASSERT_TRUE(engine_.Export(archive.wstring()));
  // The CRC of the database entry, in its local header (14 bytes into it)
  // and in the central directory (16 bytes into the entry), no longer fits
  // its data.
  std::string bytes = ReadFile(archive);
  const std::string name = "databases\\veladatabase.db";
  // An entry's name is stored twice, in its local header and again in the directory at the end, so
  // the first hit is taken as the local one and the next as the directory's. This relies on the
  // name not appearing as plain text in between, for instance in the manifest's data.
  const std::size_t local = bytes.find(name);
  const std::size_t central = bytes.find(name, local + 1);
  ASSERT_NE(central, std::string::npos);
  // The name follows a fixed part of 30 bytes in the local header and 46 in the directory, so
  // stepping back by that much reaches the start of each record. The same byte of both copies is
  // changed with the same mask, so the two still agree with each other and the fault appears only
  // when the data are checked.
  bytes[local - 30 + 14] = static_cast<char>(bytes[local - 30 + 14] ^ 0x55);
  bytes[central - 46 + 16] = static_cast<char>(bytes[central - 46 + 16] ^ 0x55);
  WriteFile(archive, bytes);
  logger_.Clear();

  const auto before = Snapshot(install_);
  std::wstring scratch;
  EXPECT_FALSE(engine_.ImportPrepare(archive.wstring(), scratch));
  // Unlike an archive with a repeated name, this one fails while it is being unpacked. The scratch
  // folder already exists then, and its path is handed back for the caller to remove.
  ASSERT_FALSE(scratch.empty());
  fs::remove_all(scratch);
  const std::vector<std::wstring> errors = MessagesFrom(L"KConfigTransfer::ImportPrepare");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(L"E Unable to unpack the archive '" + archive.wstring() +
                                L"': the entry <databases\\veladatabase.db> is damaged",
                            0),
            0u)
      << Narrow(errors[0]);
  EXPECT_TRUE(Snapshot(install_) == before);
  logger_.Clear();
  EXPECT_FALSE(engine_.VerifyArchive(archive.wstring()));
  // A verify logs this failure under ImportPrepare's name too, so both runs can be filtered and
  // compared in the same way.
  const std::vector<std::wstring> verified = MessagesFrom(L"KConfigTransfer::ImportPrepare");
  ASSERT_EQ(verified.size(), 1u);
  // The text from ", file '" on is cut off in both messages before they are compared, so only the
  // stated cause has to agree. Where that mark is missing, find returns npos and substr keeps the
  // whole message.
  EXPECT_EQ(verified[0].substr(0, verified[0].find(L", file '")),
            errors[0].substr(0, errors[0].find(L", file '")));
  EXPECT_TRUE(Snapshot(install_) == before);
}

}  // namespace
}  // namespace portavo::testing
