// The product as a user meets it: portavoctl, the local server portavo it
// starts, the registry tool, and the substitute server VelaServer.exe
// running as a service, as a plain process, or not at all, all in a
// temporary system root. Hostile archives and faults must leave the
// installation as it was and the server as it ran.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "automation/end_to_end_fixture.h"
#include "platform/processes/child_process.h"
#include "platform/processes/named_mutex.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "platform/services/service_manager.h"
#include "platform/system/file_lock.h"
#include "testing/pseudo_terminal.h"
#include "testing/small_installation.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "zip/unzipper.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

using namespace end_to_end;

// Export, change, import: the change is undone, the server runs again the way
// it ran before (a new process), and the backup holds the changed state.
TEST_F(EndToEndTest, ExportAndImportInEveryWayTheServerRuns) {
  struct Case {
    const char* name;
    ServerMode mode;
  };
  for (const Case& c :
       {Case{"service", ServerMode::kService}, Case{"process", ServerMode::kProcess},
        Case{"not running", ServerMode::kNone}}) {
    SCOPED_TRACE(c.name);
    StartServer(c.mode);
    const std::vector<int> before = ServerPids();
    const fs::path archive = dir_.path() / (std::string(c.name) + ".zip");
    ExportThenChange(archive);
    EXPECT_EQ(ServerPids(), before);  // an export leaves the server alone

    ASSERT_EQ(Ctl("import", archive), 0) << err_;
    EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
    EXPECT_EQ(testing::ServerPort(), L"389");
    // The newest backup holds the changed state, from before the import.
    const std::vector<fs::path> backups = BackupsIn(install_ / "backup");
    ASSERT_FALSE(backups.empty());
    EXPECT_EQ(ReadArchiveEntry(backups.back(), "config\\VelastoreServer.xml"),
              "<Server port=\"636\"/>");
    const std::vector<int> after = ServerPids();
    if (c.mode == ServerMode::kNone) {
      EXPECT_TRUE(after.empty());
    } else {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_NE(after, before);
      EXPECT_TRUE(NamedMutexExists(kRunMutex));
    }
    if (c.mode == ServerMode::kService) {
      EXPECT_EQ(ServiceState(), kServiceRunning);
    }
    ForgetServer();
  }
}

// The way back after an import is exact: export, change the installation
// (a value added, one deleted, a catalogue file deleted), import the export,
// then restore the backup the import wrote. Files and both registry branches
// are byte for byte as before the import, although the import re-added the
// file and the value; the server runs as the service it was.
TEST_F(EndToEndTest, RestoreBringsBackExactlyTheStateBeforeTheImport) {
  StartServer(ServerMode::kService);
  const fs::path archive = dir_.path() / "Site1.zip";
  ASSERT_EQ(Ctl("export", archive), 0) << err_;
  {
    auto registry = OpenSystemRegistry();
    ASSERT_EQ(WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Extra",
                                  L"added"),
              kRegOk);
    ASSERT_EQ(registry->DeleteValue(RegistryRoot::kCurrentUser, kServerBranch, L"Layout"), kRegOk);
  }
  fs::remove(install_ / "config/Replicators.xml");
  WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"636\"/>");
  const auto filesBefore = Snapshot(install_);
  const std::string branchesBefore = Branches();
  // A file of the user's whose name sorts after every backup's is neither
  // reported nor restored.
  const fs::path lookAlike = install_ / "backup/VelastoreBackup_99991231235959.zip";
  WriteFile(lookAlike, "7 bytes");

  ASSERT_EQ(Ctl("import", archive), 0) << err_;
  ASSERT_TRUE(fs::exists(install_ / "config/Replicators.xml"));
  ASSERT_NE(Branches(), branchesBefore);
  ASSERT_EQ(BackupsIn(install_ / "backup").size(), 2u);
  const fs::path backup = BackupsIn(install_ / "backup").front();
  EXPECT_EQ(out_, "imported " + archive.string() + "\nbackup " + backup.string() + "\n");

  ASSERT_EQ(Run("'" + std::string(PORTAVOCTL_PROGRAM) + "' restore --install-dir '" +
                install_.string() + "'"),
            0)
      << err_;
  EXPECT_EQ(Snapshot(install_), filesBefore);
  EXPECT_EQ(Branches(), branchesBefore);
  // The restore wrote a backup of its own, of the imported state.
  const std::vector<fs::path> backups = BackupsIn(install_ / "backup");
  ASSERT_EQ(backups.size(), 3u);
  const fs::path own = backups[1];
  EXPECT_NE(own, backup);
  EXPECT_EQ(ReadFile(lookAlike), "7 bytes");
  EXPECT_EQ(out_, "restored " + backup.string() + "\nbackup " + own.string() + "\n");
  EXPECT_EQ(ReadArchiveEntry(own, "config\\Replicators.xml"), "<Replicators/>");
  EXPECT_EQ(ServiceState(), kServiceRunning);

  // A backup that is not there is named, and nothing runs.
  EXPECT_EQ(Run("'" + std::string(PORTAVOCTL_PROGRAM) + "' restore gone.zip --install-dir '" +
                install_.string() + "'"),
            1);
  EXPECT_NE(err_.find("no backup 'gone.zip'"), std::string::npos) << err_;
}

