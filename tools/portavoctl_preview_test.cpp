/*
 * Feeds small hand-written plans to RenderPreview and compares the text it returns exactly. Plan
 * wraps the parts that a test cares about into a whole document. The first test looks at the line
 * of a single change, the second at a whole text with diffs, and the third at the closing lines
 * and at documents that are refused. The expected strings fix spacing, order and escaping, so a
 * change of wording in the renderer has to be made here as well.
 */
#include "tools/portavoctl_preview.h"

#include <gtest/gtest.h>

#include <string>

namespace portavo {
namespace {

// A plan with the given changes and counts, as PreviewImport answers it.
std::string Plan(const std::string& changes, bool changed, const std::string& counts,
                 const std::string& server = R"({"runs": "service", "wouldBeStopped": true})") {
  // The arguments are pasted in as raw JSON: `changes` is the inside of the array, with commas
  // between its objects or empty, while `counts` and `server` are complete objects. No "groups"
  // field is written, so the renderer prints no line about groups unless a test adds one.
  return R"({"archive": "/a.zip", "mode": "import", "changed": )" +
         std::string(changed ? "true" : "false") + R"(, "counts": )" + counts +
         R"(, "changes": [)" + changes + R"(], "unchanged": [], "server": )" + server + "}";
}

// Covers the forms a change's line can take: sizes on both sides, on one or on none, registry data
// of several types, keys, and text that needs escaping.
TEST(RenderPreviewTest, EachKindOfChangeOnALineOfItsOwn) {
  struct Case {
    const char* name;
    std::string change;
    std::string line;
  };
  // The changes are raw strings, so a double backslash in them is JSON's escape for one. The
  // expected lines are ordinary C++ strings: HKCU\S has one backslash, but in the escaped case the
  // quoted form doubles it. Sizes use decimal units: 1200000 bytes are 1.2 MB.
  const Case cases[] = {
      {"changed file",
       R"({"kind": "file", "path": "config/VelastoreServer.xml", "action": "changed",
           "sizeBefore": 43, "sizeAfter": 44})",
       "  changed   config/VelastoreServer.xml  (43 B -> 44 B)\n"},
      {"added file", R"({"kind": "file", "path": "config/New.xml", "action": "added",
           "sizeAfter": 12})",
       "  added     config/New.xml  (12 B)\n"},
      {"removed database", R"({"kind": "database", "path": "databases/old.db",
           "action": "removed", "sizeBefore": 1200000})",
       "  removed   databases/old.db  (1.2 MB)\n"},
      {"removed link that led nowhere",
       R"({"kind": "file", "path": "config/l.xml", "action": "removed"})",
       "  removed   config/l.xml\n"},
      {"changed value",
       R"({"kind": "registry", "key": "HKEY_LOCAL_MACHINE\\Software\\K\\Server", "value": "Port",
           "action": "changed", "typeBefore": "REG_SZ", "dataBefore": "389",
           "typeAfter": "REG_DWORD", "dataAfter": 636})",
       "  changed   HKLM\\Software\\K\\Server  Port: REG_SZ \"389\" -> REG_DWORD 636\n"},
      {"added default value, a list",
       R"({"kind": "registry", "key": "HKEY_CURRENT_USER\\S", "value": "", "action": "added",
           "typeAfter": "REG_MULTI_SZ", "dataAfter": ["a", "b"]})",
       "  added     HKCU\\S  (default): REG_MULTI_SZ [\"a\", \"b\"]\n"},
      {"removed value", R"({"kind": "registry", "key": "HKEY_CURRENT_USER\\S", "value": "V",
           "action": "removed", "typeBefore": "REG_BINARY", "dataBefore": "00ff"})",
       "  removed   HKCU\\S  V: REG_BINARY \"00ff\"\n"},
      {"added key", R"({"kind": "registryKey", "key": "HKEY_CURRENT_USER\\S", "action": "added"})",
       "  added key HKCU\\S\n"},
      {"removed key",
       R"({"kind": "registryKey", "key": "HKEY_CURRENT_USER\\S", "action": "removed"})",
       "  removed key HKCU\\S\n"},
      {"escaped name and data",
       R"({"kind": "registry", "key": "HKEY_CURRENT_USER\\S\u001b[2J", "value": "a\nb",
           "action": "added", "typeAfter": "REG_SZ", "dataAfter": "x\u001b]0;t\u0007"})",
       "  added     \"HKCU\\\\S\\033[2J\"  \"a\\nb\": REG_SZ \"x\\033]0;t\\a\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts are the same for all cases and need not fit the change, because just the first
    // line is compared.
    const PreviewText text =
        RenderPreview(Plan(c.change, true, R"({"files": 1, "registryValues": 0})"));
    ASSERT_TRUE(text.valid) << text.text;
    EXPECT_TRUE(text.changed);
    // Adding 1 keeps the line break in the comparison. If the text had none, npos + 1 would wrap
    // to 0 and the empty result would fail to match.
    EXPECT_EQ(text.text.substr(0, text.text.find('\n') + 1), c.line);
  }
}

