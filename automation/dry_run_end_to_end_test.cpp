// portavoctl import --dry-run as a user runs it, against the real local
// server and the substitute directory server run as a service: the plan
// names what the import would change, and nothing changes until the real
// import, which changes exactly that.
#include <nlohmann/json.hpp>

#include "automation/end_to_end_fixture.h"
#include "util/text.h"

namespace portavo::end_to_end {
namespace {

std::size_t LogCount(const fs::path& install) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(install / "logs")) {
    count += entry.path().extension() == ".log" ? 1u : 0u;
  }
  return count;
}

std::string RegistryPort() {
  auto registry = OpenSystemRegistry();
  std::wstring port;
  EXPECT_EQ(
      ReadRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Port", port),
      kRegOk);
  return WideToUtf8Lenient(port);
}

using DryRunEndToEndTest = EndToEndTest;

TEST_F(DryRunEndToEndTest, ADryRunNamesTheChangesTheImportThenMakes) {
  ASSERT_NO_FATAL_FAILURE(StartServer(ServerMode::kService));
  const fs::path archive = dir_.path() / "site.zip";
  ASSERT_NO_FATAL_FAILURE(ExportThenChange(archive));
  const auto files = Snapshot(install_);
  const std::string branches = Branches();
  const std::size_t backups = BackupCount();
  const std::size_t logs = LogCount(install_);
  const std::vector<int> server = ServerPids();

  ASSERT_EQ(Ctl("import --dry-run --diff", archive), 2) << err_;
  for (const std::string& line : {
           std::string("  changed   config/VelastoreServer.xml  (20 B -> 20 B)\n"),
           std::string("Port: REG_SZ \"636\" -> REG_SZ \"389\"\n"),
           std::string(
               "-<Server port=\"636\"/>\n\\ No newline at end of file\n+<Server port=\"389\"/>\n"),
           std::string("The server runs as a service; it would be stopped and started again the "
                       "same way.\n1 file and 1 registry value would change.\n"),
       }) {
    EXPECT_NE(out_.find(line), std::string::npos) << line << "\n" << out_;
  }
  ASSERT_EQ(Ctl("import --dry-run --json", archive), 2) << err_;
  const nlohmann::json plan = nlohmann::json::parse(out_);
  EXPECT_EQ(plan["counts"]["files"], 1);
  EXPECT_EQ(plan["server"]["wouldBeStopped"], true);
  // Nothing changed: files, registry, backups, the server's process; each
  // run has its log, and no more.
  EXPECT_EQ(Snapshot(install_), files);
  EXPECT_EQ(Branches(), branches);
  EXPECT_EQ(BackupCount(), backups);
  EXPECT_LE(LogCount(install_), logs + 2);
  EXPECT_EQ(ServerPids(), server);
  EXPECT_TRUE(RunsAs(ServerMode::kService));
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});

  // The real import changes exactly what the dry run named.
  ASSERT_EQ(Ctl("import", archive), 0) << err_;
  auto expected = files;
  expected["config/VelastoreServer.xml"] = "<Server port=\"389\"/>";
  EXPECT_EQ(Snapshot(install_), expected);
  EXPECT_EQ(RegistryPort(), "389");
  EXPECT_EQ(BackupCount(), backups + 1);
  ASSERT_TRUE(testing::WaitUntil([this] { return RunsAs(ServerMode::kService); }));

  ASSERT_EQ(Ctl("import --dry-run", archive), 0) << err_;
  EXPECT_NE(out_.find("\nNothing would change.\n"), std::string::npos) << out_;
  // A refusal is the import's, with exit 1.
  EXPECT_EQ(Ctl("import --dry-run", dir_.path() / "missing.zip"), 1) << out_;
  EXPECT_NE(err_.find("missing.zip"), std::string::npos) << err_;
  EXPECT_EQ(out_, "");
  EXPECT_EQ(Ctl("import --diff", archive), 2);
  EXPECT_NE(err_.find("--dry-run"), std::string::npos) << err_;
}

// --only takes some groups: the dry run names only theirs, the import
// changes only those (the backup holds all), and an import that would
// change nothing leaves the server running and writes no backup, unless
// --always.
TEST_F(DryRunEndToEndTest, OnlySomeGroupsAndNothingToChange) {
  ASSERT_NO_FATAL_FAILURE(StartServer(ServerMode::kService));
  const fs::path archive = dir_.path() / "site.zip";
  ASSERT_NO_FATAL_FAILURE(ExportThenChange(archive));  // port 636 in the file and the registry
  const std::size_t backups = BackupCount();

  ASSERT_EQ(Ctl("import --only registry --dry-run --json", archive), 2) << err_;
  const nlohmann::json plan = nlohmann::json::parse(out_);
  EXPECT_EQ(plan["groups"], nlohmann::json::array({"registry"}));
  ASSERT_EQ(plan["changes"].size(), 1u) << out_;
  EXPECT_EQ(plan["changes"][0]["value"], "Port");

  ASSERT_EQ(Ctl("import --only REGISTRY", archive), 0) << err_;
  EXPECT_EQ(RegistryPort(), "389");
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"636\"/>");
  const std::vector<fs::path> written = BackupsIn(install_ / "backup");
  ASSERT_EQ(written.size(), backups + 1);
  EXPECT_EQ(ReadArchiveEntry(written.back(), "config\\VelastoreServer.xml"),
            "<Server port=\"636\"/>");
  ASSERT_TRUE(testing::WaitUntil([this] { return RunsAs(ServerMode::kService); }));

  // Nothing left to change in the registry: the server is left alone.
  const std::vector<int> server = ServerPids();
  ASSERT_EQ(Ctl("import --only registry", archive), 0) << err_;
  EXPECT_EQ(out_, "Nothing to change; the server was not stopped.\n");
  EXPECT_EQ(ServerPids(), server);
  EXPECT_EQ(BackupCount(), backups + 1);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  // --always stops, applies and starts it again all the same.
  ASSERT_EQ(Ctl("import --only registry --always", archive), 0) << err_;
  EXPECT_EQ(BackupCount(), backups + 2);
  ASSERT_TRUE(testing::WaitUntil([this] { return RunsAs(ServerMode::kService); }));
  EXPECT_NE(ServerPids(), server);

  // A restore of the configuration files alone puts back the file and
  // leaves the registry as it is.
  auto registry = OpenSystemRegistry();
  ASSERT_EQ(WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Extra",
                                L"kept"),
            kRegOk);
  ASSERT_EQ(Ctl("restore --only config", archive), 0) << err_;
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
  std::wstring extra;
  EXPECT_EQ(ReadRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Extra",
                               extra),
            kRegOk);
  EXPECT_EQ(extra, L"kept");

  // Usage errors: an unknown group, one named twice, --always with a dry run.
  for (const char* wrong : {"import --only config,bogus", "import --only config,CONFIG",
                            "import --only ''", "import --always --dry-run"}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(Ctl(wrong, archive), 2);
    EXPECT_EQ(out_, "");
  }
  EXPECT_NE(err_.find("--dry-run"), std::string::npos) << err_;
}

}  // namespace
}  // namespace portavo::end_to_end
