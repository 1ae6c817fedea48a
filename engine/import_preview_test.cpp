// The preview of an import or a restore, against a real installation,
// registry and registry tool: what it names is what the real one changes.
#include "engine/import_preview.h"

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/manifest.h"
#include "engine/transfer_test_fixture.h"
#include "platform/crypto/crypto.h"
#include "platform/system/file_system.h"
#include "zip/unzipper.h"
#include "zip/zipper.h"

namespace portavo::testing {
namespace {

// Runs previews of imports and restores against a real installation folder and registry and holds
// them to what ImportPrepare and ImportFinal then change. Both sides are brought to one naming,
// "F", "K" or "V" with a path or a folded registry name, so the preview's list and the difference
// of two dumps can be compared as sorted lists. A typical test arranges the state, exports it as
// the archive, edits the installation, previews, and compares. That order matters: what is written
// before the export is the "after" side of a change, what is written after it is the "before"
// side. The engine, registry and logger come from the fixture and keep their settings between
// calls, so the groups and file system a test sets stay in force until it sets them again.
constexpr char kLongMachine[] = "HKEY_LOCAL_MACHINE\\Software\\KELVARO\\Velastore3.5\\Server";
const std::wstring kMachineKey = L"HKEY_LOCAL_MACHINE\\" + std::wstring(kServerBranch);
const std::wstring kUserKey = L"HKEY_CURRENT_USER\\" + std::wstring(kServerBranch);

// The system's file access, counting how often each file is opened to read.
class CountingFileSystem final : public FileSystem {
 public:
  // Forwards to the system's file access, as the other overrides here do; OpenRead alone adds
  // something of its own.
  int Stat(const std::string& path, FileStatus& status) const override {
    return real().Stat(path, status);
  }
  int StatTarget(const std::string& path, FileStatus& status) const override {
    return real().StatTarget(path, status);
  }
  int OpenRead(const std::string& path, UniqueFd& fd) override {
    // Counted before the call, so an open that fails counts as well. The key is the path as the
    // caller spells it: one file opened under two spellings would show as two entries of 1, not
    // one of 2.
    ++opened[path];
    return real().OpenRead(path, fd);
  }
  int Create(const std::string& path, std::uint32_t mode, UniqueFd& fd) override {
    return real().Create(path, mode, fd);
  }
  int Read(int fd, void* data, std::size_t size, std::size_t& got) override {
    return real().Read(fd, data, size, got);
  }
  int Write(int fd, const void* data, std::size_t size) override {
    return real().Write(fd, data, size);
  }
  int Flush(int fd) override { return real().Flush(fd); }
  int SetModeAndOwner(int fd, std::uint32_t mode, std::uint32_t owner,
                      std::uint32_t group) override {
    return real().SetModeAndOwner(fd, mode, owner, group);
  }
  int Rename(const std::string& from, const std::string& to) override {
    return real().Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override {
    return real().Link(from, to);
  }
  int Remove(const std::string& path) override { return real().Remove(path); }
  int MakeFolder(const std::string& path, std::uint32_t mode) override {
    return real().MakeFolder(path, mode);
  }
  int RemoveFolder(const std::string& path) override { return real().RemoveFolder(path); }
  int FlushFolder(const std::string& folder) override { return real().FlushFolder(folder); }
  int ListNames(const std::string& folder, std::vector<std::string>& names) const override {
    return real().ListNames(folder, names);
  }
  FileStatus NewFileDefaults() const override { return real().NewFileDefaults(); }
  int FreeSpace(const std::string& path, std::uint64_t& bytes) const override {
    return real().FreeSpace(path, bytes);
  }

  // Opens by path. A path that was not opened to read has no entry, so a loop over this map checks
  // how often files were opened, not that they were.
  std::map<std::string, int> opened;

 private:
  // Static and returning a non-const reference, so the const overrides can use it too.
  static FileSystem& real() { return SystemFileSystem(); }
};

// Hashes bytes held in memory, which gives the tests a digest to set against the one the preview
// reports for a file or an archive entry. The checks inside are EXPECT because an ASSERT returns
// without a value and so cannot stand in a function that returns a string.
std::string Sha256Text(const std::string& bytes) {
  crypto::Sha256 sha;
  EntryDigest digest{};
  EXPECT_TRUE(sha.Update(
      crypto::Bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())));
  EXPECT_TRUE(sha.Final(digest));
  return DigestText(digest);
}

// Every key and value of the registry below HKLM and HKCU "Software\KELVARO"
// (the server's branches and the keys above them): "K <key>" and
// "V <key>|<name>" with the type and data, names folded as the registry
// compares them.
using RegistryDump = std::map<std::wstring, std::wstring>;

// Walks the tree depth first and adds to `dump`, which the caller provides empty. The unfolded
// `path` goes to the registry and the folded `key` only into the dump's names. An ASSERT that
// fails here leaves this one call: the test is marked failed, but the calling level goes on with
// its next subkey.
void DumpKey(Registry& registry, RegistryRoot root, const std::wstring& path, RegistryDump& dump) {
  const std::wstring key =
      FoldRegistryName(std::wstring(RegistryRootLongName(root)) + L"\\" + path);
  dump[L"K " + key] = L"";
  std::vector<RegistryValue> values;
  ASSERT_EQ(registry.ListValues(root, path, values), kRegOk);
  for (const RegistryValue& value : values) {
    // The type goes first, so equal bytes under another type still count as a change. A REG_DWORD
    // of 1 (type 4) begins "4:" and a string "1" (type 1) begins "1:".
    std::wstring data = std::to_wstring(value.type) + L":";
    for (const std::uint8_t byte : value.data) {
      // High half first, then the low one: 0xAB gives index 10, 'a', then index 11, 'b'.
      data += L"0123456789abcdef"[byte >> 4];
      data += L"0123456789abcdef"[byte & 15];
    }
    // The bar parts key from value name, in the same form NameOf gives a registry value, so that
    // names from the dump and from the preview can be compared as they are.
    dump[L"V " + key + L"|" + FoldRegistryName(value.name)] = data;
  }
  std::vector<std::wstring> subkeys;
  ASSERT_EQ(registry.ListSubkeys(root, path, subkeys), kRegOk);
  for (const std::wstring& name : subkeys) {
    DumpKey(registry, root, path + L"\\" + name, dump);
  }
}

// The files of the installation's config/ and databases/, by "/" path.
std::map<std::string, std::string> CatalogueFiles(const fs::path& install) {
  std::map<std::string, std::string> files;
  for (const char* folder : {"config", "databases"}) {
    // A folder that is not there adds nothing; directory_iterator would throw on it.
    if (!fs::exists(install / folder)) {
      continue;
    }
    for (const auto& entry : fs::directory_iterator(install / folder)) {
      // The path is taken relative to the installation and with "/" on every platform, so it
      // matches the names written in the tests. Only the folder's direct entries are listed, not
      // those of folders below.
      files[fs::relative(entry.path(), install).generic_string()] = ReadFile(entry.path());
    }
  }
  return files;
}

// The name a change has in the comparisons: "F <path>", "K <key>",
// "V <key>|<name>".
std::wstring NameOf(const PreviewChange& change) {
  // Files and databases share the letter F because the preview counts both in changedFiles. File
  // paths keep their case, while registry names are folded: a value now called "THEME" and
  // archived as "Theme" comes out as "|theme" in both cases.
  switch (change.kind) {
    case PreviewKind::kFile:
    case PreviewKind::kDatabase:
      return L"F " + fs::path(change.path).generic_wstring();
    case PreviewKind::kRegistryKey:
      return L"K " + FoldRegistryName(change.path);
    case PreviewKind::kRegistryValue:
      return L"V " + FoldRegistryName(change.path) + L"|" + FoldRegistryName(change.valueName);
  }
  return L"";
}

// Sorted, so a comparison does not depend on the order of the preview's changes. Duplicates stay
// in, so a change the preview names twice makes the comparison fail.
std::vector<std::wstring> ChangeNames(const ImportPreview& preview) {
  std::vector<std::wstring> names;
  for (const PreviewChange& change : preview.changes) {
    names.push_back(NameOf(change));
  }
  std::sort(names.begin(), names.end());
  return names;
}

class PreviewTest : public TransferTest {
 protected:
  // The messages of `texts` with each scratch folder's unique name as "~mc*".
  static std::vector<std::wstring> WithoutScratchNames(std::vector<std::wstring> texts) {
    const std::wregex scratch(LR"(~mc[^/\\]*\.tmp)");
    for (std::wstring& text : texts) {
      text = std::regex_replace(text, scratch, L"~mc*");
    }
    return texts;
  }