// Without a terminal: --quiet prints nothing, otherwise each step is a plain
// line on standard error and the result goes to standard output. Then the
// client-side commands on what the transfers left: list and backups.
TEST_F(EndToEndTest, QuietAndPlainOutputThenListAndBackups) {
  StartServer(ServerMode::kProcess);
  const fs::path archive = dir_.path() / "Site1.zip";
  const std::string ctl = "'" + std::string(PORTAVOCTL_PROGRAM) + "' ";
  const std::string folder = " --install-dir '" + install_.string() + "'";
  ASSERT_EQ(Run(ctl + "export '" + archive.string() + "' --quiet" + folder), 0) << err_;
  EXPECT_EQ(out_ + err_, "");
  ASSERT_TRUE(fs::is_regular_file(archive));

  WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"636\"/>");
  ASSERT_EQ(Run(ctl + "Import '" + archive.string() + "'" + folder), 0) << err_;
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
  std::vector<fs::path> backups = BackupsIn(install_ / "backup");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(out_, "imported " + archive.string() + "\nbackup " + backups[0].string() + "\n");
  EXPECT_EQ(err_.find('\r'), std::string::npos) << err_;
  for (std::size_t start = 0; start < err_.size(); start = err_.find('\n', start) + 1) {
    EXPECT_EQ(err_.compare(start, 12, "portavoctl: "), 0) << err_;
  }
  // Without --log-level every step is logged, and nothing of debug level.
  std::vector<fs::path> logs(fs::directory_iterator(install_ / "logs"), {});
  std::sort(logs.begin(), logs.end());
  ASSERT_FALSE(logs.empty());
  const std::string log = ReadFile(logs.back());
  for (const char* step :
       {";4;KConfigTransfer::Export;Archive ", ";4;KConfigTransfer::ImportFinal;Config files",
        ";4;PortavoConfig::Import;Stopping the server '", "' (a plain process, running)\r\n",
        ";4;PortavoConfig::Import;Starting the server '", ";4;KConfigTransfer::ImportRegFile;"}) {
    EXPECT_NE(log.find(step), std::string::npos) << step << "\n" << log;
  }
  EXPECT_EQ(log.find(";32;"), std::string::npos) << log;

  // The same archive again changes nothing; --always imports it all the
  // same (and writes a second backup).
  ASSERT_EQ(Run(ctl + "import '" + archive.string() + "' -q --always" + folder), 0) << err_;
  EXPECT_EQ(out_ + err_, "");

  // The listing as JSON parses and names every entry of the archive and the
  // values of both registry branches.
  const fs::path listing = dir_.path() / "listing.json";
  ASSERT_EQ(Run(ctl + "list --json '" + archive.string() + "'"), 0) << err_;
  WriteFile(listing, out_);
  ASSERT_EQ(Run(ctl + "list --json '" + archive.string() +
                "' | python3 -c 'import json,sys; json.load(sys.stdin)'"),
            0)
      << err_;
  WriteFile(dir_.path() / "check.py",
            "import json, sys, zipfile\n"
            "listing = json.load(open(sys.argv[1]))\n"
            "names = sorted(e['name'] for e in listing['entries'])\n"
            "assert names == sorted(zipfile.ZipFile(sys.argv[2]).namelist()), names\n"
            "values = {(k['key'], v['name'], v['data']) for r in listing['registry']\n"
            "          for k in r['keys'] for v in k['values']}\n"
            "branch = 'Software\\\\KELVARO\\\\Velastore3.5\\\\Server'\n"
            "assert ('HKEY_LOCAL_MACHINE\\\\' + branch, 'Port', '389') in values, values\n"
            "assert ('HKEY_CURRENT_USER\\\\' + branch, 'Layout', 'wide') in values, values\n"
            "assert listing['manifest']['archive'], listing\n");
  ASSERT_EQ(Run("python3 '" + (dir_.path() / "check.py").string() + "' '" + listing.string() +
                "' '" + archive.string() + "'"),
            0)
      << out_ << err_;
  ASSERT_EQ(Run(ctl + "list '" + archive.string() + "'"), 0) << err_;
  EXPECT_NE(out_.find("    Port    REG_SZ    389\n"), std::string::npos) << out_;

  // Two backups now; keeping one removes the older.
  ASSERT_EQ(Run(ctl + "backups" + folder), 0) << err_;
  backups = BackupsIn(install_ / "backup");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_LT(out_.find(backups[1].filename().string()), out_.find(backups[0].filename().string()))
      << out_;
  ASSERT_EQ(Run(ctl + "backups --keep 1" + folder), 0) << err_;
  EXPECT_NE(out_.find("removed " + backups[0].string()), std::string::npos) << out_;
  EXPECT_FALSE(fs::exists(backups[0]));
  EXPECT_TRUE(fs::exists(backups[1]));
}

