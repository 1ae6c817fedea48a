// Export against a real installation, registry and registry tool.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/manifest.h"
#include "engine/transfer_test_fixture.h"
#include "util/system_error.h"
#include "zip/unzipper.h"

namespace portavo::testing {
namespace {

// Adds the reading side to the transfer fixture: an archive is unpacked with CUnzipper and its
// manifest parsed, so a test can compare what was stored with what the manifest claims.
class ExportTest : public TransferTest {
 protected:
  // Unpacks `archive` into a fresh folder and loads its manifest.
  void ReadManifest(const fs::path& archive, tinyxml2::XMLDocument& document) {
    const fs::path folder = dir_.path() / "unpacked";
    // Clears what an earlier call in the same test unpacked, so that a stale "content.xml" cannot
    // stand in for a missing one.
    fs::remove_all(folder);
    CUnzipper unzipper(archive.wstring());
    // A failed ASSERT leaves only this helper, which must therefore return void; the calling test
    // carries on.
    ASSERT_TRUE(unzipper.ExtractAll(folder.wstring()));
    std::wstring error;
    ASSERT_TRUE(LoadManifest(document, (folder / "content.xml").wstring(), error)) << Narrow(error);
  }
  static std::vector<std::wstring> Group(const tinyxml2::XMLDocument& document,
                                         const manifest::Group& group) {
    return ListManifestEntries(FindManifestGroup(document.RootElement(), group), group);
  }
  // Only the path is set here. A test that writes into it must create the folder first, because
  // the export does not create missing folders.
  fs::path out_ = dir_.path() / "out";
};

TEST_F(ExportTest, WritesEveryPartInOrderAndLeavesNothingBehind) {
  fs::create_directories(out_);
  const fs::path archive = out_ / "Site1.zip";
  ASSERT_TRUE(engine_.Export(archive.wstring()));

  const std::vector<std::string> names = ListArchive(archive);
  // Two configuration files, two registry branches, two databases and the manifest. The manifest
  // comes last because it can be saved only after each step has added its entries.
  ASSERT_EQ(names.size(), 7u);
  // Entry names use "\" on every system, whatever separator the installation path has.
  EXPECT_EQ(names[0], "config\\VelastoreServer.xml");
  EXPECT_EQ(names[1], "config\\Replicators.xml");
  // A saved branch is stored at the top level under the name of its temporary file, so only the
  // prefix can be foretold.
  EXPECT_EQ(names[2].rfind("~mr", 0), 0u);
  EXPECT_EQ(names[3].rfind("~mr", 0), 0u);
  // The manifest refers to a branch by this name alone, so two equal names could not be told
  // apart.
  EXPECT_NE(names[2], names[3]);
  EXPECT_EQ(names[4], "databases\\veladatabase.db");
  EXPECT_EQ(names[5], "databases\\userdatabase.db");
  EXPECT_EQ(names[6], "content.xml");

  tinyxml2::XMLDocument document;
  ReadManifest(archive, document);
  const tinyxml2::XMLElement* root = document.RootElement();
  EXPECT_STREQ(root->Name(), "Velastore");
  EXPECT_STREQ(root->Attribute("version"), "");  // the executable has no version
  EXPECT_STREQ(root->Attribute("archive"), "Site1");
  EXPECT_STREQ(root->Attribute("dbversion"), "4.0.0.1");
  // The fixture's clock supplies the time; the digits are year, month, day, hour, minute and
  // second, as in 2016 03 02 09 05 03.
  EXPECT_STREQ(root->Attribute("timestamp"), "20160302090503");
  EXPECT_EQ(
      Group(document, manifest::kFiles),
      (std::vector<std::wstring>{L"config\\VelastoreServer.xml", L"config\\Replicators.xml"}));
  // The names in the manifest must be exactly those in the archive, in the same order, or a branch
  // could not be found again.
  EXPECT_EQ(Group(document, manifest::kRegistry),
            (std::vector<std::wstring>{Utf8ToWideLenient(names[2]), Utf8ToWideLenient(names[3])}));
  EXPECT_EQ(
      Group(document, manifest::kDatabases),
      (std::vector<std::wstring>{L"databases\\veladatabase.db", L"databases\\userdatabase.db"}));

  // No manifest, saved branch or partial archive stays anywhere.
  EXPECT_EQ(FolderNames(install_),
            (std::vector<std::string>{"VelaServer.exe", "config", "databases"}));
  EXPECT_EQ(FolderNames(out_), std::vector<std::string>{"Site1.zip"});
  // Checks just the owner's read bit, which holds on every system; the exact modes have a test of
  // their own.
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::owner_read, fs::perms::owner_read);