  RegistryDump DumpRegistry() {
    RegistryDump dump;
    for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
      // A root without this key adds no entries and does not reach the ASSERTs in DumpKey. One
      // test deletes the whole HKCU key and relies on a dump that simply lacks it.
      if (registry_->KeyExists(root, L"Software\\KELVARO") == kRegOk) {
        DumpKey(*registry_, root, L"Software\\KELVARO", dump);
      }
    }
    return dump;
  }

  void SetString(RegistryRoot root, std::wstring_view path, std::wstring_view name,
                 std::wstring_view value) {
    // A failure ends this helper, not the test that called it; the test is marked failed and
    // carries on.
    ASSERT_EQ(WriteRegistryString(*registry_, root, path, name, value), kRegOk);
  }

  // Exports the installation as it is into `name`.
  std::wstring Export(const std::string& name) {
    // The archive lies beside the installation, in the test's own folder. The path is returned
    // even if the export fails, which the EXPECT records, so the caller's next step then fails as
    // well.
    const fs::path archive = dir_.path() / name;
    EXPECT_TRUE(engine_.Export(archive.wstring()));
    return archive.wstring();
  }

  // For previews that should succeed. A test of a refusal calls PreviewImport itself, because here
  // a false result is a failure.
  ImportPreview Preview(const std::wstring& archive, ImportMode mode, bool withDiff = false) {
    ImportPreview preview;
    EXPECT_TRUE(engine_.PreviewImport(archive, mode, withDiff, preview));
    return preview;
  }

  // Looks a change up by the name NameOf gives it, so a registry name must be passed in folded.
  // The pointer leads into `preview.changes`: the preview has to be a named object that outlives
  // it, not a temporary. When nothing matches, the failure is recorded here and null returned, so
  // callers check with ASSERT_NE before they read through it.
  const PreviewChange* Find(const ImportPreview& preview, const std::wstring& name) {
    for (const PreviewChange& change : preview.changes) {
      if (NameOf(change) == name) {
        return &change;
      }
    }
    ADD_FAILURE() << "no change " << Narrow(name);
    return nullptr;
  }
};

// An import or a restore, of all groups or some.
struct PreviewCase {
  // Becomes the last part of the test's name, so it must be unique in the list and made of
  // letters, digits or underscores.
  const char* name;
  ImportMode mode;
  ImportGroups groups;
};

// GoogleTest finds this by argument lookup when it prints a parameter; otherwise a failure would
// show the struct as raw bytes.
void PrintTo(const PreviewCase& c, std::ostream* out) { *out << c.name; }

class PreviewModeTest : public PreviewTest, public ::testing::WithParamInterface<PreviewCase> {
 protected:
  // Whether the group of a change named as NameOf names it is taken.
  static bool Taken(const ImportGroups& groups, const std::wstring& name) {
    // Tells the groups apart by the start of the name: "F config/" and "F databases/" are files,
    // and what remains ("K ..." and "V ...") is the registry. It depends on the "/" that NameOf
    // puts into file paths.
    if (name.starts_with(L"F config/")) {
      return groups.config;
    }
    return name.starts_with(L"F databases/") ? groups.databases : groups.registry;
  }