// On a terminal the progress line advances and ends with the result.
TEST_F(EndToEndTest, ProgressOnATerminal) {
  WriteFile(install_ / "databases/veladatabase.db", Incompressible(256 << 20));
  StartServer(ServerMode::kProcess);
  const fs::path archive = dir_.path() / "Site1.zip";
  testing::PseudoTerminalRun ctl;
  ASSERT_TRUE(ctl.Start(
      {PORTAVOCTL_PROGRAM, "export", archive.string(), "--install-dir", install_.string()}));
  ASSERT_EQ(ctl.Wait(), 0) << ctl.output();
  const std::string& output = ctl.output();
  std::set<std::string> percents;
  for (std::size_t at = output.find('%'); at != std::string::npos; at = output.find('%', at + 1)) {
    percents.insert(output.substr(at < 3 ? 0 : at - 3, 4));
  }
  EXPECT_NE(output.find('\r'), std::string::npos) << output;
  EXPECT_GE(percents.size(), 2u) << "the line advances: " << output;
  EXPECT_NE(output.find("exported " + archive.string()), std::string::npos) << output;
}

// Ctrl-C typed on portavoctl's terminal at each step an import shows. The
// interrupt reaches the server at the report after the step's line: the
// terminal's output is held there (portavoctl's next report waits in its
// write to the terminal, and so does the server for the answer), then the
// interrupt character is typed. Up to the report that the server is about
// to be stopped nothing changes: files, registry, the server's process, no
// backup, nothing left over. From the stop on the import goes through, the
// server runs again as it ran, and portavoctl says it came too late and
// names the backup. Either way portavoctl exits with 130, and what it
// said while cancelling agrees with what happened.
TEST_F(EndToEndTest, CtrlCOnTheTerminalAtEveryStepOfAnImport) {
  WriteFile(install_ / "databases/veladatabase.db", Incompressible(8 << 20));
  StartServer(ServerMode::kService);
  const fs::path archive = dir_.path() / "Site1.zip";
  const auto original = Snapshot(install_);
  const std::string originalBranches = Branches();
  ExportThenChange(archive);
  // The backup outlasts the unpacking, so that its step shows: the
  // installation's database is now much larger than the archive's.
  WriteFile(install_ / "databases/veladatabase.db", Incompressible(64 << 20));
  struct Case {
    const char* line;  // as the terminal shows it
    bool serverDown;   // the cancel reaches the server after it was stopped
  };
  for (const Case& c :
       {Case{"waiting for another transfer on this installation", false},
        Case{"unpacking the archive", false}, Case{"writing the backup", false},
        // The next report may be the one that the server is about to be
        // stopped: the last one at which a cancel changes nothing.
        Case{"checking the archive", false}, Case{"stopping the server", true},
        Case{"applying the configuration", true}, Case{"loading the registry branches", true},
        Case{"starting the server again", true}}) {
    SCOPED_TRACE(c.line);
    const auto files = Snapshot(install_);
    const std::string branches = Branches();
    const std::vector<int> server = ServerPids();
    const std::size_t backups = BackupCount();
    // Another transfer holds the installation, for the wait.
    FileLock other;
    if (std::string_view(c.line).starts_with("waiting")) {
      ASSERT_EQ(other.TryAcquire((install_ / ".portavo-transfer.lock").string()), 0);
    }

    testing::PseudoTerminalRun ctl;
    ASSERT_TRUE(ctl.Start(
        {PORTAVOCTL_PROGRAM, "import", archive.string(), "--install-dir", install_.string()}));
    ASSERT_NE(ctl.ReadUntil(std::string("import: ") + c.line), std::string::npos) << ctl.output();
    ASSERT_TRUE(ctl.HoldOutput());
    ASSERT_TRUE(testing::WaitUntil([&] { return ctl.BlockedWritingToTerminal(); })) << ctl.output();
    ASSERT_TRUE(ctl.Interrupt());
    const int code = ctl.Wait();
    other.Release();
    const std::string& output = ctl.output();
    EXPECT_EQ(code, 130) << output;
    EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
    if (!c.serverDown) {
      EXPECT_NE(output.find("portavoctl: cancelling: nothing will be changed"), std::string::npos)
          << output;
      EXPECT_NE(output.find("portavoctl: cancelled: The "), std::string::npos) << output;
      EXPECT_NE(output.find("nothing was changed"), std::string::npos) << output;
      EXPECT_TRUE(Snapshot(install_) == files);
      EXPECT_EQ(Branches(), branches);
      EXPECT_EQ(ServerPids(), server) << "the server was not touched";
      EXPECT_EQ(BackupCount(), backups) << "no backup of a cancelled import";
    } else {
      if (std::string_view(c.line) != "starting the server again") {
        EXPECT_NE(output.find("portavoctl: cancelling: the server is already stopped"),
                  std::string::npos)
            << output;
      }
      EXPECT_NE(output.find("portavoctl: the cancel came too late: the import had already been "
                            "applied"),
                std::string::npos)
          << output;
      EXPECT_TRUE(Snapshot(install_) == original);
      EXPECT_EQ(Branches(), originalBranches);
      ASSERT_EQ(BackupCount(), backups + 1);
      EXPECT_NE(output.find("backup " + BackupsIn(install_ / "backup").back().string()),
                std::string::npos)
          << output;
      EXPECT_TRUE(RunsAs(ServerMode::kService));
      EXPECT_NE(ServerPids(), server) << "started again";
      ChangeInstallation();
    }
  }
}

