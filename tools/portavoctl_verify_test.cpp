#include "tools/portavoctl_verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/minizip_archive.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;

// Lists a single file and no registry or databases, so an archive needs just that entry beside the
// manifest to be accepted.
const std::string kManifest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Velastore version=\"3.5.0.17\" "
    "archive=\"Site1\" dbversion=\"4.0.0.1\" timestamp=\"20160302090503\"><files><file>"
    "config\\VelastoreServer.xml</file></files><registry/><databases/></Velastore>\n";

class VerifyTest : public ::testing::Test {
 protected:
  // An archive of (name, data) pairs, names as they stand.
  fs::path RawArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Each call writes to this same path, so an archive has to be verified before the next one is
    // made.
    const fs::path path = dir_.path() / "archive.zip";
    testing::WriteMinizipArchive(path, entries);
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(VerifyTest, TwoEntriesOfOneNameAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    // The later of the two clashing entries, as the reason quotes it: slashes turned to
    // backslashes, letter case kept. Null means the archive is accepted.
    const char* entry;
  };
  const Case cases[] = {
      {"sound", {{"config/VelastoreServer.xml", "<Server/>"}, {"content.xml", kManifest}}, nullptr},
      {"config file, case and separator differ",
       {{"config\\VelastoreServer.xml", "<Server port=\"389\"/>"},
        {"content.xml", kManifest},
        {"CONFIG/velastoreserver.xml", "<Server port=\"636\"/>"}},
       "<CONFIG\\velastoreserver.xml>"},
      {"manifest twice",
       {{"config/VelastoreServer.xml", "<Server/>"},
        {"content.xml", kManifest},
        {"Content.XML", "<Other/>"}},
       "<Content.XML>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path archive = RawArchive(c.entries);
    std::ostringstream out;
    std::ostringstream err;
    const int code = RunVerify(archive, std::nullopt, out, err);
    if (c.entry == nullptr) {
      EXPECT_EQ(code, 0) << err.str();
      continue;
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.str(), "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.str().rfind("portavoctl: " + archive.string() + " would be refused:\n  ", 0), 0u)
        << err.str();
    EXPECT_NE(err.str().find(std::string("the entry ") + c.entry +
                             " is refused: another entry has the same name"),
              std::string::npos)
        << err.str();
  }
}

// A reason that quotes a name from the archive shows its control
// characters escaped: it stays one line and cannot drive the terminal.
TEST_F(VerifyTest, ReasonsShowNamesEscaped) {
  const fs::path archive =
      RawArchive({{"..\\\x1B[2J\r\nportavoctl: accepted", "x"}, {"content.xml", kManifest}});
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunVerify(archive, std::nullopt, out, err), 1);
  const std::string text = err.str();
  // The backslash is doubled, the escape character becomes \033, and the line break becomes \r\n
  // in visible letters.
  EXPECT_NE(text.find("<..\\\\\\033[2J\\r\\nportavoctl: accepted>"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1B'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  // The genuine heading starts the text with no newline before it, so a match here could come only
  // from the entry's name.
  EXPECT_EQ(text.find("\nportavoctl:"), std::string::npos) << text;
}

}  // namespace
}  // namespace portavo