  // The entry names of the archive `path`, "/" separators.
  static std::set<std::wstring> EntryNames(const std::wstring& path) {
    std::set<std::wstring> names;
    CUnzipper unzipper;
    EXPECT_TRUE(unzipper.Open(path));
    // An archive without entries ends the loop at once, as there is no first entry to go to, and
    // gives an empty set.
    for (bool at = unzipper.GoToFirstEntry(); at; at = unzipper.GoToNextEntry()) {
      ZipEntryInfo info;
      EXPECT_TRUE(unzipper.GetEntryInfo(info));
      // Entry names may hold either separator; with one form the caller can look for "config/..."
      // whatever the archive uses.
      std::replace(info.name.begin(), info.name.end(), L'\\', L'/');
      names.insert(info.name);
    }
    return names;
  }
};

// An installation that differs from the archive in every way: the preview
// names each difference once, with the right sides, and changes nothing;
// the real import or restore then changes exactly those. Taking some groups,
// each names and changes only what belongs to them, and the backup still
// holds all three.
TEST_P(PreviewModeTest, NamesExactlyWhatTheImportChanges) {
  const ImportMode mode = GetParam().mode;
  const ImportGroups groups = GetParam().groups;
  // A restore also removes what the archive lacks; an import leaves that in place. The additions
  // to the expected list below rest on this one difference.
  const bool exact = mode == ImportMode::kExact;
  ASSERT_EQ(WriteRegistryDword(*registry_, RegistryRoot::kLocalMachine, kServerBranch, L"Mode", 1),
            kRegOk);
  SetString(RegistryRoot::kLocalMachine, kServerBranch, L"Name", L"site1");
  SetString(RegistryRoot::kCurrentUser, kServerBranch, L"Theme", L"dark");
  // Removed before the export so that the archive lacks this database. It is written again below,
  // which makes it a file of the installation alone: an import keeps it, a restore removes it.
  fs::remove(install_ / "databases/userdatabase.db");
  const std::wstring archive = Export("Site1.zip");

  WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"636\"/>\n");  // changed
  fs::remove(install_ / "config/Replicators.xml");                                 // added
  WriteFile(install_ / "databases/veladatabase.db", std::string(70000, 'b'));      // changed
  WriteFile(install_ / "databases/userdatabase.db", "users");              // a restore removes it
  SetString(RegistryRoot::kLocalMachine, kServerBranch, L"Port", L"636");  // data
  SetString(RegistryRoot::kLocalMachine, kServerBranch, L"Mode", L"1");    // type
  ASSERT_EQ(registry_->DeleteValue(RegistryRoot::kLocalMachine, kServerBranch, L"Name"), kRegOk);
  SetString(RegistryRoot::kLocalMachine, kServerBranch, L"Extra", L"x");  // a restore removes it
  // Same value as the archived "Theme", in another case and with other data. It must come out as
  // one changed value; a comparison by exact spelling would give one removed and one added.
  SetString(RegistryRoot::kCurrentUser, kServerBranch, L"THEME", L"light");
  ASSERT_EQ(registry_->DeleteValue(RegistryRoot::kCurrentUser, kServerBranch, L"Layout"), kRegOk);
  // Creates a key the archive does not have, holding one value. A restore reports two changes for
  // it, the key and the value; an import reports neither.
  SetString(RegistryRoot::kCurrentUser, std::wstring(kServerBranch) + L"\\Panels", L"Left", L"1");

  // The three "before" states are taken after all edits and before the preview, so they serve
  // twice: to show that the preview changes nothing, and as the starting point of what the real
  // import changes.
  const auto filesBefore = Snapshot(install_);
  const RegistryDump registryBefore = DumpRegistry();
  const auto catalogueBefore = CatalogueFiles(install_);
  CountingFileSystem counting;
  engine_.SetFileSystem(counting);
  // Stays in force for ImportPrepare and ImportFinal further down, which must take the same groups
  // as the preview.
  engine_.SetImportGroups(groups);
  logger_.Clear();
  const ImportPreview preview = Preview(archive, mode);
  // Put back before the real import runs, so the counts cover the preview alone.
  engine_.SetFileSystem(SystemFileSystem());
  EXPECT_TRUE(logger_.Texts(KLogKind::kError).empty());
  EXPECT_TRUE(Snapshot(install_) == filesBefore);  // no scratch, no backup, nothing applied
  EXPECT_EQ(DumpRegistry(), registryBefore);
  for (const auto& [path, count] : counting.opened) {
    // Looks at files of the installation only (the path starts with its folder) and leaves out
    // scratch folders. One open for each means that size, digest and comparison all come from a
    // single read of the file, so they cannot describe two different states of it.
    if (path.rfind(Narrow(installFolder()), 0) == 0 && path.find("~mc") == std::string::npos) {
      EXPECT_EQ(count, 1) << path;
    }
  }