// Pins the whole layout, including the blank line before each diff block and before the server's
// line.
TEST(RenderPreviewTest, DiffsThenTheServerThenTheCounts) {
  const std::string changes =
      R"({"kind": "file", "path": "config/A.xml", "action": "changed", "sizeBefore": 1,
          "sizeAfter": 2, "diff": "--- a/config/A.xml\n+++ b/config/A.xml\n@@ -1 +1 @@\n-x\n+\u001b[31m\n"},
         {"kind": "file", "path": "config/B.bin", "action": "changed", "sizeBefore": 1,
          "sizeAfter": 2, "diffOmitted": "binary"},
         {"kind": "file", "path": "config/C.xml", "action": "changed", "sizeBefore": 1,
          "sizeAfter": 2, "diffOmitted": "large"})";
  // The counts name a registry value that the changes do not list: the renderer repeats the
  // document's numbers and does not tally the changes. Zero keys leave the keys out of the
  // sentence.
  const PreviewText text =
      RenderPreview(Plan(changes, true, R"({"files": 3, "registryValues": 1, "registryKeys": 0})"));
  ASSERT_TRUE(text.valid);
  // Of the diff's lines, the one with the escape character alone is quoted, and the line break
  // that ends the diff adds no further empty line.
  EXPECT_EQ(text.text,
            "  changed   config/A.xml  (1 B -> 2 B)\n"
            "  changed   config/B.bin  (1 B -> 2 B)\n"
            "  changed   config/C.xml  (1 B -> 2 B)\n"
            "\n"
            "--- a/config/A.xml\n+++ b/config/A.xml\n@@ -1 +1 @@\n-x\n\"+\\033[31m\"\n"
            "\n"
            "config/B.bin: (not shown: binary)\n"
            "\n"
            "config/C.xml: (not shown: larger than 1 MiB)\n"
            "\n"
            "The server runs as a service; it would be stopped and started again the same way.\n"
            "3 files and 1 registry value would change.\n");
}

TEST(RenderPreviewTest, TheLastLines) {
  struct Case {
    const char* name;
    bool changed;
    std::string counts;
    std::string server;
    std::string text;
  };
  // With no changes the text begins with the server's line, without a blank line before it. The
  // cases also cover singular and plural, "0 registry values", and counts without registryKeys,
  // which reads as zero.
  const Case cases[] = {
      {"nothing", false, R"({"files": 0, "registryValues": 0})",
       R"({"runs": "process", "wouldBeStopped": false})",
       "The server runs as a process; it would not be stopped.\nNothing would change.\n"},
      {"keys too", true, R"({"files": 1, "registryValues": 2, "registryKeys": 1})",
       R"({"runs": "stopped service", "wouldBeStopped": false})",
       "The server is a stopped service; it would stay stopped.\n"
       "1 file, 2 registry values and 1 registry key would change.\n"},
      {"not running", true, R"({"files": 2, "registryValues": 0})",
       R"({"runs": "not running", "wouldBeStopped": false})",
       "The server does not run; it would not be started.\n"
       "2 files and 0 registry values would change.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreviewText text = RenderPreview(Plan("", c.changed, c.counts, c.server));
    ASSERT_TRUE(text.valid);
    EXPECT_EQ(text.changed, c.changed);
    EXPECT_EQ(text.text, c.text);
  }
  // Some groups only: which, before the server's line.
  std::string plan = Plan("", false, R"({"files": 0, "registryValues": 0})");
  // The groups are given as registry, config but are expected as config, registry, since the
  // renderer follows its own order.
  plan.insert(plan.find(R"("changed")"), R"("groups": ["registry", "config"], )");
  EXPECT_EQ(RenderPreview(plan).text,
            "Only config, registry taken; databases left as they are.\n"
            "The server runs as a service; it would be stopped and started again the same way.\n"
            "Nothing would change.\n");
  // One text is not JSON at all; the other parses but has no array of changes. Both must leave
  // `valid` false without throwing.
  EXPECT_FALSE(RenderPreview("not json").valid);
  EXPECT_FALSE(RenderPreview(R"({"changed": true})").valid);
}

}  // namespace
}  // namespace portavo