  const std::wstring config = InstallPath("config/");
  EXPECT_EQ(
      MessagesFrom(L"KConfigTransfer::ExportFiles"),
      (std::vector<std::wstring>{L"I Add file to archive: <" + config + L"VelastoreServer.xml>",
                                 L"I Add file to archive: <" + config + L"Replicators.xml>"}));
  EXPECT_EQ(MessagesFrom(L"KConfigTransfer::ExportRegFile"),
            (std::vector<std::wstring>{
                L"I Add hive to registry: <HKLM\\" + std::wstring(kServerBranch) + L">",
                L"I Add hive to registry: <HKCU\\" + std::wstring(kServerBranch) + L">"}));
  // The last message is logged once the manifest has been added, before the archive is closed and
  // renamed, so the files checked above are the proof of success, not this text.
  EXPECT_EQ(MessagesFrom(L"KConfigTransfer::Export"),
            (std::vector<std::wstring>{
                L"I Config files successfully added.", L"I Registry hive successfully added.",
                L"I Database exports successfully added.",
                L"I Archive " + archive.wstring() + L" successfully build."}));
}

TEST_F(ExportTest, OptionalPartsMayBeMissing) {
  // Both files carry the flag 0, but ExportFiles passes over whatever does not exist without an
  // error, unlike ExportDatabase.
  fs::remove(install_ / "config/VelastoreServer.xml");
  fs::remove(install_ / "config/Replicators.xml");
  fs::remove(install_ / "databases/userdatabase.db");
  // The user branch has the flag 1, so a failed save moves on to the next item; for the machine
  // branch it would end the export.
  ASSERT_EQ(registry_->DeleteKey(RegistryRoot::kCurrentUser, kServerBranch), kRegOk);
  const fs::path archive = dir_.path() / "lean.zip";
  ASSERT_TRUE(engine_.Export(archive.wstring()));

  const std::vector<std::string> names = ListArchive(archive);
  // What remains is the machine branch, the main database and the manifest.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].rfind("~mr", 0), 0u);
  EXPECT_EQ(names[1], "databases\\veladatabase.db");
  tinyxml2::XMLDocument document;
  ReadManifest(archive, document);
  EXPECT_TRUE(Group(document, manifest::kFiles).empty());
  // The group is added before the first item is looked at, so it is present even with no entries.
  EXPECT_NE(FindManifestGroup(document.RootElement(), manifest::kFiles), nullptr);
  EXPECT_EQ(Group(document, manifest::kRegistry).size(), 1u);
  EXPECT_EQ(Group(document, manifest::kDatabases),
            std::vector<std::wstring>{L"databases\\veladatabase.db"});
  // The user database is the last catalogue entry, hence the last message of this step.
  EXPECT_EQ(MessagesFrom(L"KConfigTransfer::ExportDatabase").back(),
            L"D Skipping optional file: <" + InstallPath("databases/userdatabase.db") + L">");
  // The failed user branch was tolerated, with the tool's warning.
  EXPECT_EQ(logger_.Texts(KLogKind::kWarning).size(), 1u);
  EXPECT_TRUE(logger_.Texts(KLogKind::kError).empty());
  // The temporary file for the user branch was made before the tool failed; ScopedPath removes it
  // at the end of the round even so.
  EXPECT_EQ(FolderNames(install_),
            (std::vector<std::string>{"VelaServer.exe", "config", "databases"}));
}

// A failed export reports as before, but never harms an archive already at
// the target and leaves no temporary file behind.
TEST_F(ExportTest, AFailedExportLeavesTheTargetAndNoTemporaryFile) {
  // Lambdas without captures convert to these plain function pointers, which is why each takes the
  // fixture as a parameter. The expected errors are a function too, as their paths are known only
  // at run time.
  struct Case {
    const char* name;
    void (*breakInstallation)(ExportTest&);
    std::vector<std::wstring> (*errors)(ExportTest&);
  };
  // The order matters, because the damage adds up: the second case runs with the main database
  // still missing. It reports only the branch since the registry step comes before the databases.
  // The other way round, the database case would stop at the branch and never reach its own error.
  const Case cases[] = {
      {"missing main database",
       [](ExportTest& t) { fs::remove(t.install_ / "databases/veladatabase.db"); },
       [](ExportTest& t) {
         const std::wstring db = t.InstallPath("databases/veladatabase.db");
         // The first text comes from ExportDatabase, the second from AddFileEntry.
         // LogZipperFailure stays silent between them for ENOENT, so the missing file is not
         // reported a third time.
         return std::vector<std::wstring>{L"Missing file: <" + db + L">",
                                          L"Failed to zip file '" + db + L"'"};
       }},
      {"missing machine branch",
       [](ExportTest& t) {
         ASSERT_EQ(t.registry_->DeleteKey(RegistryRoot::kLocalMachine, kServerBranch), kRegOk);
       },
       [](ExportTest& t) {
#ifdef _WIN32
         static_cast<void>(t);
         return std::vector<std::wstring>{L"Unable to save the registry branch <HKLM\\" +
                                          std::wstring(kServerBranch) +
                                          L"> from the registry of this machine"};
#else
         return std::vector<std::wstring>{L"Unable to save the registry branch <HKLM\\" +
                                          std::wstring(kServerBranch) +
                                          L"> from the registry of the system root '" +
                                          (t.dir_.path() / "sysroot").wstring() + L"'"};
#endif
       }},
  };
  fs::create_directories(out_);
  const fs::path archive = out_ / "good.zip";
  ASSERT_TRUE(engine_.Export(archive.wstring()));
  // Kept as bytes, so that the comparison after each failure notices any change to the archive,
  // not just its loss.
  const std::string good = ReadFile(archive);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakInstallation(*this);
    // Drops the messages of the good export and of the case before, so the errors, and the
    // warnings counted after the loop, belong to one run.
    logger_.Clear();
    EXPECT_FALSE(engine_.Export(archive.wstring()));
    EXPECT_EQ(logger_.Texts(KLogKind::kError), c.errors(*this));
    EXPECT_EQ(ReadFile(archive), good);
    // The early return destroys the FileReplacement that was never committed, and its partial file
    // goes with it.
    EXPECT_EQ(FolderNames(out_), std::vector<std::string>{"good.zip"});
    EXPECT_EQ(FolderNames(install_),
              (std::vector<std::string>{"VelaServer.exe", "config", "databases"}));
  }
  // The machine branch case fails through the tool, which warns.
  EXPECT_EQ(logger_.Texts(KLogKind::kWarning).size(), 1u);
}