  // What both modes change, already folded where the names belong to the registry. With all groups
  // that is three files and five values: an import must name these 8 and nothing else.
  std::vector<std::wstring> expected = {
      L"F config/Replicators.xml",
      L"F config/VelastoreServer.xml",
      L"F databases/veladatabase.db",
      L"V " + FoldRegistryName(kMachineKey) + L"|mode",
      L"V " + FoldRegistryName(kMachineKey) + L"|name",
      L"V " + FoldRegistryName(kMachineKey) + L"|port",
      L"V " + FoldRegistryName(kUserKey) + L"|layout",
      L"V " + FoldRegistryName(kUserKey) + L"|theme",
  };
  // A restore adds one file, two values and one key, which makes 12 changes with all groups: 4
  // files, 7 values and 1 key.
  if (exact) {
    expected.push_back(L"F databases/userdatabase.db");
    expected.push_back(L"V " + FoldRegistryName(kMachineKey) + L"|extra");
    expected.push_back(L"K " + FoldRegistryName(kUserKey) + L"\\panels");
    expected.push_back(L"V " + FoldRegistryName(kUserKey) + L"\\panels|left");
  }
  // Filtered after the mode's additions, so one list serves every parameter. A restore of the
  // databases alone is left with veladatabase.db, changed, and userdatabase.db, removed: 2 files,
  // no values and no keys.
  std::erase_if(expected, [&groups](const std::wstring& name) { return !Taken(groups, name); });
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ChangeNames(preview), expected);
  // Counts by the first letter of the name, F, V or K, which keeps the preview's three counters
  // tied to the same list as its changes.
  const auto count = [&expected](wchar_t kind) {
    return static_cast<std::size_t>(
        std::count_if(expected.begin(), expected.end(),
                      [kind](const std::wstring& name) { return name[0] == kind; }));
  };
  EXPECT_EQ(preview.changedFiles, count(L'F'));
  EXPECT_EQ(preview.changedValues, count(L'V'));
  EXPECT_EQ(preview.changedKeys, count(L'K'));
  // The archive holds three catalogue files and all three were altered or deleted above, so
  // whichever groups are taken none can be reported as unchanged.
  ASSERT_EQ(preview.unchanged.size(), 0u);
  if (groups.registry) {
    const PreviewChange* type = Find(preview, L"V " + FoldRegistryName(kMachineKey) + L"|mode");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->action, PreviewAction::kChanged);
    // Stops the test if either side is absent, since the next lines read through both optionals.
    ASSERT_TRUE(type->valueBefore && type->valueAfter);
    EXPECT_EQ(type->valueBefore->type, kRegSz);
    EXPECT_EQ(type->valueAfter->type, kRegDword);
    EXPECT_EQ(type->valueAfter->data, EncodeRegistryDword(1));
    const PreviewChange* theme = Find(preview, L"V " + FoldRegistryName(kUserKey) + L"|theme");
    ASSERT_NE(theme, nullptr);
    // "Before" is what the installation has now, "after" what the archive brings. An absent side
    // falls back to an empty value, so the comparison fails instead of reading an empty optional.
    EXPECT_EQ(DecodeRegistryString(theme->valueBefore.value_or(RegistryValue{}).data), L"light");
    EXPECT_EQ(DecodeRegistryString(theme->valueAfter.value_or(RegistryValue{}).data), L"dark");
  }

  // The real one, in the same mode and of the same groups.
  std::wstring scratch;
  // Prepare fills in `scratch`, and Final applies what was prepared there, so the two go together
  // in this order.
  ASSERT_TRUE(engine_.ImportPrepare(archive, scratch, mode));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  // The way back is whole: the backup holds every group.
  const std::set<std::wstring> backup = EntryNames(engine_.lastBackupPath());
  for (const wchar_t* entry : {L"config/VelastoreServer.xml", L"databases/veladatabase.db",
                               L"databases/userdatabase.db"}) {
    EXPECT_TRUE(backup.contains(entry)) << Narrow(entry);
  }
  EXPECT_EQ(std::count_if(backup.begin(), backup.end(),
                          [](const std::wstring& name) { return name.starts_with(L"~mr"); }),
            2);
  const auto catalogueAfter = CatalogueFiles(install_);
  const RegistryDump registryAfter = DumpRegistry();
  std::vector<std::wstring> changed;
  // Going through both maps finds what exists on one side only: a removed file is met in the
  // first, an added one in the second. A changed file is met in both and so pushed twice.
  for (const auto* files : {&catalogueBefore, &catalogueAfter}) {
    for (const auto& [path, content] : *files) {
      const auto was = catalogueBefore.find(path);
      const auto is = catalogueAfter.find(path);
      // The first half is true when the path exists on one side only. If it is false, the path is
      // on both sides or on neither, so once the second half has found `was`, `is` is there too
      // and both can be read.
      if ((was == catalogueBefore.end()) != (is == catalogueAfter.end()) ||
          (was != catalogueBefore.end() && was->second != is->second)) {
        changed.push_back(L"F " + Utf8ToWideLenient(path));
      }
    }
  }
  // The same comparison for the registry. The dump's names already carry "K " or "V ", so they are
  // taken as they stand.
  for (const auto* dump : {&registryBefore, &registryAfter}) {
    for (const auto& [name, data] : *dump) {
      const auto was = registryBefore.find(name);
      const auto is = registryAfter.find(name);
      if ((was == registryBefore.end()) != (is == registryAfter.end()) ||
          (was != registryBefore.end() && was->second != is->second)) {
        changed.push_back(name);
      }
    }
  }
  std::sort(changed.begin(), changed.end());
  // std::unique drops only neighbours that are equal, so the sort has to come first. This removes
  // the second mention of each entry present on both sides.
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  // The preview's names were held to the same list above, so the preview and the real import agree
  // with each other as well as with the list.
  EXPECT_EQ(changed, expected);

  // Each file's sides are the files before and after.
  for (const PreviewChange& change : preview.changes) {
    if (change.kind != PreviewKind::kFile && change.kind != PreviewKind::kDatabase) {
      continue;
    }
    // A change's path has native separators, while the maps are keyed with "/".
    const std::string path = fs::path(change.path).generic_string();
    SCOPED_TRACE(path);
    const auto was = catalogueBefore.find(path);
    const auto is = catalogueAfter.find(path);
    EXPECT_EQ(change.sizeBefore.has_value(), was != catalogueBefore.end());
    EXPECT_EQ(change.sizeAfter.has_value(), is != catalogueAfter.end());
    if (was != catalogueBefore.end() && change.sha256Before) {
      EXPECT_EQ(*change.sizeBefore, was->second.size());
      EXPECT_EQ(DigestText(*change.sha256Before), Sha256Text(was->second));
    }
    if (is != catalogueAfter.end() && change.sha256After) {
      EXPECT_EQ(*change.sizeAfter, is->second.size());
      EXPECT_EQ(DigestText(*change.sha256After), Sha256Text(is->second));
    }
    // Absent before means added, absent after means removed, present on both sides means changed.
    // Replicators.xml, deleted after the export, is the added one, and in a restore
    // userdatabase.db is the removed one.
    EXPECT_EQ(change.action, was == catalogueBefore.end() ? PreviewAction::kAdded
                             : is == catalogueAfter.end() ? PreviewAction::kRemoved
                                                          : PreviewAction::kChanged);
  }
}

// The initialisers below give configuration, registry and databases in that order. kAll sets none
// of them and relies on the members' defaults, which take every group.
constexpr ImportGroups kAll{};
constexpr ImportGroups kConfigOnly{true, false, false};
constexpr ImportGroups kRegistryOnly{false, true, false};
constexpr ImportGroups kDatabasesOnly{false, false, true};
constexpr ImportGroups kConfigAndRegistry{true, true, false};

