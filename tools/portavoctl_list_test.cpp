/*
 * Runs RunList on archives built on disk and checks the exit code, what it writes, and that no
 * scratch folder is left. SetUp makes one sound archive with the project's own zipper and registry
 * writer; RawArchive makes the odd and hostile ones, with names and data taken as they are. The
 * fixture points the temporary-folder variable at an empty folder of its own, so that what RunList
 * leaves behind shows up in ScratchLeft. Text output is checked by pieces; JSON output is parsed
 * and compared as values.
 */
#include "tools/portavoctl_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "testing/minizip_archive.h"
#include "testing/temp_dir.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::WriteFile;

const std::wstring kBranch = L"Software\\KELVARO\\Velastore3.5\\Server";

// The variable that names the system's temporary folder.
#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

// `groups` goes inside the root as it stands. An empty one still leaves a manifest with an archive
// name, so a case that uses it fails for another reason than its manifest.
std::string Manifest(const std::string& groups) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Velastore version=\"3.5.0.17\" "
         "archive=\"Site1\" dbversion=\"4.0.0.1\" timestamp=\"20160302090503\">" +
         groups + "</Velastore>\n";
}

// Each test gets a new fixture, and so a folder, streams and an archive of its own. Files a test
// writes belong beside tmp_, not in it: ScratchLeft takes anything there as left behind by
// RunList.
class ListTest : public ::testing::Test {
 protected:
  // Builds the chain that the listing follows back: values to a registry file, its name to the
  // manifest, all three files to the archive. The order in which files are added is the order of
  // the entries, and the JSON test expects the config file first.
  void SetUp() override {
    // A registry file as `portavo-reg EXPORT` writes it.
    auto registry = OpenMemoryRegistry();
    // Three value types, one of them unnamed and in a subkey, so that the expected listings cover
    // the default value and a walk below the top.
    ASSERT_EQ(WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kBranch, L"Port", L"389"),
              kRegOk);
    ASSERT_EQ(registry->SetValue(RegistryRoot::kLocalMachine, kBranch, L"Threads", kRegDword,
                                 EncodeRegistryDword(8)),
              kRegOk);
    std::vector<std::uint8_t> items;
    ASSERT_TRUE(EncodeRegistryMultiString({L"a", L"b"}, items));
    ASSERT_EQ(registry->SetValue(RegistryRoot::kLocalMachine, kBranch + L"\\Paths", L"",
                                 kRegMultiSz, items),
              kRegOk);
    fs::create_directories(staging_);
    std::ofstream hive(staging_ / "~mr1.tmp", std::ios::binary);
    ASSERT_TRUE(WriteRegistryFile(*registry, RegistryRoot::kLocalMachine, kBranch, hive).ok());
    // Closed before the archive is made: the zipper gets the file by its path and would miss bytes
    // still in the stream's buffer.
    hive.close();
    // Twenty bytes, the size both listing tests look for.
    WriteFile(staging_ / "config/VelastoreServer.xml", "<Server port=\"389\"/>");
    WriteFile(staging_ / "content.xml",
              Manifest("<files><file>config\\VelastoreServer.xml</file></files>"
                       "<registry><hive>~mr1.tmp</hive></registry><databases/>"));
    CZipper zipper(archive_.wstring(), staging_.wstring());
    ASSERT_TRUE(
        zipper.AddFileUnder((staging_ / "config/VelastoreServer.xml").wstring(), L"config"));
    ASSERT_TRUE(zipper.AddFile((staging_ / "~mr1.tmp").wstring()));
    ASSERT_TRUE(zipper.AddFile((staging_ / "content.xml").wstring()));
    ASSERT_TRUE(zipper.Close());
  }

  // An archive of (name, data) pairs, names as they stand, so that hostile
  // names get in.
  fs::path RawArchive(const std::string& file,
                      const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path path = dir_.path() / file;
    testing::WriteMinizipArchive(path, entries);
    return path;
  }

  // No scratch folder is left behind.
  bool ScratchLeft() { return !fs::is_empty(tmp_); }

  // The members are made in this order and undone in reverse, and they depend on it: dir_ gives
  // the paths, tmp_ must exist before tmpdir_ points the variable at it, and the variable is set
  // back before dir_ goes.
  testing::TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  // Here for its initializer, which creates the folder between tmp_ and tmpdir_. The value is not
  // read.
  bool made_ = fs::create_directories(tmp_);
  testing::ScopedEnv tmpdir_{kTempVariable, tmp_.string()};
  fs::path staging_ = dir_.path() / "staging";
  fs::path archive_ = dir_.path() / "Site1.zip";
  std::ostringstream out_;
  std::ostringstream err_;
};