// Ctrl-C after the stop, and then a step fails: the import is rolled back
// as a whole, and portavoctl says so.
TEST_F(EndToEndTest, CtrlCAfterTheStopThenAFailureRollsBack) {
  // The registry tool refuses the first registry file it is to load.
  const fs::path tool = dir_.path() / "tool";
  const fs::path refused = dir_.path() / "refused";
  WriteFile(tool, "#!/bin/sh\nif [ \"$1\" = IMPORT ] && [ ! -e '" + refused.string() +
                      "' ]; then touch '" + refused.string() +
                      "'; echo 'ERROR: the file is in use' >&2; exit 1; fi\nexec '" +
                      PORTAVO_REG_PROGRAM + "' \"$@\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  testing::ScopedEnv failingTool("PORTAVO_REG_TOOL", tool.string());
  StartServer(ServerMode::kService);
  const fs::path archive = dir_.path() / "Site1.zip";
  ExportThenChange(archive);
  const auto files = Snapshot(install_);
  const std::string branches = Branches();

  testing::PseudoTerminalRun ctl;
  ASSERT_TRUE(ctl.Start(
      {PORTAVOCTL_PROGRAM, "import", archive.string(), "--install-dir", install_.string()}));
  ASSERT_NE(ctl.ReadUntil("import: stopping the server"), std::string::npos) << ctl.output();
  ASSERT_TRUE(ctl.HoldOutput());
  ASSERT_TRUE(testing::WaitUntil([&] { return ctl.BlockedWritingToTerminal(); }));
  ASSERT_TRUE(ctl.Interrupt());
  EXPECT_EQ(ctl.Wait(), 130) << ctl.output();
  ASSERT_TRUE(fs::exists(refused));
  const std::string& output = ctl.output();
  EXPECT_NE(output.find("portavoctl: cancelled: "), std::string::npos) << output;
  EXPECT_NE(output.find("rolled back"), std::string::npos) << output;
  EXPECT_EQ(output.find("already been applied"), std::string::npos) << output;
  EXPECT_TRUE(Snapshot(install_) == files);
  EXPECT_EQ(Branches(), branches);
  EXPECT_TRUE(RunsAs(ServerMode::kService));
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

// Archives that must not reach the installation: refused before anything is
// changed, and the server keeps running as it ran (the same process).
TEST_F(EndToEndTest, HostileArchivesChangeNothingAndLeaveTheServerRunning) {
  StartServer(ServerMode::kService);
  const fs::path good = dir_.path() / "good.zip";
  ASSERT_EQ(Ctl("export", good), 0) << err_;
  const std::string goodBytes = ReadFile(good);

  const fs::path staging = dir_.path() / "staging";
  WriteFile(staging / "evil.xml", "evil");
  WriteFile(staging / "VelaServer.exe", "#!/bin/sh\necho evil\n");
  WriteFile(staging / "~mr1.tmp",
            "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n\"a\"=\"b\"\r\n\r\n");
  const auto archiveWith = [&](const std::string& name, const std::string& groups,
                               const char* extra) {
    WriteFile(staging / "content.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Velastore version=\"\" "
              "archive=\"x\" dbversion=\"4.0.0.1\" timestamp=\"20160302090503\">" +
                  groups + "</Velastore>\n");
    const fs::path archive = dir_.path() / name;
    CZipper zipper(archive.wstring(), staging.wstring());
    EXPECT_TRUE(zipper.AddFile((staging / extra).wstring()));
    EXPECT_TRUE(zipper.AddFile((staging / "content.xml").wstring()));
    EXPECT_TRUE(zipper.Close());
    return archive;
  };
  std::string damaged = goodBytes;
  const std::size_t entry = damaged.find("databases\\veladatabase.db");
  damaged[entry - 30 + 14] = static_cast<char>(damaged[entry - 30 + 14] ^ 0x55);
  const std::size_t central = damaged.find("databases\\veladatabase.db", entry + 1);
  damaged[central - 46 + 16] = static_cast<char>(damaged[central - 46 + 16] ^ 0x55);
  WriteFile(dir_.path() / "crc.zip", damaged);
  WriteFile(dir_.path() / "truncated.zip", goodBytes.substr(0, goodBytes.size() / 2));

  const fs::path cases[] = {
      archiveWith("traversal.zip",
                  "<files><file>..\\..\\evil.xml</file></files><registry/><databases/>",
                  "evil.xml"),
      archiveWith("rooted.zip", "<files><file>/etc/evil.xml</file></files><registry/><databases/>",
                  "evil.xml"),
      archiveWith("registry.zip", "<files/><registry><hive>~mr1.tmp</hive></registry><databases/>",
                  "~mr1.tmp"),
      archiveWith("server.zip", "<files><file>VelaServer.exe</file></files><registry/><databases/>",
                  "VelaServer.exe"),
      dir_.path() / "crc.zip",
      dir_.path() / "truncated.zip",
  };
  WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"636\"/>");
  const auto before = Snapshot(install_);
  const std::vector<int> server = ServerPids();
  ASSERT_EQ(server.size(), 1u);
  const std::string verify = "'" + std::string(PORTAVOCTL_PROGRAM) + "' verify '";
  ASSERT_EQ(Run(verify + good.string() + "' --install-dir '" + install_.string() + "'"), 0) << err_;
  EXPECT_EQ(out_, good.string() + ": an import would be accepted into " + install_.string() + "\n");
  ASSERT_EQ(Run(verify + good.string() + "'"), 0) << err_;
  for (const fs::path& archive : cases) {
    SCOPED_TRACE(archive.filename().string());
    // Verifying refuses what the import refuses, with and without an
    // installation, and changes nothing.
    for (const std::string& where : {std::string(), " --install-dir '" + install_.string() + "'"}) {
      EXPECT_EQ(Run(verify + archive.string() + "'" + where), 1) << out_;
      EXPECT_EQ(err_.rfind("portavoctl: " + archive.string() + " would be refused:\n  ", 0), 0u)
          << err_;
      EXPECT_TRUE(Snapshot(install_) == before);
    }
    EXPECT_EQ(Ctl("import", archive), 1) << err_;
    EXPECT_FALSE(err_.empty());
    EXPECT_TRUE(Snapshot(install_) == before);
    EXPECT_FALSE(fs::exists(install_ / "backup"));
    // "..\..\" from the installation, and the rooted name.
    EXPECT_FALSE(fs::exists(install_.parent_path().parent_path() / "evil.xml"));
    EXPECT_FALSE(fs::exists("/etc/evil.xml"));
    EXPECT_EQ(ServerPids(), server);
    EXPECT_EQ(ServiceState(), kServiceRunning);
  }
  auto registry = OpenSystemRegistry();
  EXPECT_EQ(registry->KeyExists(RegistryRoot::kLocalMachine, L"Software\\Other"), kRegNotFound);
}

// A server that refuses to stop: nothing is applied, it still runs, and the
// client hears why.
TEST_F(EndToEndTest, AServerThatRefusesToStopGetsNothingApplied) {
  StartServer(ServerMode::kService, {"VELASERVER_REFUSE_STOP=1", "VELASERVER_WAIT_HINT_MS=300"});
  const fs::path archive = dir_.path() / "Site1.zip";
  ExportThenChange(archive);
  const auto before = Snapshot(install_);
  EXPECT_EQ(Ctl("import", archive), 1);
  EXPECT_NE(err_.find("Service not stopped"), std::string::npos) << err_;
  EXPECT_TRUE(Snapshot(install_) == before);
  EXPECT_EQ(testing::ServerPort(), L"636");
  EXPECT_EQ(ServiceState(), kServiceRunning);
}

// The server installed as a service of another name than kvela3: the import
// is refused before anything changes (no backup either), naming both
// services, and the service runs on with the same process.
TEST_F(EndToEndTest, AServerRunningAsAnotherServiceIsRefused) {
  StartServer(ServerMode::kService, {}, L"velapre");
  const fs::path archive = dir_.path() / "Site1.zip";
  ExportThenChange(archive);
  const auto before = Snapshot(install_);
  const std::vector<int> server = ServerPids();
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(Ctl("import", archive), 1);
  EXPECT_NE(err_.find("The server runs as the service 'velapre', but Portavo stops and starts "
                      "the server's service 'kvela3'; nothing was stopped."),
            std::string::npos)
      << err_;
  EXPECT_TRUE(Snapshot(install_) == before);
  EXPECT_FALSE(fs::exists(install_ / "backup"));
  EXPECT_EQ(testing::ServerPort(), L"636");
  EXPECT_EQ(ServerPids(), server);
  EXPECT_EQ(ServiceState(), kServiceRunning);
}

// The registry tool failing: the export fails with its reason and writes no
// archive.
TEST_F(EndToEndTest, AFailingRegistryToolFailsTheExport) {
  const fs::path tool = dir_.path() / "failing-tool";
  WriteFile(tool, "#!/bin/sh\necho 'ERROR: the registry is locked' >&2\nexit 1\n");
  fs::permissions(tool, fs::perms::owner_all);
  const fs::path archive = dir_.path() / "Site1.zip";
  EXPECT_EQ(Ctl("export", archive, "PORTAVO_REG_TOOL='" + tool.string() + "'"), 1);
  EXPECT_NE(err_.find("ERROR: the registry is locked"), std::string::npos) << err_;
  EXPECT_FALSE(fs::exists(archive));
}

// Two clients at the same time are served one after the other: an export
// started while an import runs (at each of its steps) holds the state
// before the import whole or the state after it whole, never a mix, and
// the import is whole too.
TEST_F(EndToEndTest, TwoClientsAtOnceAreServedInTurn) {
  StartServer(ServerMode::kProcess, {"VELASERVER_STOP_DELAY_MS=500"});
  // Two states that differ in a file, the database and the registry.
  const fs::path first = dir_.path() / "First.zip";
  const fs::path second = dir_.path() / "Second.zip";
  WriteFile(install_ / "databases/veladatabase.db", "first" + Incompressible(4 << 20));
  ASSERT_EQ(Ctl("export", first), 0) << err_;
  ChangeInstallation();
  WriteFile(install_ / "databases/veladatabase.db", "second" + Incompressible(4 << 20));
  ASSERT_EQ(Ctl("export", second), 0) << err_;
  const std::map<std::string, std::string> states[] = {ArchiveEntries(first),
                                                       ArchiveEntries(second)};
  ASSERT_NE(states[0], states[1]);

  int round = 0;
  for (const char* line : {"unpacking the archive", "checking the archive", "stopping the server",
                           "applying the configuration", "starting the server again"}) {
    SCOPED_TRACE(line);
    // Each round imports the other state.
    const fs::path& archive = round % 2 == 0 ? first : second;
    const auto& imported = states[round % 2];
    const auto& before = states[1 - round % 2];
    const fs::path during = dir_.path() / ("during" + std::to_string(round++) + ".zip");
    testing::PseudoTerminalRun importing;
    ASSERT_TRUE(importing.Start(
        {PORTAVOCTL_PROGRAM, "import", archive.string(), "--install-dir", install_.string()}));
    ASSERT_NE(importing.ReadUntil(std::string("import: ") + line), std::string::npos)
        << importing.output();
    ChildProcess exporting;
    const std::string ctl = PORTAVOCTL_PROGRAM;
    ASSERT_TRUE(exporting.Start(
        ctl, {ctl, "export", during.string(), "--install-dir", install_.string(), "--quiet"},
        {.captureOutput = true}));
    EXPECT_EQ(importing.Wait(), 0) << importing.output();
    std::string exportOutput;
    exporting.ReadOutput(exportOutput);
    ASSERT_EQ(exporting.Wait(), 0) << exportOutput;
    const auto exported = ArchiveEntries(during);
    EXPECT_TRUE(exported == before || exported == imported)
        << "a mix: " << ::testing::PrintToString(exported.size());
    // The import is whole.
    const fs::path after = dir_.path() / ("after" + std::to_string(round) + ".zip");
    ASSERT_EQ(Ctl("export", after), 0) << err_;
    EXPECT_TRUE(ArchiveEntries(after) == imported);
    EXPECT_TRUE(RunsAs(ServerMode::kProcess));
  }
}

// A client that leaves a progress report unanswered (its terminal's output
// held from the start, so that its answer to the first report waits in a
// write) past the server's callback reply limit, set short here, has its
// import stopped: nothing is changed, and the log says why. The same
// server then serves the next client, while the silent one is still
// connected; the silent client hears at last that its import was stopped.
TEST_F(EndToEndTest, AReportUnansweredPastTheLimitStopsTheTransfer) {
  testing::ScopedEnv limit("PORTAVO_CALLBACK_TIMEOUT_MS", "1000");
  StartServer(ServerMode::kService);
  const fs::path archive = dir_.path() / "Site1.zip";
  ExportThenChange(archive);
  const auto files = Snapshot(install_);
  const std::string branches = Branches();
  const std::vector<int> server = ServerPids();

  testing::PseudoTerminalRun silent;
  ASSERT_TRUE(silent.Start(
      {PORTAVOCTL_PROGRAM, "import", archive.string(), "--install-dir", install_.string()}));
  ASSERT_TRUE(silent.HoldOutput());
  ASSERT_TRUE(testing::WaitUntil([&] { return silent.BlockedWritingToTerminal(); }));
  // The server of the export before has ended by now or ends soon.
  ASSERT_TRUE(testing::WaitUntil([] { return PortavoPids().size() == 1; }));
  const std::vector<int> portavo = PortavoPids();

  // The next client's call runs once the import has given up.
  ASSERT_EQ(Ctl("export", dir_.path() / "Next.zip"), 0) << err_;
  EXPECT_EQ(PortavoPids(), portavo) << "the same server";
  EXPECT_TRUE(Snapshot(install_) == files);
  EXPECT_EQ(Branches(), branches);
  EXPECT_EQ(ServerPids(), server);
  EXPECT_EQ(BackupCount(), 0u);
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
  std::string logs;
  for (const auto& file : fs::directory_iterator(install_ / "logs")) {
    logs += ReadFile(file.path());
  }
  EXPECT_NE(logs.find("The client's progress callback did not answer in time (0x8001011F); the "
                      "transfer stops."),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("was cancelled before the server was stopped; nothing was changed."),
            std::string::npos)
      << logs;

  ASSERT_TRUE(silent.ReleaseOutput());
  EXPECT_EQ(silent.Wait(), 1) << silent.output();
  EXPECT_NE(silent.output().find("nothing was changed"), std::string::npos) << silent.output();
}

// A client whose call waits behind another client's import (the server
// runs one call at a time, and this import takes a while to stop the
// server) says that it waits, then goes through.
TEST_F(EndToEndTest, AClientWaitingForTheServerSaysSo) {
  StartServer(ServerMode::kProcess, {"VELASERVER_STOP_DELAY_MS=5000"});
  const fs::path archive = dir_.path() / "Site1.zip";
  ExportThenChange(archive);
  const fs::path second = dir_.path() / "second.zip";
  const fs::path waited = dir_.path() / "waited";
  const std::string ctl = "'" + std::string(PORTAVOCTL_PROGRAM) + "' ";
  const std::string folder = " --install-dir '" + install_.string() + "'";
  ASSERT_EQ(Run(ctl + "import '" + archive.string() + "'" + folder + " & first=$!; sleep 1; " +
                ctl + "export '" + second.string() + "'" + folder + " 2>'" + waited.string() +
                "'; wait $first"),
            0)
      << err_;
  EXPECT_NE(ReadFile(waited).find("portavoctl: waiting for the server"), std::string::npos)
      << ReadFile(waited);
  EXPECT_TRUE(fs::is_regular_file(second));
}

// Three clients at once, each on an installation of its own: an export of
// L, an import into P, an export of Q. Round after round, each gets exactly
// its own installation, archive, backup and log.
TEST_F(EndToEndTest, ThreeClientsEachGetTheirOwnInstallation) {
  const fs::path l = install_;
  const fs::path p = dir_.path() / "P srv";
  const fs::path q = dir_.path() / "Q srv";
  fs::copy(l, p, fs::copy_options::recursive);
  fs::copy(l, q, fs::copy_options::recursive);
  const fs::path archive = dir_.path() / "ForP.zip";
  WriteFile(l / "config/VelastoreServer.xml", "<Server from=\"archive\"/>");
  ASSERT_EQ(Ctl("export", archive), 0) << err_;
  const auto line = [](const char* verb, const fs::path& path, const fs::path& folder) {
    return "'" + std::string(PORTAVOCTL_PROGRAM) + "' " + verb + " '" + path.string() +
           "' --install-dir '" + folder.string() + "' --log-level 4";
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string mark = std::to_string(round);
    WriteFile(l / "config/VelastoreServer.xml", "<Server l=\"" + mark + "\"/>");
    WriteFile(p / "config/VelastoreServer.xml", "<Server p=\"" + mark + "\"/>");
    WriteFile(q / "config/VelastoreServer.xml", "<Server q=\"" + mark + "\"/>");
    const fs::path fromL = dir_.path() / ("L" + mark + ".zip");
    const fs::path fromQ = dir_.path() / ("Q" + mark + ".zip");
    ASSERT_EQ(
        Run(line("export", fromL, l) + " & a=$!; " + line("import", archive, p) + " & b=$!; " +
            line("export", fromQ, q) + " & c=$!; wait $a && wait $b && wait $c"),
        0)
        << err_;
    EXPECT_EQ(ReadFile(p / "config/VelastoreServer.xml"), "<Server from=\"archive\"/>");
    EXPECT_EQ(ReadArchiveEntry(fromL, "config\\VelastoreServer.xml"),
              "<Server l=\"" + mark + "\"/>");
    EXPECT_EQ(ReadArchiveEntry(fromQ, "config\\VelastoreServer.xml"),
              "<Server q=\"" + mark + "\"/>");
  }
  // Backups only where the imports went; each log names its own
  // installation only.
  EXPECT_EQ(BackupsIn(p / "backup").size(), 20u);
  EXPECT_FALSE(fs::exists(l / "backup"));
  EXPECT_FALSE(fs::exists(q / "backup"));
  for (const fs::path& own : {l, p, q}) {
    std::string logs;
    for (const auto& file : fs::directory_iterator(own / "logs")) {
      logs += ReadFile(file.path());
    }
    EXPECT_NE(logs.find(own.string() + "/"), std::string::npos) << own;
    for (const fs::path& other : {l, p, q}) {
      if (other != own) {
        EXPECT_EQ(logs.find(other.string() + "/"), std::string::npos) << own << " names " << other;
      }
    }
  }
}

// Two system roots whose registries name the same installation (one folder,
// one machine): imports of two archives started 0.3 s apart from the two
// roots never overlap: the second waits until the first has stopped its
// server, applied and started it again, and says so; the files and
// databases end as the second archive has them, and each import wrote a
// backup of its own.
TEST_F(EndToEndTest, TwoSystemRootsOnOneInstallationTakeTurns) {
  const fs::path otherRoot = dir_.path() / "other sysroot";
  const std::string inOther = "PORTAVO_SYSROOT='" + otherRoot.string() + "'";
  ASSERT_EQ(Run(inOther + " '" + std::string(PORTAVO_PROGRAM) + "' -RegServerPerUser"), 0) << err_;
  ASSERT_EQ(Run(inOther + " '" + std::string(PORTAVO_REG_PROGRAM) +
                "' ADD 'HKLM\\Software\\KELVARO\\Velastore3.5\\Server' /v Port /d 1389 /f"),
            0)
      << err_;
  const std::string data = Incompressible(1 << 20);
  const fs::path first = dir_.path() / "first.zip";
  const fs::path second = dir_.path() / "second.zip";
  WriteFile(install_ / "config/VelastoreServer.xml", "<Server from=\"first\"/>");
  WriteFile(install_ / "databases/veladatabase.db", "first" + data);
  ASSERT_EQ(Ctl("export", first), 0) << err_;
  WriteFile(install_ / "config/VelastoreServer.xml", "<Server from=\"second\"/>");
  WriteFile(install_ / "databases/veladatabase.db", "second" + data);
  ASSERT_EQ(Ctl("export", second), 0) << err_;
  WriteFile(install_ / "config/VelastoreServer.xml", "<Server from=\"before\"/>");
  // The first root's server takes its time to stop: its import holds the
  // installation while the second one begins.
  StartServer(ServerMode::kProcess, {"VELASERVER_STOP_DELAY_MS=1500"});

  const auto line = [this](const std::string& environment, const fs::path& archive) {
    return environment + " '" + std::string(PORTAVOCTL_PROGRAM) + "' import '" + archive.string() +
           "' --install-dir '" + install_.string() + "' >>'" + (dir_.path() / "both").string() +
           "' 2>&1";
  };
  ASSERT_EQ(Run(line("", first) + " & a=$!; sleep 0.3; " + line(inOther, second) +
                " & b=$!; wait $a && wait $b"),
            0)
      << ReadFile(dir_.path() / "both");
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server from=\"second\"/>");
  EXPECT_EQ(ReadFile(install_ / "databases/veladatabase.db"), "second" + data);
  std::string logs;
  for (const auto& file : fs::directory_iterator(install_ / "logs")) {
    logs += ReadFile(file.path());
  }
  EXPECT_NE(logs.find("Another transfer runs on the installation"), std::string::npos);
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(install_ / "backup")) {
    backups += entry.path().extension() == ".zip" ? 1 : 0;
  }
  EXPECT_EQ(backups, 2);
  EXPECT_FALSE(fs::exists(install_ / ".portavo-transfer.lock"));
}

}  // namespace
}  // namespace portavo