// Nine cases, not every pairing of mode and groups. The function at the end takes the test's name
// from the parameter, so a failure reads ".../RestoreConfig" instead of ending in an index.
INSTANTIATE_TEST_SUITE_P(
    Modes, PreviewModeTest,
    ::testing::Values(
        PreviewCase{"Import", ImportMode::kMerge, kAll},
        PreviewCase{"Restore", ImportMode::kExact, kAll},
        PreviewCase{"ImportConfig", ImportMode::kMerge, kConfigOnly},
        PreviewCase{"RestoreConfig", ImportMode::kExact, kConfigOnly},
        PreviewCase{"ImportRegistry", ImportMode::kMerge, kRegistryOnly},
        PreviewCase{"RestoreRegistry", ImportMode::kExact, kRegistryOnly},
        PreviewCase{"RestoreDatabases", ImportMode::kExact, kDatabasesOnly},
        PreviewCase{"ImportConfigAndRegistry", ImportMode::kMerge, kConfigAndRegistry},
        PreviewCase{"RestoreConfigAndRegistry", ImportMode::kExact, kConfigAndRegistry}),
    [](const ::testing::TestParamInfo<PreviewCase>& param) { return param.param.name; });

// A branch the registry lacks, with the keys above it: the import makes
// each, and the preview names each.
TEST_F(PreviewTest, NamesTheKeysAboveABranchTheImportMakes) {
  const std::wstring archive = Export("Site1.zip");
  ASSERT_EQ(registry_->DeleteKey(RegistryRoot::kCurrentUser, L"Software\\KELVARO"), kRegOk);
  const std::wstring user = FoldRegistryName(L"HKEY_CURRENT_USER\\Software\\KELVARO");
  // Written in sorted order, as both comparisons below need: "K" comes before "V", and a key
  // before the longer names under it. Three keys are made, KELVARO, Velastore3.5 and Server, and
  // then the one value the archived HKCU branch holds.
  const std::vector<std::wstring> expected = {L"K " + user, L"K " + user + L"\\velastore3.5",
                                              L"K " + user + L"\\velastore3.5\\server",
                                              L"V " + user + L"\\velastore3.5\\server|layout"};
  // Both modes give the same list, as there is nothing in the missing branch for a restore to
  // remove. The second pass also shows that the first preview did not make the keys.
  for (const ImportMode mode : {ImportMode::kMerge, ImportMode::kExact}) {
    EXPECT_EQ(ChangeNames(Preview(archive, mode)), expected);
  }
  const RegistryDump before = DumpRegistry();
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive, scratch));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  std::vector<std::wstring> made;
  // Collects what is new since `before`. The dump is a std::map and comes out sorted, so `made`
  // needs no sort of its own.
  for (const auto& [name, data] : DumpRegistry()) {
    if (!before.contains(name)) {
      made.push_back(name);
    }
  }
  EXPECT_EQ(made, expected);
}

// An archive of the installation as it is: nothing would change, and each
// file it holds is named as unchanged.
TEST_F(PreviewTest, NothingChangesForTheInstallationsOwnArchive) {
  const std::wstring archive = Export("Site1.zip");
  for (const ImportMode mode : {ImportMode::kMerge, ImportMode::kExact}) {
    SCOPED_TRACE(mode == ImportMode::kExact ? "restore" : "import");
    // A diff is asked for, yet no change may appear: files that are equal must not be listed just
    // because a diff was wanted.
    const ImportPreview preview = Preview(archive, mode, /*withDiff=*/true);
    EXPECT_FALSE(preview.changed());
    EXPECT_EQ(ChangeNames(preview), std::vector<std::wstring>{});
    // The fixture's two configuration files and two databases. This archive holds all of them,
    // unlike the one in the test above that drops a database before its export.
    EXPECT_EQ(preview.unchanged.size(), 4u);
    const nlohmann::json json = nlohmann::json::parse(ImportPreviewJson(preview));
    EXPECT_EQ(json["changed"], false);
    EXPECT_EQ(json["mode"], mode == ImportMode::kExact ? "restore" : "import");
    EXPECT_EQ(json["counts"],
              (nlohmann::json{{"files", 0}, {"registryKeys", 0}, {"registryValues", 0}}));
    EXPECT_EQ(json["changes"].size(), 0u);
    // The document gives native separators, so the expected path is converted the same way.
    EXPECT_EQ(json["unchanged"][0]["path"],
              fs::path("config/Replicators.xml").make_preferred().string());
    EXPECT_EQ(json["unchanged"][0]["sha256"], Sha256Text("<Replicators/>"));
  }
}