// The archive holds the registry branches and the databases: a new one is
// readable by its owner only; one that replaces a file keeps that file's
// mode, as a backup does.
TEST_F(ExportTest, ANewArchiveIsPrivateAndAReplacedOneKeepsItsMode) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no mode bits; the archive takes its folder's access list";
#endif
  fs::create_directories(out_);
  const fs::path fresh = out_ / "New.zip";
  const fs::path replaced = out_ / "Old.zip";
  // The content need not be a ZIP archive: the export replaces the file whole and takes over only
  // its mode.
  WriteFile(replaced, "old");
  // Set outright so that the umask of the test run has no say. It must differ from 0600, or a lost
  // mode would go unnoticed.
  fs::permissions(replaced, fs::perms(0644));
  ASSERT_TRUE(engine_.Export(fresh.wstring()));
  ASSERT_TRUE(engine_.Export(replaced.wstring()));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(replaced).permissions(), fs::perms(0644));
}

#ifndef _WIN32  // Windows has no FIFO in a folder
// A catalogue file that is a FIFO nobody writes to is refused at once, with
// its name, instead of holding the export (and every other client) forever.
TEST_F(ExportTest, ACatalogueFileThatIsNoPlainFileIsRefusedWithoutWaiting) {
  // This entry has the flag 0 and exists, so ExportFiles does try to pack it, after
  // VelastoreServer.xml has already gone in.
  const fs::path fifo = install_ / "config/Replicators.xml";
  fs::remove(fifo);
  // Opening a FIFO to read normally blocks until a writer appears, and here none ever does.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(out_);
  EXPECT_FALSE(engine_.Export((out_ / "Site1.zip").wstring()));
  const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
  ASSERT_EQ(errors.size(), 2u);
  // The zipper reports EINVAL for such a file, which LogZipperFailure words this way instead of
  // using the system's text.
  EXPECT_EQ(errors[0], L"Unable to read '" + fifo.wstring() + L"': it is not a plain file");
  EXPECT_EQ(errors[1], L"Failed to zip file '" + fifo.wstring() + L"'");
  EXPECT_FALSE(fs::exists(out_ / "Site1.zip"));
}
#endif

