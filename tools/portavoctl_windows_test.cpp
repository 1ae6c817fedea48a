// portavoctl.exe as a user on Windows meets it: the local server portavo.exe
// registered for the machine, an installation in a temporary folder whose
// directory server VelaServer.exe runs as the service kvela3 of the system's
// service control manager, the server's branches in the machine's registry.
// Export, change, import: the archive, the output, the log and the service
// running again; and the failure of an archive that is not there. The
// registry, the services and the COM registration are the machine's (the
// Wine prefix's): the fixture removes what it made.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#include "platform/services/service_manager.h"
#include "testing/kill_process.h"
#include "testing/server_service.h"
#include "testing/small_installation.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "tools/portavoctl_test_run.h"
#include "zip/unzipper.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::kServerBranch;
using testing::OpenServerService;
using testing::ReadFile;
using testing::RunProgram;
using testing::ServerServiceState;
using testing::WaitUntil;
using testing::WriteFile;

// The lines of a text written in text mode, without their "\r\n".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The newest file in `folder` by name (backups and logs carry their time)
// that ends in `extension` (the record of backups beside them left out).
fs::path Newest(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == extension) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files.empty() ? fs::path() : files.back();
}

class PortavoctlWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clean();
    fs::create_directories(archives_);
    ASSERT_NO_FATAL_FAILURE(testing::MakeSmallInstallation(install_, PORTAVO_VELA_SERVER));

    const testing::ProgramRun registered = RunProgram(PORTAVO_PROGRAM, {"/RegServer"}, dir_.path());
    ASSERT_EQ(registered.exitCode, 0) << registered.out << registered.err;
    registered_ = true;

    int error = 0;
    std::unique_ptr<ServiceManager> manager = OpenSystemServiceManager(error);
    ASSERT_TRUE(manager) << error;
    ServiceConfig config;
    config.imagePath = L"\"" + (install_ / "VelaServer.exe").wstring() + L"\" -start -h";
    ASSERT_EQ(manager->CreateService(testing::kServerServiceName, config), 0);
    std::unique_ptr<Service> service = OpenServerService();
    ASSERT_TRUE(service);
    ASSERT_EQ(service->Start(), 0);
    ASSERT_TRUE(WaitUntil([] { return ServerServiceState().currentState == kServiceRunning; }));
  }

  void TearDown() override {
    if (registered_) {
      const testing::ProgramRun unregistered =
          RunProgram(PORTAVO_PROGRAM, {"/UnregServer"}, dir_.path());
      EXPECT_EQ(unregistered.exitCode, 0) << unregistered.out << unregistered.err;
    }
    Clean();
  }

  // No service, no substitute server, no server branch: the machine as a
  // case finds it and leaves it.
  static void Clean() {
    testing::RemoveServerService();
    testing::KillSubstituteServers();
    if (auto registry = OpenSystemRegistry()) {
      for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
        registry->DeleteKey(root, kServerBranch);
      }
    }
  }

  testing::ProgramRun Ctl(const std::string& verb, const fs::path& archive) {
    return RunProgram(PORTAVOCTL_PROGRAM,
                      {verb, archive.string(), "--install-dir", install_.string()}, dir_.path());
  }

  testing::TempDir dir_;
  fs::path install_ = dir_.path() / "vela srv";
  // Not ASCII: the arguments and the output must carry it whole.
  fs::path archives_ = dir_.path() / fs::path(u8"archives \u00e9\u65e5");
  bool registered_ = false;
};