// The JSON document carries every change with the sides it has.
TEST_F(PreviewTest, TheJsonDocumentCarriesEachChange) {
  ASSERT_EQ(WriteRegistryDword(*registry_, RegistryRoot::kLocalMachine, kServerBranch, L"Mode", 7),
            kRegOk);
  // Encoded and stored before the export and deleted after it, so "List" exists on the archive's
  // side alone and is reported as added.
  std::vector<std::uint8_t> multi;
  ASSERT_TRUE(EncodeRegistryMultiString({L"a", L"b"}, multi));
  ASSERT_EQ(
      registry_->SetValue(RegistryRoot::kCurrentUser, kServerBranch, L"List", kRegMultiSz, multi),
      kRegOk);
  const std::wstring archive = Export("Site1.zip");
  WriteFile(install_ / "config/VelastoreServer.xml", "new");
  SetString(RegistryRoot::kLocalMachine, kServerBranch, L"Mode", L"seven");
  ASSERT_EQ(registry_->DeleteValue(RegistryRoot::kCurrentUser, kServerBranch, L"List"), kRegOk);
  // Set after the export, so it exists in the installation alone. That is why the preview below is
  // a restore's: an import would leave "Blob" out of the list.
  ASSERT_EQ(registry_->SetValue(RegistryRoot::kCurrentUser, kServerBranch, L"Blob", kRegBinary,
                                {0x01, 0xAB}),
            kRegOk);
  const nlohmann::json json =
      nlohmann::json::parse(ImportPreviewJson(Preview(archive, ImportMode::kExact)));
  EXPECT_EQ(json["changed"], true);
  EXPECT_EQ(json["counts"],
            (nlohmann::json{{"files", 1}, {"registryKeys", 0}, {"registryValues", 3}}));
  // Only the fields worth fixing are listed, in the order the document must have: the file, then
  // the HKLM value, then the two of HKCU. Sizes are bytes: "new" is 3, the archived <Server
  // port="389"/> is 20. The binary bytes 0x01 and 0xAB appear as "01AB", two capital hex digits a
  // byte.
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"kind": "file", "action": "changed", "sizeBefore": 3, "sizeAfter": 20},
    {"kind": "registry", "action": "changed", "value": "Mode",
     "typeBefore": "REG_SZ", "dataBefore": "seven", "typeAfter": "REG_DWORD", "dataAfter": 7},
    {"kind": "registry", "action": "removed", "value": "Blob",
     "typeBefore": "REG_BINARY", "dataBefore": "01AB"},
    {"kind": "registry", "action": "added", "value": "List",
     "typeAfter": "REG_MULTI_SZ", "dataAfter": ["a", "b"]}
  ])");
  // Stops on a difference in length, since the loop below reads both arrays with one index.
  ASSERT_EQ(json["changes"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    // Goes through the expected fields, so extra ones in the document do not fail here. Paths,
    // keys and digests depend on the platform or are computed, and are checked one by one
    // afterwards.
    for (const auto& [field, value] : expected[i].items()) {
      EXPECT_EQ(json["changes"][i][field], value) << field;
    }
  }
  const nlohmann::json& file = json["changes"][0];
  EXPECT_EQ(file["path"], fs::path("config/VelastoreServer.xml").make_preferred().string());
  EXPECT_EQ(file["sha256Before"], Sha256Text("new"));
  EXPECT_EQ(file["sha256After"], Sha256Text("<Server port=\"389\"/>"));
  // Asked with contains() because `json` is const, and reading an absent key of a const object
  // with [] is undefined.
  EXPECT_FALSE(file.contains("diff") || file.contains("diffOmitted"));  // none asked for
  EXPECT_EQ(json["changes"][1]["key"], Narrow(kMachineKey));
  EXPECT_EQ(json["changes"][2]["key"], Narrow(kUserKey));
  // "Blob" is removed and has no side after, "List" is added and has none before. Such fields must
  // be missing altogether, not null.
  EXPECT_FALSE(json["changes"][2].contains("typeAfter"));
  EXPECT_FALSE(json["changes"][3].contains("dataBefore"));
}

// Both ends are included and every line has its line end: Numbered(3, 5) is "3\n4\n5\n". With
// `from` above `to` the text is empty.
std::string Numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) {
    text += std::to_string(i) + "\n";
  }
  return text;
}

// A configuration file that changes shows its unified diff when both sides
// are text of at most 1 MiB; otherwise it is named only, and a database's
// contents are never shown.
TEST_F(PreviewTest, TheDiffOfAChangedTextFile) {
  // Exactly 1048576 bytes, the largest side that still gets a diff. One more "a", as a later case
  // has it, is over the limit.
  const std::string large(1u << 20, 'a');
  // The installation's text is the diff's old side ("-") and the archive's the new one ("+"), so
  // read `installed` to `archived`. An empty `diff` means that none is expected, not even the
  // header.
  struct Case {
    const char* name;
    std::string archived;   // config/VelastoreServer.xml in the archive
    std::string installed;  // and in the installation
    std::string diff;       // after the two header lines
    DiffOmission omitted;
  };
  const Case cases[] = {
      {"two hunks", Numbered(1, 1) + "two\n" + Numbered(3, 9) + "ten\n", Numbered(1, 10),
       "@@ -1,5 +1,5 @@\n 1\n-2\n+two\n 3\n 4\n 5\n@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+ten\n",
       DiffOmission::kNone},
      {"one hunk across six lines", "one\n" + Numbered(2, 7) + "eight\n", Numbered(1, 8),
       "@@ -1,8 +1,8 @@\n-1\n+one\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+eight\n", DiffOmission::kNone},
      {"no line end at the end", "x", "x\n", "@@ -1 +1 @@\n-x\n+x\n\\ No newline at end of file\n",
       DiffOmission::kNone},
      {"lines added to an empty file", "a\nb\n", "", "@@ -0,0 +1,2 @@\n+a\n+b\n",
       DiffOmission::kNone},
      {"1 MiB of text", large, "b",
       "@@ -1 +1 @@\n-b\n\\ No newline at end of file\n+" + large +
           "\n\\ No newline at end of file\n",
       DiffOmission::kNone},
      {"more than 1 MiB", large + "a", "b", "", DiffOmission::kTooLarge},
      {"a NUL byte", std::string("a\0b", 3), "a", "", DiffOmission::kBinary},
      {"not UTF-8", "caf\xe9", "cafe", "", DiffOmission::kBinary},
  };
  const std::string header = "--- a/config/VelastoreServer.xml\n+++ b/config/VelastoreServer.xml\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written and exported first, then overwritten below: this is how each case gets its text into
    // the archive.
    WriteFile(install_ / "config/VelastoreServer.xml", c.archived);
    // Both versions of the database are short plain text that could be diffed, so an empty diff
    // below comes from its being a database, not from its contents.
    WriteFile(install_ / "databases/veladatabase.db", "db text\n");
    const std::wstring archive = Export("Site1.zip");
    WriteFile(install_ / "config/VelastoreServer.xml", c.installed);
    WriteFile(install_ / "databases/veladatabase.db", "other db text\n");
    const ImportPreview preview = Preview(archive, ImportMode::kMerge, /*withDiff=*/true);
    const PreviewChange* file = Find(preview, L"F config/VelastoreServer.xml");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->diff, c.diff.empty() ? "" : header + c.diff);
    EXPECT_EQ(file->diffOmitted, c.omitted);
    const PreviewChange* database = Find(preview, L"F databases/veladatabase.db");
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(database->diff, "");
    // No reason is given either: an omission is stated for configuration files only, so kNone here
    // does not mean that a diff is present.
    EXPECT_EQ(database->diffOmitted, DiffOmission::kNone);
    // Without a diff asked for, none.
    EXPECT_EQ(Preview(archive, ImportMode::kMerge).changes.front().diff, "");
  }

  // A file the import adds, or a restore removes, against nothing.
  fs::remove(install_ / "config/Replicators.xml");
  const std::wstring archive = Export("without.zip");
  WriteFile(install_ / "config/Replicators.xml", "<Replicators/>\n");
  const ImportPreview restore = Preview(archive, ImportMode::kExact, /*withDiff=*/true);
  const PreviewChange* removed = Find(restore, L"F config/Replicators.xml");
  ASSERT_NE(removed, nullptr);
  // The missing side is named /dev/null and has the range 0,0. The one line ends with a line end,
  // so no "No newline" note follows.
  EXPECT_EQ(removed->diff,
            "--- a/config/Replicators.xml\n+++ /dev/null\n@@ -1 +0,0 @@\n-<Replicators/>\n");
}