// The reason comes first, naming the archive; then the failure at the first
// file.
TEST_F(ExportTest, AnArchiveInAMissingFolderFailsAtTheFirstFile) {
  // ExportArchive does not stop when the partial file cannot be made. It logs the reason and goes
  // on with a closed zipper, so the first AddFileEntry fails and ends the export.
  EXPECT_FALSE(engine_.Export(dir_.Wide("no/such/folder/a.zip")));
  EXPECT_EQ(logger_.Texts(KLogKind::kError),
            (std::vector<std::wstring>{
                L"Unable to create the archive '" + dir_.Wide("no/such/folder/a.zip") + L"': " +
                    GetSystemErrorText(ENOENT, true),
                L"Failed to zip file '" + InstallPath("config/VelastoreServer.xml") + L"'"}));
  EXPECT_FALSE(fs::exists(dir_.path() / "no"));
}

// Before Init every path is taken against the current folder.
TEST_F(ExportTest, BeforeInitEverythingIsRelativeToTheCurrentFolder) {
  // A second engine that has never seen Init, so its installation folder is empty.
  TransferEngine fresh(&logger_, clock_);
  const fs::path previous = fs::current_path();
  fs::current_path(install_);
  const bool exported = fresh.Export(L"relative.zip");
  // Read while the current folder is still switched, and checked only after it is restored: a
  // failing ASSERT would otherwise leave the process in a folder about to be deleted.
  const std::vector<std::string> names = ListArchive(install_ / "relative.zip");
  const std::vector<std::string> left = FolderNames(install_);
  fs::current_path(previous);
  ASSERT_TRUE(exported);
  ASSERT_EQ(names.size(), 7u);
  // An empty installation folder is a prefix of length 0, so ArchiveFolderOf keeps the whole
  // folder "config" and the entry is named as after Init.
  EXPECT_EQ(names[0], "config\\VelastoreServer.xml");
  EXPECT_EQ(names[5], "databases\\userdatabase.db");
  EXPECT_EQ(left,
            (std::vector<std::string>{"VelaServer.exe", "config", "databases", "relative.zip"}));
}