// Checks the heading as a prefix (rfind from position 0 finds a match there or not at all) and the
// rest by pieces, because the entries' times differ from run to run.
TEST_F(ListTest, TextShowsTheManifestTheEntriesAndTheRegistryAsQueryDoes) {
  ASSERT_EQ(RunList(archive_, false, out_, err_), 0) << err_.str();
  const std::string out = out_.str();
  EXPECT_EQ(out.rfind("archive    " + archive_.string() +
                          "\nname       Site1\nversion    3.5.0.17\ndbversion  4.0.0.1\n"
                          "timestamp  20160302090503\nencrypted  no\n\nentries: 3\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("            20  "), std::string::npos) << out;
  EXPECT_NE(out.find("  config\\VelastoreServer.xml\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  ~mr1.tmp\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  content.xml\n"), std::string::npos) << out;
  // The same values as in the JSON test, in the form for reading: 8 is 0x8, the unnamed value is
  // (Default), and the strings a and b are joined by a backslash and a zero, two printed
  // characters.
  EXPECT_NE(out.find("\nregistry file ~mr1.tmp:\n"
                     "\nHKEY_LOCAL_MACHINE\\Software\\KELVARO\\Velastore3.5\\Server\n"
                     "    Port    REG_SZ    389\n"
                     "    Threads    REG_DWORD    0x8\n"
                     "\nHKEY_LOCAL_MACHINE\\Software\\KELVARO\\Velastore3.5\\Server\\Paths\n"
                     "    (Default)    REG_MULTI_SZ    a\\0b\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(err_.str(), "");
  EXPECT_FALSE(ScratchLeft());
}

TEST_F(ListTest, JsonHoldsTheSameInformation) {
  ASSERT_EQ(RunList(archive_, true, out_, err_), 0) << err_.str();
  const json document = json::parse(out_.str());
  EXPECT_EQ(document["archive"], archive_.string());
  EXPECT_EQ(document["manifest"], json({{"version", "3.5.0.17"},
                                        {"archive", "Site1"},
                                        {"dbversion", "4.0.0.1"},
                                        {"timestamp", "20160302090503"}}));
  ASSERT_EQ(document["entries"].size(), 3u);
  EXPECT_EQ(document["entries"][0]["name"], "config\\VelastoreServer.xml");
  EXPECT_EQ(document["entries"][0]["size"], 20);
  // The time depends on when SetUp ran, so just the length is checked: ten characters of date, a
  // blank and eight of time make 19.
  EXPECT_EQ(document["entries"][0]["modified"].get<std::string>().size(), 19u);
  // In the raw string a doubled backslash is JSON's escape for one. The subkey stands beside its
  // parent in `keys`, not inside it, and the unnamed value has an empty name.
  EXPECT_EQ(document["registry"], json::parse(R"([{"entry": "~mr1.tmp", "keys": [
      {"key": "HKEY_LOCAL_MACHINE\\Software\\KELVARO\\Velastore3.5\\Server", "values": [
        {"name": "Port", "type": "REG_SZ", "data": "389"},
        {"name": "Threads", "type": "REG_DWORD", "data": 8}]},
      {"key": "HKEY_LOCAL_MACHINE\\Software\\KELVARO\\Velastore3.5\\Server\\Paths", "values": [
        {"name": "", "type": "REG_MULTI_SZ", "data": ["a", "b"]}]}]}])"));
  EXPECT_FALSE(ScratchLeft());
}

TEST_F(ListTest, HostileArchivesAreRefusedWithTheReason) {
  const std::string registryGroup = "<registry><hive>~mr1.tmp</hive></registry>";
  // Half of the file lacks the end record that a ZIP reader looks for first, so this counts as no
  // ZIP archive rather than as a damaged entry.
  std::string truncated = testing::ReadFile(archive_);
  truncated.resize(truncated.size() / 2);
  WriteFile(dir_.path() / "truncated.zip", truncated);
  WriteFile(dir_.path() / "text.zip", "not an archive at all");
  struct Case {
    const char* name;
    fs::path archive;
    const char* reason;
  };
  // The cases follow the steps of Run: opening, entry names, manifest, registry file. The hostile
  // names come with a good manifest, so the name alone is the cause; they are written with a slash
  // and reported with a backslash. In the last case the reader does not take zz:1 as a value, and
  // "at line" shows that it gave a line number.
  const Case cases[] = {
      {"missing", dir_.path() / "missing.zip", "cannot be read"},
      {"not a zip", dir_.path() / "text.zip", "not a ZIP archive"},
      {"truncated", dir_.path() / "truncated.zip", "not a ZIP archive"},
      {"traversal",
       RawArchive("traversal.zip", {{"../evil.xml", "x"}, {"content.xml", Manifest("")}}),
       "the entry name '..\\evil.xml' could lead outside"},
      {"rooted", RawArchive("rooted.zip", {{"/etc/evil.xml", "x"}, {"content.xml", Manifest("")}}),
       "could lead outside"},
      {"no manifest", RawArchive("none.zip", {{"config/a.xml", "x"}}), "holds no manifest"},
      {"not xml", RawArchive("xml.zip", {{"content.xml", "<Velastore"}}), "not well-formed XML"},
      {"other root", RawArchive("root.zip", {{"content.xml", "<Other archive=\"x\"/>"}}),
       "no <Velastore> root"},
      {"no name", RawArchive("name.zip", {{"content.xml", "<Velastore version=\"\"/>"}}),
       "names no archive"},
      {"hive missing", RawArchive("hive.zip", {{"content.xml", Manifest(registryGroup)}}),
       "names the registry file '~mr1.tmp', which the archive does not hold"},
      {"hive malformed",
       RawArchive(
           "malformed.zip",
           {{"~mr1.tmp", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\X]\r\n\"x\"=zz:1\r\n"},
            {"content.xml", Manifest(registryGroup)}}),
       "the registry file '~mr1.tmp' is malformed at line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunList(c.archive, false, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str().rfind("portavoctl: cannot list '" + c.archive.string() + "': ", 0), 0u)
        << err.str();
    EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
    EXPECT_FALSE(ScratchLeft());
  }
}

// An archive of no entries is an archive: refused for what it lacks, not
// called something else. A comment, up to the longest the format allows,
// changes nothing.
TEST_F(ListTest, EmptyArchivesAndLongCommentsAreArchives) {
  const std::string archive = testing::ReadFile(archive_);
  // The comment's length closes the end record; the comment follows it.
  const auto commented = [](std::string bytes, std::size_t length) {
    // The length is stored low byte first: 1000 is 0x03E8, so E8 and then 03; 65535 gives FF FF.
    // The bytes passed in must have no comment yet, or their last two would not be the length.
    bytes[bytes.size() - 2] = static_cast<char>(length & 0xFF);
    bytes[bytes.size() - 1] = static_cast<char>(length >> 8);
    return bytes + std::string(length, 'c');
  };
  const std::string empty = RawArchive("empty.zip", {}).string();
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // none: listed
  };
  // The end record has 22 bytes before its comment, so it begins at most 22 + 65535 = 65557 bytes
  // from the end of the file. The last case, with 70000 bytes, is longer than that, so a search
  // over the full range still has to find nothing.
  const Case cases[] = {
      {"no entries", testing::ReadFile(empty), "it holds no entries: it is no transfer archive"},
      {"no entries, a comment", commented(testing::ReadFile(empty), 1000),
       "it holds no entries: it is no transfer archive"},
      {"a comment of 1000 bytes", commented(archive, 1000), nullptr},
      {"the longest comment", commented(archive, 65535), nullptr},
      {"not a ZIP archive", std::string(70000, 'c'), "it is not a ZIP archive, or it is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(archive_, c.bytes);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunList(archive_, false, out, err), c.reason == nullptr ? 0 : 1) << err.str();
    if (c.reason == nullptr) {
      EXPECT_NE(out.str().find("config\\VelastoreServer.xml"), std::string::npos) << out.str();
    } else {
      EXPECT_EQ(err.str(),
                "portavoctl: cannot list '" + archive_.string() + "': " + c.reason + "\n");
    }
    EXPECT_FALSE(ScratchLeft());
  }
}

// One name, one entry: a listing that showed one of two entries of a name
// while the import applied the other would lie. Refused in both forms.
TEST_F(ListTest, TwoEntriesOfOneNameAreRefused) {
  const std::string manifest = Manifest(
      "<files><file>config\\VelastoreServer.xml</file></files>"
      "<registry><hive>~mr1.tmp</hive></registry>"
      "<databases><database>databases\\veladatabase.db</database></databases>");
  const std::string hive = testing::ReadFile(staging_ / "~mr1.tmp");
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    const char* reason;
  };
  // The message quotes the later of the two as it is spelled, but with backslashes:
  // CONFIG/velastoreserver.xml is reported as CONFIG\velastoreserver.xml.
  const Case cases[] = {
      {"registry file twice", "~mr1.tmp", "~mr1.tmp", "the entry '~mr1.tmp' is there twice"},
      {"registry file, case differs", "~mr1.tmp", "~MR1.TMP",
       "the entry '~MR1.TMP' is there twice"},
      {"config file twice", "config/VelastoreServer.xml", "config/VelastoreServer.xml",
       "the entry 'config\\VelastoreServer.xml' is there twice"},
      {"config file, case and separator differ", "config\\VelastoreServer.xml",
       "CONFIG/velastoreserver.xml", "the entry 'CONFIG\\velastoreserver.xml' is there twice"},
      {"database twice", "databases/veladatabase.db", "databases/veladatabase.db",
       "the entry 'databases\\veladatabase.db' is there twice"},
      {"database, separator differs", "databases/veladatabase.db", "databases\\VelaDatabase.db",
       "the entry 'databases\\VelaDatabase.db' is there twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> entries = {
        {"config/VelastoreServer.xml", "<Server port=\"389\"/>"},
        {"databases/veladatabase.db", "vela"},
        {"~mr1.tmp", hive},
        {"content.xml", manifest}};
    // The first of the two takes the place of the entry of its name.
    std::string plain = c.first;
    // The entries above are written with slashes, so the case's name is turned that way to find
    // its place: config\VelastoreServer.xml finds the first entry.
    std::replace(plain.begin(), plain.end(), '\\', '/');
    const auto first = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& entry) { return entry.first == plain; });
    ASSERT_NE(first, entries.end());
    // Puts the case's own spelling back. `first` must not be used after the push_back below, which
    // can move the entries.
    first->first = c.first;
    // The second comes last, with other data: which one counts would matter.
    entries.push_back({c.second, first->second + " (the other)"});
    const fs::path archive = RawArchive("twice.zip", entries);
    for (const bool asJson : {false, true}) {
      std::ostringstream out;
      std::ostringstream err;
      EXPECT_EQ(RunList(archive, asJson, out, err), 1);
      EXPECT_EQ(out.str(), "");
      EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
      EXPECT_FALSE(ScratchLeft());
    }
    fs::remove(archive);
  }
}