// A refused archive is refused by the preview with exactly the messages a
// verify gives (a restore's with a restore's), whatever groups it takes,
// and nothing changes.
TEST_F(PreviewTest, ARefusedArchiveGivesTheVerifysRefusal) {
  WriteFile(dir_.path() / "garbage.zip", "not an archive");
  const fs::path staging = dir_.path() / "staging";
  WriteFile(staging / "config/VelastoreServer.xml", "imported");
  // Names a key outside the server's branch. The archive "outside" lists this file as its registry
  // part.
  WriteFile(staging / "~mr1.tmp",
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
            "\"a\"=\"b\"\r\n\r\n");
  // Names the server's own branch, so the archive that lists this one has a registry part that is
  // in order, and any refusal must come from something else.
  WriteFile(staging / "~mr2.tmp",
            std::string("REGEDIT4\r\n\r\n[") + kLongMachine + "]\r\n\"Port\"=\"1\"\r\n\r\n");
  // Each archive gets the same four entries; what sets them apart is the manifest, written anew
  // from `groups` before zipping. The refusals thus depend on what content.xml lists, not on which
  // files are in the archive.
  const auto makeArchive = [&](const std::string& name, const std::string& groups) {
    WriteFile(staging / "content.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Velastore version=\"\" "
              "archive=\"Site1\">" +
                  groups + "</Velastore>\n");
    const fs::path archive = dir_.path() / name;
    CZipper zipper(archive.wstring(), staging.wstring());
    EXPECT_TRUE(zipper.AddFileUnder((staging / "config/VelastoreServer.xml").wstring(), L"config"));
    EXPECT_TRUE(zipper.AddFile((staging / "~mr1.tmp").wstring()));
    EXPECT_TRUE(zipper.AddFile((staging / "~mr2.tmp").wstring()));
    EXPECT_TRUE(zipper.AddFile((staging / "content.xml").wstring()));
    EXPECT_TRUE(zipper.Close());
    return archive.wstring();
  };
  const std::string files = "<files><file>config\\VelastoreServer.xml</file></files>";
  const std::wstring outside =
      makeArchive("outside.zip", files + "<registry><hive>~mr1.tmp</hive></registry><databases/>");
  // The database path climbs out of its folder with "..", which must be refused from the listing
  // itself: the archive has no such entry.
  const std::wstring leading = makeArchive(
      "leading.zip", files + "<registry/><databases><database>..\\evil.db</database></databases>");
  // In order but for the missing database, which an import accepts and a restore does not. It is
  // therefore paired with kExact alone in the list below.
  const std::wstring noDatabase = makeArchive(
      "no-database.zip", files + "<registry><hive>~mr2.tmp</hive></registry><databases/>");
  const auto before = Snapshot(install_);
  const RegistryDump registryBefore = DumpRegistry();
  const std::wstring garbage = (dir_.path() / "garbage.zip").wstring();
  // An archive without the server's database is refused for a restore only.
  for (const auto& [archive, mode] :
       {std::pair{garbage, ImportMode::kMerge}, std::pair{garbage, ImportMode::kExact},
        std::pair{outside, ImportMode::kMerge}, std::pair{outside, ImportMode::kExact},
        std::pair{leading, ImportMode::kMerge}, std::pair{leading, ImportMode::kExact},
        std::pair{noDatabase, ImportMode::kExact}}) {
    SCOPED_TRACE(Narrow(archive) + (mode == ImportMode::kExact ? " restore" : " import"));
    logger_.Clear();
    std::vector<std::wstring> refusal;
    // Takes the reference messages from the path a user would otherwise see: VerifyArchive for an
    // import, a failing ImportPrepare in exact mode for a restore. The preview's messages are
    // later read in the same two ways, so like is compared with like.
    if (mode == ImportMode::kMerge) {
      EXPECT_FALSE(engine_.VerifyArchive(archive));
      refusal = WithoutScratchNames(MessagesFrom(L""));
    } else {
      std::wstring scratch;
      EXPECT_FALSE(engine_.ImportPrepare(archive, scratch, mode));
      // Clears whatever the failed preparation may have left, so that later snapshots compare with
      // the same state.
      fs::remove_all(scratch);
      refusal = WithoutScratchNames(logger_.Texts(KLogKind::kError));
    }
    // An empty reference would match a preview that fails without a word, so it has to hold at
    // least one message.
    ASSERT_FALSE(refusal.empty());
    // The archive is checked whole: a group the import does not take (the
    // registry, the databases) refuses all the same.
    for (const ImportGroups groups : {ImportGroups{}, ImportGroups{true, false, false}}) {
      engine_.SetImportGroups(groups);
      // The log still holds the reference run's messages; without clearing, they would be counted
      // as the preview's.
      logger_.Clear();
      ImportPreview preview;
      EXPECT_FALSE(engine_.PreviewImport(archive, mode, true, preview));
      EXPECT_EQ(WithoutScratchNames(mode == ImportMode::kMerge ? MessagesFrom(L"")
                                                               : logger_.Texts(KLogKind::kError)),
                refusal);
      // A refusal must leave no partial list of changes that a caller might show.
      EXPECT_FALSE(preview.changed());
      std::wstring scratch;
      bool unchanged = false;
      // With `unchanged` passed, the engine may end early when nothing would change. A refused
      // archive must still give false here and not pass as "nothing to do".
      EXPECT_FALSE(engine_.ImportPrepare(archive, scratch, mode, &unchanged));
      fs::remove_all(scratch);
      EXPECT_TRUE(Snapshot(install_) == before);
      EXPECT_EQ(DumpRegistry(), registryBefore);
    }
    // The next archive's reference messages are to be taken with all groups, so the narrowed
    // choice must not carry over.
    engine_.SetImportGroups({});
  }
}