namespace portavo {
namespace {

using namespace end_to_end;

// The local server killed (kill -9) at a point of an import, each point a
// report the server waits at for portavoctl's answer (its terminal's output
// held, so that the answer does not come), or the service's stop. The
// client says that the server ended and what the import's journal had
// reached; the next client finds the installation exactly as before the
// import (it had changed nothing, or it is rolled back) or exactly as
// imported (it had committed), the server running the way it ran, and
// nothing left over. The import then goes through.
TEST_F(EndToEndTest, ALocalServerKilledAtEachPointOfAnImport) {
  const auto original = Snapshot(install_);
  const std::string originalBranches = Branches();
  const fs::path archive = dir_.path() / "Site1.zip";
  ASSERT_EQ(Ctl("export", archive), 0) << err_;
  struct Case {
    const char* point;
    // The line after which the output is held: the server is killed at
    // the next report. None: killed while the service stops, slowly.
    const char* heldAfter;
    ServerMode mode;
    const char* left;  // what the client says the import left
    bool imported;     // the next client finds the installation as imported
  };
  for (const Case& c : {
           Case{"unpacking", "unpacking the archive", ServerMode::kService,
                "an import that had changed nothing yet", false},
           Case{"the service stopping", nullptr, ServerMode::kService,
                "an import that had changed nothing yet", false},
           Case{"the server stopped, nothing moved yet", "stopping the server",
                ServerMode::kProcess, "an import that was being applied with the server stopped",
                false},
           Case{"the files moved in, the registry not loaded", "applying the configuration",
                ServerMode::kService, "an import that was being applied with the server stopped",
                false},
           Case{"the files moved in, the registry not loaded", "applying the configuration",
                ServerMode::kProcess, "an import that was being applied with the server stopped",
                false},
           Case{"applied, the server not started again", "loading the registry branches",
                ServerMode::kService, "an import that had been applied completely", true},
       }) {
    SCOPED_TRACE(std::string(c.point) +
                 (c.mode == ServerMode::kService ? ", service" : ", process"));
    ChangeInstallation();
    ASSERT_NO_FATAL_FAILURE(StartServer(
        c.mode, c.heldAfter ? std::vector<std::string>{}
                            : std::vector<std::string>{"VELASERVER_STOP_DELAY_MS=1500"}));
    const auto changed = Snapshot(install_);
    const std::string changedBranches = Branches();
    const std::vector<int> server = ServerPids();

    testing::PseudoTerminalRun ctl;
    ASSERT_TRUE(ctl.Start(
        {PORTAVOCTL_PROGRAM, "import", archive.string(), "--install-dir", install_.string()}));
    if (c.heldAfter != nullptr) {
      ASSERT_NE(ctl.ReadUntil(std::string("import: ") + c.heldAfter), std::string::npos)
          << ctl.output();
      ASSERT_TRUE(ctl.HoldOutput());
      ASSERT_TRUE(testing::WaitUntil([&] { return ctl.BlockedWritingToTerminal(); }));
    } else {
      ASSERT_TRUE(testing::WaitUntil([this] { return ServiceState() == kServiceStopPending; }));
    }
    const std::vector<int> killed = PortavoPids();
    ASSERT_FALSE(killed.empty());
    for (int pid : killed) {
      ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(testing::WaitUntil([] { return PortavoPids().empty(); }));
    ASSERT_TRUE(ctl.ReleaseOutput());
    EXPECT_EQ(ctl.Wait(), 1) << ctl.output();
    EXPECT_NE(ctl.output().find("portavoctl: the server ended in the middle of the import"),
              std::string::npos)
        << ctl.output();
    EXPECT_NE(ctl.output().find(c.left), std::string::npos) << ctl.output();
    EXPECT_NE(ctl.output().find("the next export, import or restore there finishes it first"),
              std::string::npos)
        << ctl.output();

    // The next client's Init finishes what the killed server left (also a
    // stop it asked for that is still under way).
    ASSERT_EQ(Ctl("export", dir_.path() / "After.zip"), 0) << err_;
    EXPECT_TRUE(Snapshot(install_) == (c.imported ? original : changed));
    EXPECT_EQ(Branches(), c.imported ? originalBranches : changedBranches);
    EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
    EXPECT_TRUE(RunsAs(c.mode));
    if (c.heldAfter != nullptr && std::string_view(c.point) == "unpacking") {
      EXPECT_EQ(ServerPids(), server) << "never stopped";
    }
    ASSERT_EQ(Ctl("import", archive), 0) << err_;
    EXPECT_TRUE(Snapshot(install_) == original);
    EXPECT_EQ(Branches(), originalBranches);
    EXPECT_TRUE(RunsAs(c.mode));
    ASSERT_NO_FATAL_FAILURE(ForgetServer());
  }
}

}  // namespace
}  // namespace portavo