TEST(FormatLocalTimeTest, FormatsLocalTimeOrSaysItIsInvalid) {
  // Declared before the zones so that it is destroyed after them: they put TZ back first, then
  // tzset reads the restored value.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }  // after the zones below are gone
  } zoneReset;
  ScopedEnv zone("TZ", "UTC");
  ::tzset();
  struct Case {
    std::int64_t seconds;
    const wchar_t* pattern;
    const wchar_t* expected;
  };
  // The limits are the years 100 and 9999, tested one second to either side. 253402300799 is the
  // last second of 9999; -59011459200 is the first of the year 100, which gives only 13 digits
  // because the year takes three.
  const Case cases[] = {
      {kExportSeconds, L"%Y%m%d%H%M%S", L"20160302090503"},
      {kExportSeconds, L"_%Y%m%d%H%M%S.zip", L"_20160302090503.zip"},
      {253402300799, L"%Y%m%d%H%M%S", L"99991231235959"},
      {253402300800, L"%Y%m%d%H%M%S", L"Invalid DateTime"},  // the year 10000
      {-59011459201, L"%Y%m%d%H%M%S", L"Invalid DateTime"},  // the year 99
#ifdef _WIN32
      // Windows' calendar begins in 1601.
      {-59011459200, L"%Y%m%d%H%M%S", L"Invalid DateTime"},
      {-11644473601, L"%Y%m%d%H%M%S", L"Invalid DateTime"},
      {-11644473600, L"%Y%m%d%H%M%S", L"16010101000000"},
#else
      {-59011459200, L"%Y%m%d%H%M%S", L"1000101000000"},  // strftime pads no year
#endif
  };
#ifdef _WIN32
  // The zone is the system's: the cases hold where it is UTC.
  if (FormatLocalTime(kExportSeconds, L"%H%M") != L"0905") {
    GTEST_SKIP() << "the cases are UTC times: the system's time zone must be UTC";
  }
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLocalTime(c.seconds, c.pattern), c.expected) << c.seconds;
  }
#ifndef _WIN32  // Windows takes the zone from the system, not from TZ
  {
    // In this notation the sign is reversed: -1 means one hour east of UTC, and CEST adds another
    // from March to October.
    ScopedEnv berlin("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
    // The moment is 09:00 UTC, so two hours ahead gives 11:00; a lost summer hour would show as
    // 10.
    EXPECT_EQ(FormatLocalTime(1467363600, L"%Y%m%d%H%M%S"), L"20160701110000");  // summer time
  }
#endif
}

TEST(ArchiveFolderTest, IsTheFolderBelowTheInstallation) {
  RecordingLogger logger;
  TransferEngine engine(&logger);
  // Paths with "/", in the system's form; on Windows below drive C:.
  const auto native = [](std::wstring text) {
    std::replace(text.begin(), text.end(), L'/',
                 static_cast<wchar_t>(fs::path::preferred_separator));
#ifdef _WIN32
    // Only rooted paths get a drive. The expected folders, such as "config", pass through here too
    // and must stay relative.
    if (text.starts_with(L"\\")) {
      text.insert(0, L"C:");
    }
#endif
    return text;
  };
  engine.Init(native(L"/srv/Vela"));  // no server there; the folder is taken all the same
  struct Case {
    const wchar_t* path;
    const wchar_t* folder;
  };
  // The installation folder is "/srv/Vela/", 10 characters. From "/srv/Vela/config" these are cut
  // off, leaving "config"; "/srv/Vela" has only 9 and gives an empty text. Case is ignored in the
  // comparison, so "/SRV/vela" matches, while "/srv/Velastore" differs at the tenth character, "s"
  // against "/".
  const Case cases[] = {
      {L"/srv/Vela/config/a.xml", L"config"},         {L"/SRV/vela/config/a.xml", L"config"},
      {L"/srv/Vela/config/sub/a.xml", L"config/sub"}, {L"/srv/Vela/a.xml", L""},
      {L"/srv/Velastore/config/a.xml", L""},          {L"/other/a.xml", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine.ArchiveFolderOf(native(c.path)), native(c.folder)) << Narrow(c.path);
  }
}

}  // namespace
}  // namespace portavo::testing