// Text from the archive may not drive the terminal: entry names, the
// manifest's attributes and registry names and data are shown escaped in
// the text listing and in messages, and kept as they are in the JSON one.
TEST_F(ListTest, ControlCharactersFromTheArchiveAreShownEscaped) {
  // A sequence that clears a terminal, then a line break and text that would pass for a line from
  // the program itself.
  const std::wstring data = L"389\x1B[2J\r\nportavoctl: forged";
  auto registry = OpenMemoryRegistry();
  ASSERT_EQ(WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kBranch, L"Port", data),
            kRegOk);
  ASSERT_EQ(WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kBranch, L"Bell\a", L"\t"),
            kRegOk);
  std::ostringstream hive;
  ASSERT_TRUE(WriteRegistryFile(*registry, RegistryRoot::kLocalMachine, kBranch, hive).ok());
  const std::string name = "config/\x1B]0;title\x07.xml";
  const std::string forged = "notes.txt\r\nimported Site1.zip";
  // The line break in the attribute is given as character references: written raw, the parser
  // would turn the pair into one line feed. The escape character goes in raw.
  const fs::path archive = RawArchive(
      "controls.zip",
      {{name, "x"},
       {forged, "y"},
       {"~mr1.tmp", hive.str()},
       {"content.xml",
        "<Velastore version=\"3.5\" archive=\"Site\x1B[31m&#13;&#10;red\" dbversion=\"4\" "
        "timestamp=\"1\"><registry><hive>~mr1.tmp</hive></registry></Velastore>"}});

  ASSERT_EQ(RunList(archive, false, out_, err_), 0) << err_.str();
  const std::string text = out_.str();
  EXPECT_NE(text.find("\nname       \"Site\\033[31m\\r\\nred\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"config\\\\\\033]0;title\\a.xml\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"notes.txt\\r\\nimported Site1.zip\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    \"Bell\\a\"    REG_SZ    \"\\t\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    Port    REG_SZ    \"389\\033[2J\\r\\nportavoctl: forged\"\n"),
            std::string::npos)
      << text;
  // The line feed is not in this list, since the listing has its own; the checks after the loop
  // look for a forged line instead.
  for (const char raw : {'\x1B', '\x07', '\r', '\t'}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << int{raw};
  }
  EXPECT_EQ(text.find("\nimported"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nportavoctl:"), std::string::npos) << text;

  std::ostringstream out;
  ASSERT_EQ(RunList(archive, true, out, err_), 0) << err_.str();
  EXPECT_EQ(out.str().find('\x1B'), std::string::npos) << "JSON escapes it";
  const json document = json::parse(out.str());
  EXPECT_EQ(document["manifest"]["archive"], "Site\x1B[31m\r\nred");
  EXPECT_EQ(document["entries"][0]["name"], "config\\\x1B]0;title\x07.xml");
  EXPECT_EQ(document["entries"][1]["name"], "notes.txt\r\nimported Site1.zip");
  const json values = document["registry"][0]["keys"][0]["values"];
  // Searched for rather than indexed, so the order of the values does not matter.
  EXPECT_NE(std::find(values.begin(), values.end(),
                      json({{"name", "Port"},
                            {"type", "REG_SZ"},
                            {"data", "389\x1B[2J\r\nportavoctl: forged"}})),
            values.end())
      << values.dump();

  // A message that names an entry escapes it too.
  const fs::path refused = RawArchive("refused.zip", {{"../\x1B[2J\r\nevil", "x"}});
  std::ostringstream err;
  // This archive has no manifest either; the entry name is checked first and gives the reason.
  EXPECT_EQ(RunList(refused, false, out, err), 1);
  // The single quotes belong to the message, the double ones to the escaped name.
  EXPECT_NE(err.str().find("'\"..\\\\\\033[2J\\r\\nevil\"' could lead outside"), std::string::npos)
      << err.str();
  EXPECT_EQ(err.str().find('\x1B'), std::string::npos) << err.str();
}

}  // namespace
}  // namespace portavo