// Asked to, an import or restore that would change nothing in the groups
// it takes prepares nothing: no scratch folder, no backup, nothing changed.
// One that would change something is prepared as ever.
TEST_F(PreviewTest, AnImportThatWouldChangeNothingIsNotPrepared) {
  const std::wstring archive = Export("Site1.zip");
  struct Case {
    const char* name;
    // Run once per mode, so a change must work a second time, after the installation has been put
    // back.
    std::function<void()> change;  // of the installation, after the export
    ImportGroups groups;
    bool unchanged;
  };
  const ImportGroups all;
  // The flags are configuration, registry, databases. The first four cases alter nothing or
  // something outside the groups taken: with {false, true, true}, for one, a new
  // VelastoreServer.xml does not count, since registry and databases still match the archive. The
  // last two alter something that is taken and must be prepared.
  const Case cases[] = {
      {"the installation's own archive", [] {}, all, true},
      {"a configuration file, only the registry taken",
       [this] { WriteFile(install_ / "config/VelastoreServer.xml", "<Server/>"); },
       {false, true, true},
       true},
      {"a value of HKCU, only files taken",
       [this] { SetString(RegistryRoot::kCurrentUser, kServerBranch, L"Layout", L"wide"); },
       {true, false, true},
       true},
      {"a database, only configuration files and the registry taken",
       [this] { WriteFile(install_ / "databases/veladatabase.db", "other"); },
       {true, true, false},
       true},
      {"a configuration file", [this] { WriteFile(install_ / "config/Replicators.xml", "x"); }, all,
       false},
      {"a value of HKCU, only the registry taken",
       [this] { SetString(RegistryRoot::kCurrentUser, kServerBranch, L"Layout", L"tall"); },
       {false, true, false},
       false},
  };
  for (const ImportMode mode : {ImportMode::kMerge, ImportMode::kExact}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == ImportMode::kExact ? ", restore" : ", import"));
      c.change();
      const auto before = Snapshot(install_);
      const RegistryDump registryBefore = DumpRegistry();
      engine_.SetImportGroups(c.groups);
      std::wstring scratch;
      // Starts as the opposite of what is expected, so the check below passes only if
      // ImportPrepare sets it.
      bool unchanged = !c.unchanged;
      // True in both outcomes: "nothing to do" is a success. A caller has to look at `unchanged`
      // before it goes on to ImportFinal, since no scratch folder exists then.
      ASSERT_TRUE(engine_.ImportPrepare(archive, scratch, mode, &unchanged));
      EXPECT_EQ(unchanged, c.unchanged);
      if (c.unchanged) {
        EXPECT_TRUE(scratch.empty());
        EXPECT_TRUE(Snapshot(install_) == before);  // no backup, no scratch folder
      } else {
        EXPECT_FALSE(scratch.empty());
        EXPECT_TRUE(fs::exists(engine_.lastBackupPath()));
        // The prepared import is given up, not applied, so the registry must still equal the dump
        // taken before it.
        engine_.DiscardPreparedImport(scratch);
      }
      EXPECT_EQ(DumpRegistry(), registryBefore);
      // Back to the archive's state for the next case.
      engine_.SetImportGroups({});
      // Called without `unchanged`, so it is prepared even in the cases where nothing differs and
      // ImportFinal gets a scratch folder to work from. Exact mode brings back files and values
      // alike, which the next case needs as its start.
      ASSERT_TRUE(engine_.ImportPrepare(archive, scratch, ImportMode::kExact));
      ASSERT_TRUE(engine_.ImportFinal(scratch));
      // Removes the backups these runs made, so they do not pile up from case to case.
      fs::remove_all(install_ / "backup");
    }
  }
}

// A database is one by where it goes: an archive that lists a database
// among its configuration files does not change it when only the
// configuration files are taken, in the preview or in the import.
TEST_F(PreviewTest, OnlyConfigurationFilesChangeNoDatabase) {
  const fs::path staging = dir_.path() / "staging";
  WriteFile(staging / "config/VelastoreServer.xml", "imported");
  WriteFile(staging / "databases/userdatabase.db", "hostile");
  // Lists the database under <files> and leaves <databases/> empty. Going by the list it would be
  // a configuration file and be taken; going by its target folder it is a database and is not.
  WriteFile(staging / "content.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Velastore version=\"\" "
            "archive=\"Site1\"><files><file>config\\VelastoreServer.xml</file>"
            "<file>databases\\userdatabase.db</file></files><registry/><databases/>"
            "</Velastore>\n");
  const fs::path archive = dir_.path() / "listed.zip";
  CZipper zipper(archive.wstring(), staging.wstring());
  ASSERT_TRUE(zipper.AddFileUnder((staging / "config/VelastoreServer.xml").wstring(), L"config"));
  ASSERT_TRUE(zipper.AddFileUnder((staging / "databases/userdatabase.db").wstring(), L"databases"));
  ASSERT_TRUE(zipper.AddFile((staging / "content.xml").wstring()));
  ASSERT_TRUE(zipper.Close());
  // Kept from before the import to show below that the contents stay as they were, not merely that
  // the file is still there.
  const std::string users = ReadFile(install_ / "databases/userdatabase.db");

  engine_.SetImportGroups({true, false, false});
  // Preview and import are both checked, one here and one below, because they must sort the entry
  // into the same group; otherwise the preview would promise something the import does not do.
  EXPECT_EQ(ChangeNames(Preview(archive.wstring(), ImportMode::kMerge)),
            std::vector<std::wstring>{L"F config/VelastoreServer.xml"});
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive.wstring(), scratch));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  // Shows that the import did run and took the configuration file, without which the untouched
  // database on the next line would prove nothing.
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "imported");
  EXPECT_EQ(ReadFile(install_ / "databases/userdatabase.db"), users);
}

}  // namespace
}  // namespace portavo::testing
