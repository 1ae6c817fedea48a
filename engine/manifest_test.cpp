/*
 * Tests the manifest functions against real files in a temporary folder, with a stub engine in
 * place of the version check. The fixture writes a given text to one fixed path and loads it from
 * there, so reader tests can use hand-written XML that the writer would not produce. One test
 * compares the saved file byte for byte and reads it back; the others cover invalid Unicode, the
 * order of the checks, the reader's tolerance, and failures to load or save. The stub's record of
 * questions shows whether a refusal came before the engine was reached.
 */
#include "engine/manifest.h"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/config_transfer.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

using portavo::testing::TempDir;

// Records what the check asks the engine, and answers as told.
class VersionEngine final : public KConfigTransfer {
 public:
  // The base gets a null pointer because these tests use the engine only through the overridden
  // IsVersionSupported.
  VersionEngine() : KConfigTransfer(nullptr) {}
  bool IsVersionSupported(std::string_view version) override {
    // Stored as a copy, because the view points into a document that Check destroys before the
    // test looks at the record.
    asked.emplace_back(version);
    return supported;
  }
  std::vector<std::string> asked;
  bool supported = true;
};

// The exact bytes expected from SaveManifest: four spaces for each level, markup characters as
// entities, and a self-closed tag for the group without entries. A change in attribute order or
// spacing fails the comparison.
constexpr char kExpectedFile[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
    "<Velastore version=\"3.5.0.17\" archive=\"Site1\" dbversion=\"4.0.0.1\" "
    "timestamp=\"20260316093005\">\n"
    "    <files>\n"
    "        <file>config\\VelastoreServer.xml</file>\n"
    "        <file>config\\A&amp;B&lt;1&gt;.xml</file>\n"
    "    </files>\n"
    "    <registry>\n"
    "        <hive>~mr3A.tmp</hive>\n"
    "    </registry>\n"
    "    <databases/>\n"
    "</Velastore>\n";

// GoogleTest builds a new fixture for each test, so recorded questions and error texts do not
// carry over from one test to another. Within a test they do, as does the file at path(), which
// each Load overwrites.
class ManifestTest : public ::testing::Test {
 protected:
  // Loads `text` as a manifest file.
  bool Load(std::string_view text, tinyxml2::XMLDocument& document) {
    testing::WriteFile(path(), text);
    return LoadManifest(document, path().wstring(), error_);
  }
  bool Check(std::string_view text) {
    tinyxml2::XMLDocument document;
    // False can mean that the text did not load or that the check refused it; error_ is empty in
    // the second case, which is why the table test prints it.
    return Load(text, document) && CheckManifest(document, engine_);
  }
  std::filesystem::path path() const { return dir_.path() / "content.xml"; }

  TempDir dir_;
  VersionEngine engine_;
  std::wstring error_;
};

TEST_F(ManifestTest, WritesTheDocumentAndReadsItBack) {
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* root = CreateManifest(document, L"3.5.0.17", L"Site1", L"20260316093005");
  ASSERT_NE(root, nullptr);
  tinyxml2::XMLElement* files = AddManifestGroup(root, manifest::kFiles);
  EXPECT_TRUE(AddManifestEntry(files, manifest::kFiles, L"config\\VelastoreServer.xml"));
  EXPECT_TRUE(AddManifestEntry(files, manifest::kFiles, L"config\\A&B<1>.xml"));
  tinyxml2::XMLElement* registry = AddManifestGroup(root, manifest::kRegistry);
  EXPECT_TRUE(AddManifestEntry(registry, manifest::kRegistry, L"~mr3A.tmp"));
  EXPECT_NE(AddManifestGroup(root, manifest::kDatabases), nullptr);
  ASSERT_TRUE(SaveManifest(document, path().wstring(), error_)) << error_;
  EXPECT_EQ(testing::ReadFile(path()), kExpectedFile) << "UTF-8 without BOM, pretty-printed";

  tinyxml2::XMLDocument loaded;
  ASSERT_TRUE(LoadManifest(loaded, path().wstring(), error_)) << error_;
  EXPECT_TRUE(CheckManifest(loaded, engine_));
  // Exactly one question, holding the version attribute as it was written, shows that the engine
  // is asked once and gets the text unchanged.
  EXPECT_EQ(engine_.asked, std::vector<std::string>{"3.5.0.17"});
  const tinyxml2::XMLElement* loadedRoot = loaded.RootElement();
  EXPECT_EQ(ListManifestEntries(FindManifestGroup(loadedRoot, manifest::kFiles), manifest::kFiles),
            (std::vector<std::wstring>{L"config\\VelastoreServer.xml", L"config\\A&B<1>.xml"}));
  EXPECT_EQ(
      ListManifestEntries(FindManifestGroup(loadedRoot, manifest::kRegistry), manifest::kRegistry),
      std::vector<std::wstring>{L"~mr3A.tmp"});
  // A group without entries and a missing group both list as empty; only the pointer tells them
  // apart.
  const tinyxml2::XMLElement* databases = FindManifestGroup(loadedRoot, manifest::kDatabases);
  ASSERT_NE(databases, nullptr) << "an empty group is still there";
  EXPECT_TRUE(ListManifestEntries(databases, manifest::kDatabases).empty());
}

TEST_F(ManifestTest, TextsThatAreNotUnicodeAreWrittenEmpty) {
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* root =
      CreateManifest(document, std::wstring(1, static_cast<wchar_t>(0xD800)), L"", L"");
  ASSERT_NE(root, nullptr);
  tinyxml2::XMLElement* files = AddManifestGroup(root, manifest::kFiles);
#ifdef _WIN32
  // UTF-16 holds nothing past U+10FFFF; a low surrogate without its high one.
  const std::wstring beyondUnicode(1, static_cast<wchar_t>(0xDC00));
#else
  // With a 32-bit wchar_t this is the first value past the last code point, U+10FFFF.
  const std::wstring beyondUnicode(1, wchar_t{0x110000});
#endif
  // Succeeds although the text cannot be converted: the entry goes in empty, and the list read
  // back below still has two items.
  EXPECT_TRUE(AddManifestEntry(files, manifest::kFiles, beyondUnicode));
  EXPECT_TRUE(AddManifestEntry(files, manifest::kFiles, L"\u00E9t\u00E9.xml"));
  EXPECT_FALSE(AddManifestEntry(nullptr, manifest::kFiles, L"x"));
  EXPECT_EQ(AddManifestGroup(nullptr, manifest::kFiles), nullptr);
  ASSERT_TRUE(SaveManifest(document, path().wstring(), error_));
  tinyxml2::XMLDocument loaded;
  ASSERT_TRUE(LoadManifest(loaded, path().wstring(), error_));
  // The attribute must be present and empty. Were it missing, Attribute would return null and the
  // comparison would fail.
  EXPECT_STREQ(loaded.RootElement()->Attribute("version"), "");
  EXPECT_EQ(ListManifestEntries(FindManifestGroup(loaded.RootElement(), manifest::kFiles),
                                manifest::kFiles),
            (std::vector<std::wstring>{L"", L"\u00E9t\u00E9.xml"}));
  EXPECT_FALSE(CheckManifest(loaded, engine_)) << "empty archive name";
}

TEST_F(ManifestTest, Check) {
  struct Case {
    const char* name;
    const char* text;
    bool passes;
    // Tells a refusal by the root or archive test, or for want of a version, from one by the
    // engine, which "passes" alone cannot show.
    bool asksEngine;
  };
  const Case cases[] = {
      {"complete", R"(<Velastore version="1" archive="a" dbversion="4.0.0.1" timestamp="x"/>)",
       true, true},
      {"empty version", R"(<Velastore version="" archive="a"/>)", true, true},
      {"extra attributes and elements",
       R"(<Velastore version="1" archive="a" extra="e"><files><other/></files><more/></Velastore>)",
       true, true},
      {"no root element", R"(<?xml version="1.0" encoding="UTF-8" ?><!-- only a comment -->)",
       false, false},
      {"root differs in case", R"(<velastore version="1" archive="a"/>)", false, false},
      {"other root", R"(<Config version="1" archive="a"/>)", false, false},
      {"no archive", R"(<Velastore version="1"/>)", false, false},
      {"empty archive", R"(<Velastore version="1" archive=""/>)", false, false},
      {"no version", R"(<Velastore archive="a"/>)", false, false},
  };
  for (const Case& c : cases) {
    // The record grows with each question, so without this a question from an earlier case would
    // count for the present one.
    engine_.asked.clear();
    EXPECT_EQ(Check(c.text), c.passes)
        << c.name << ": " << std::string(error_.begin(), error_.end());
    EXPECT_EQ(!engine_.asked.empty(), c.asksEngine) << c.name;
  }
  // The manifest below is complete, so only the engine's answer can turn the result to false.
  engine_.supported = false;
  EXPECT_FALSE(Check(R"(<Velastore version="9" archive="a"/>)")) << "version refused";
}

TEST_F(ManifestTest, ReaderRules) {
  tinyxml2::XMLDocument document;
  ASSERT_TRUE(
      Load("\xEF\xBB\xBF"  // a byte order mark is allowed
           "<Velastore version=\"\" archive=\"a\">"
           "<databases><database>databases\\veladatabase.db</database></databases>"
           "<files><file>one</file><comment>skip</comment><file>two</file>"
           "<file/><file><b>nested</b></file><file>bad \xC3\x28 utf8</file>"
           "<file>&#xD800;</file><file>&#x263A;</file></files>"
           "<files><file>second group is ignored</file></files>"
           "</Velastore>",
           document))
      << std::string(error_.begin(), error_.end());
  const tinyxml2::XMLElement* root = document.RootElement();
  // Seven "file" elements in the first group give seven items. The "comment" element is skipped;
  // the self-closed one, the one with a nested element, the one where 0xC3 lacks its continuation
  // byte and the surrogate reference read as empty; the reference to U+263A is decoded.
  EXPECT_EQ(ListManifestEntries(FindManifestGroup(root, manifest::kFiles), manifest::kFiles),
            (std::vector<std::wstring>{L"one", L"two", L"", L"", L"", L"", L"\u263A"}));
  EXPECT_EQ(
      ListManifestEntries(FindManifestGroup(root, manifest::kDatabases), manifest::kDatabases),
      std::vector<std::wstring>{L"databases\\veladatabase.db"});
  EXPECT_EQ(FindManifestGroup(root, manifest::kRegistry), nullptr);
  EXPECT_EQ(FindManifestGroup(nullptr, manifest::kRegistry), nullptr);
  // Listing accepts the null that a failed search returns, so the two calls can be nested as above
  // without a test between them.
  EXPECT_TRUE(ListManifestEntries(nullptr, manifest::kRegistry).empty());
}

TEST_F(ManifestTest, LoadFailures) {
  tinyxml2::XMLDocument document;
  struct Case {
    const char* name;
    std::string text;
  };
  std::string deep;
  // A thousand levels below the root go past the depth at which the library stops parsing.
  for (int i = 0; i < 1000; ++i) {
    deep += "<a>";
  }
  const Case cases[] = {
      {"empty file", ""},
      {"not XML", "Windows Registry Editor Version 5.00\r\n"},
      {"unclosed element", "<Velastore version=\"1\" archive=\"a\"><files>"},
      {"deep nesting", "<Velastore version=\"1\" archive=\"a\">" + deep},
      {"broken attribute", "<Velastore version=1 archive=\"a\"/>"},
  };
  for (const Case& c : cases) {
    // The same document serves all the cases, which works because LoadManifest clears it, and the
    // error it holds, before each load.
    EXPECT_FALSE(Load(c.text, document)) << c.name;
    // "Error=" begins the library's own description, so finding it shows that the file was opened
    // and handed to the parser.
    EXPECT_NE(error_.find(L"Error="), std::wstring::npos)
        << c.name << ": the library's description";
  }

  EXPECT_FALSE(LoadManifest(document, dir_.Wide("missing.xml"), error_));
  EXPECT_FALSE(error_.empty());
  // Whether a folder can be opened for reading depends on the platform, so the reason may come
  // from the open or from the test for a regular file; only its presence is checked.
  EXPECT_FALSE(LoadManifest(document, dir_.path().wstring(), error_)) << "a folder";
  EXPECT_FALSE(error_.empty());

  // Too large: refused before anything is read.
  {
    // The inner block closes the stream, so that the file has its full size on disk before it is
    // loaded.
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << R"(<Velastore version="1" archive="a">)";
    // Seeking past the end makes the file large without writing the gap. The 12 bytes of the
    // closing tag then start at 16777216 and bring the size to 16777228, just over the limit.
    out.seekp(static_cast<std::streamoff>(manifest::kMaxFileSize));
    out << "</Velastore>";
  }
  EXPECT_FALSE(LoadManifest(document, path().wstring(), error_));
  EXPECT_NE(error_.find(L"too large"), std::wstring::npos)
      << std::string(error_.begin(), error_.end());
}

TEST_F(ManifestTest, SaveFailuresAreReported) {
  tinyxml2::XMLDocument document;
  ASSERT_NE(CreateManifest(document, L"1", L"a", L"t"), nullptr);
  // The parent folder does not exist, so the file cannot be created and nothing is printed.
  EXPECT_FALSE(SaveManifest(document, dir_.Wide("missing/content.xml"), error_));
  EXPECT_FALSE(error_.empty());
#ifndef _WIN32  // Windows has no device that is always full
  // A full disk: the library would not notice.
  EXPECT_FALSE(SaveManifest(document, L"/dev/full", error_));
  // The device can be opened but refuses the data, so the message must be the one for writing and
  // not "Cannot create". A document this small can stay in the stream's buffer until fclose, whose
  // result SaveManifest therefore has to test.
  EXPECT_NE(error_.find(L"Cannot write"), std::wstring::npos);
#endif
}

}  // namespace
}  // namespace portavo