// Export, change, import: the archive holds what it holds on Linux, the
// change is undone, the service runs again (a new process), the backup
// holds the changed state, and the log tells every step.
TEST_F(PortavoctlWindowsTest, ExportAndImportWithTheServerAsAService) {
  const int servicePid = ServerServiceState().processId;
  ASSERT_GT(servicePid, 0);
  const fs::path archive = archives_ / "Site1.zip";

  const testing::ProgramRun exported = Ctl("export", archive);
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(exported.out, "exported " + archive.string() + "\r\n");
  EXPECT_EQ(ServerServiceState().processId, servicePid);  // an export leaves the server alone

  // The archive: the catalogue, both registry branches, the database, the
  // manifest last.
  std::vector<std::wstring> entries;
  CUnzipper unzipper(archive.wstring());
  ASSERT_TRUE(unzipper.IsOpen());
  ASSERT_TRUE(unzipper.CheckEntries());
  for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
    ZipEntryInfo info;
    ASSERT_TRUE(unzipper.GetEntryInfo(info));
    entries.push_back(info.name);
    if (info.name == L"content.xml") {
      ASSERT_TRUE(unzipper.ExtractCurrent(dir_.path().wstring()));
    }
  }
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0], L"config\\VelastoreServer.xml");
  EXPECT_EQ(entries[1], L"config\\Replicators.xml");
  EXPECT_TRUE(entries[2].starts_with(L"~mr") && entries[2].ends_with(L".tmp")) << entries[2];
  EXPECT_TRUE(entries[3].starts_with(L"~mr") && entries[3].ends_with(L".tmp")) << entries[3];
  EXPECT_EQ(entries[4], L"databases\\veladatabase.db");
  EXPECT_EQ(entries[5], L"content.xml");
  const std::string manifest = ReadFile(dir_.path() / "content.xml");
  EXPECT_NE(manifest.find("<Velastore version=\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("archive=\"Site1\""), std::string::npos) << manifest;
  for (const char* entry :
       {"<file>config\\VelastoreServer.xml</file>", "<file>config\\Replicators.xml</file>",
        "<database>databases\\veladatabase.db</database>", "<hive>~mr"}) {
    EXPECT_NE(manifest.find(entry), std::string::npos) << entry << "\n" << manifest;
  }

  WriteFile(install_ / "config" / "VelastoreServer.xml", "<Server port=\"636\"/>");
  {
    auto registry = OpenSystemRegistry();
    ASSERT_EQ(
        WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Port", L"636"),
        kRegOk);
  }

  const testing::ProgramRun imported = Ctl("import", archive);
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  EXPECT_EQ(ReadFile(install_ / "config" / "VelastoreServer.xml"), "<Server port=\"389\"/>");
  EXPECT_EQ(testing::ServerPort(), L"389");
  const fs::path backup = Newest(install_ / "backup", ".zip");
  EXPECT_EQ(imported.out,
            "imported " + archive.string() + "\r\nbackup " + backup.string() + "\r\n");
  {
    CUnzipper backupArchive(backup.wstring());
    ASSERT_TRUE(backupArchive.IsOpen());
    ASSERT_TRUE(backupArchive.CheckEntries());
  }
  // Without a console: a line a step on standard error, each with the
  // program's name.
  // (None at all means the server's progress reports never reached the
  // client's callback.)
  const std::vector<std::string> steps = Lines(imported.err);
  EXPECT_FALSE(steps.empty());
  for (const std::string& line : steps) {
    EXPECT_EQ(line.rfind("portavoctl: ", 0), 0u) << imported.err;
  }
  EXPECT_NE(imported.err.find("portavoctl: stopping the server"), std::string::npos)
      << imported.err;

  // The service runs again, as a new process.
  EXPECT_TRUE(WaitUntil([] { return ServerServiceState().currentState == kServiceRunning; }));
  EXPECT_GT(ServerServiceState().processId, 0);
  EXPECT_NE(ServerServiceState().processId, servicePid);

  const std::string log = ReadFile(Newest(install_ / "logs", ".log"));
  for (const char* step :
       {";4;KConfigTransfer::Export;Archive ", ";4;KConfigTransfer::ImportFinal;Config files",
        ";4;PortavoConfig::Import;Stopping the server '", "' (a service, running)\r\n",
        ";4;PortavoConfig::Import;Starting the server '", ";4;KConfigTransfer::ImportRegFile;"}) {
    EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
  }
}

// An archive that is not there: the server's reason and exit code 1, as on
// Linux, and the service untouched.
TEST_F(PortavoctlWindowsTest, AMissingArchiveIsRefusedWithTheReason) {
  const int servicePid = ServerServiceState().processId;
  const fs::path archive = archives_ / "missing.zip";
  const testing::ProgramRun run = Ctl("import", archive);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("portavoctl: import of " + archive.string() +
                              " failed:\r\n  Unable to open the archive '" + archive.string() +
                              "': there is no such file\r\n",
                          0),
            0u)
      << run.err;
  EXPECT_EQ(ServerServiceState().currentState, kServiceRunning);
  EXPECT_EQ(ServerServiceState().processId, servicePid);
  EXPECT_FALSE(fs::exists(install_ / "backup") && !fs::is_empty(install_ / "backup"));
}

}  // namespace
}  // namespace portavo
