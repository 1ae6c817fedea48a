// The product as a user meets it: portavoctl, the local server portavo it
// starts, the registry tool, and the substitute server VelaServer.exe
// running as a service, as a plain process, or not at all, all in a
// temporary system root. Hostile archives and faults must leave the
// installation as it was and the server as it ran.
#include <fcntl.h>
#include <pty.h>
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/processes/child_process.h"
#include "platform/processes/named_mutex.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "platform/services/service_manager.h"
#include "testing/small_installation.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::ReadArchiveEntry;
using testing::ReadFile;
using testing::WriteFile;

using testing::kServerBranch;
constexpr char kRunMutex[] = "Global\\KVelastore2RunMutex";

// Every file below `folder` with its content, logs and backups left out (an
// import writes those whatever happens).
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = fs::relative(it->path(), folder).string();
    if (name == "logs" || name == "backup") {
      it.disable_recursion_pending();
      continue;
    }
    files[name] = it->is_regular_file() ? ReadFile(it->path()) : std::string("<folder>");
  }
  return files;
}

// The files in `folder` named like backups, by name (the record of backups
// left out).
std::vector<fs::path> BackupsIn(const fs::path& folder) {
  std::vector<fs::path> backups;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("VelastoreBackup_")) {
      backups.push_back(entry.path());
    }
  }
  std::sort(backups.begin(), backups.end());
  return backups;
}

enum class ServerMode { kService, kProcess, kNone };

// A database that does not compress, large enough for several progress
// reports.
std::string Incompressible(std::size_t size) {
  std::mt19937 generator(11);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(generator() & 0xFF);
  }
  return bytes;
}

// Runs `argv` with its standard output and error going to one pipe, a pty
// when `terminal`. Each piece of output goes to `onOutput`, which may send
// the program a signal. The exit code (128 + N for a signal), and all of
// the output in `output`.
int RunWatched(const std::vector<std::string>& argv, bool terminal, std::string& output,
               const std::function<void(int pid, const std::string& soFar)>& onOutput) {
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  int fd = -1;
  pid_t pid = -1;
  if (terminal) {
    pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
  } else {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      return -1;
    }
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipeFds[1], 1);
      ::dup2(pipeFds[1], 2);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    } else {
      ::close(pipeFds[1]);
      fd = pipeFds[0];
    }
  }
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid < 0) {
    return -1;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      break;  // the end, or EIO once the program has closed the pty
    }
    output.append(buffer, static_cast<std::size_t>(got));
    onOutput(pid, output);
  }
  ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testing::MakeSmallInstallation(install_, PORTAVO_VELASERVER_PROGRAM));
    ASSERT_EQ(Run(std::string(PORTAVO_PROGRAM) + " -RegServerPerUser"), 0) << err_;
  }

  void TearDown() override {
    if (service_) {
      ServiceStatus status;
      service_->SendStop(status);
    }
    // Whatever still runs from this installation goes.
    for (int pid : ServerPids()) {
      ::kill(pid, SIGKILL);
    }
  }

  // Runs `command` through the shell; its exit code, with standard output
  // and standard error kept.
  int Run(const std::string& command) {
    const std::string full = command + " >'" + (dir_.path() / "out").string() + "' 2>'" +
                             (dir_.path() / "err").string() + "'";
    const int status = std::system(full.c_str());
    out_ = ReadFile(dir_.path() / "out");
    err_ = ReadFile(dir_.path() / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int Ctl(const std::string& verb, const fs::path& archive, const std::string& environment = "") {
    return Run(environment + " '" + std::string(PORTAVOCTL_PROGRAM) + "' " + verb + " '" +
               archive.string() + "' --install-dir '" + install_.string() + "' --log-level 4");
  }

  // The processes of this installation's server executable.
  std::vector<int> ServerPids() const {
    const ProcessTable& table = SystemProcessTable();
    std::vector<int> ids;
    std::vector<int> found;
    table.ListProcessIds(ids);
    const std::string image = (install_ / "VelaServer.exe").string();
    for (int pid : ids) {
      std::string path;
      if (table.ReadExecutablePath(pid, path) && path == image) {
        found.push_back(pid);
      }
    }
    return found;
  }

  // Starts the server the way `mode` says and waits until it runs.
  void StartServer(ServerMode mode, const std::vector<std::string>& environment = {},
                   const std::wstring& serviceName = L"kvela3") {
    if (mode == ServerMode::kService) {
      int error = 0;
      auto manager = OpenSystemServiceManager(error);
      ASSERT_TRUE(manager) << error;
      ServiceConfig config;
      config.imagePath = L"\"" + (install_ / "VelaServer.exe").wstring() + L"\" -start -h";
      ASSERT_EQ(manager->CreateService(serviceName, config), 0);
      service_ = manager->OpenService(serviceName, error);
      ASSERT_TRUE(service_) << error;
      // The service manager starts the service with our environment; so
      // does the local server when it starts the service again.
      for (const std::string& variable : environment) {
        serviceEnvironment_.push_back(std::make_unique<testing::ScopedEnv>(
            variable.substr(0, variable.find('=')), variable.substr(variable.find('=') + 1)));
      }
      ASSERT_EQ(service_->Start(), 0);
      ASSERT_TRUE(testing::WaitUntil([this] { return ServiceState() == kServiceRunning; }));
    } else if (mode == ServerMode::kProcess) {
      ChildProcess server;
      const std::string program = (install_ / "VelaServer.exe").string();
      ASSERT_TRUE(server.Start(
          program, {program, "-start", "-h"},
          {.newSession = true, .nullStandardStreams = true, .environment = environment}));
      server.Release();
      ASSERT_TRUE(testing::WaitUntil([] { return NamedMutexExists(kRunMutex); }));
    }
  }
  std::uint32_t ServiceState() {
    ServiceStatus status;
    return service_ && service_->QueryStatus(status) == 0 ? status.currentState : 0;
  }

  // Changes a file and the registry, exports the installation as it was
  // before into `archive` first.
  void ExportThenChange(const fs::path& archive) {
    ASSERT_EQ(Ctl("export", archive), 0) << err_;
    WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"636\"/>");
    auto registry = OpenSystemRegistry();
    ASSERT_EQ(
        WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Port", L"636"),
        kRegOk);
  }
  testing::TempDir dir_;
  testing::ScopedEnv sysroot_{"PORTAVO_SYSROOT", (dir_.path() / "sysroot").string()};
  testing::ScopedEnv tool_{"PORTAVO_REG_TOOL", PORTAVO_REG_PROGRAM};
  fs::path install_ = dir_.path() / "vela srv";
  std::unique_ptr<Service> service_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> serviceEnvironment_;
  std::string out_;
  std::string err_;
};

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
    TearDown();
    service_.reset();
    int error = 0;
    if (auto manager = OpenSystemServiceManager(error)) {
      if (auto service = manager->OpenService(L"kvela3", error)) {
        service->Delete();
      }
    }
    ASSERT_TRUE(testing::WaitUntil([this] { return ServerPids().empty(); }));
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
  const auto branches = [] {
    auto registry = OpenSystemRegistry();
    std::string text;
    for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
      std::ostringstream out;
      const RegistryFileResult result = WriteRegistryFile(*registry, root, kServerBranch, out);
      text += result.status == kRegNotFound ? "<absent>\n" : out.str();
    }
    return text;
  };
  const auto filesBefore = Snapshot(install_);
  const std::string branchesBefore = branches();
  // A file of the user's whose name sorts after every backup's is neither
  // reported nor restored.
  const fs::path lookAlike = install_ / "backup/VelastoreBackup_99991231235959.zip";
  WriteFile(lookAlike, "7 bytes");

  ASSERT_EQ(Ctl("import", archive), 0) << err_;
  ASSERT_TRUE(fs::exists(install_ / "config/Replicators.xml"));
  ASSERT_NE(branches(), branchesBefore);
  ASSERT_EQ(BackupsIn(install_ / "backup").size(), 2u);
  const fs::path backup = BackupsIn(install_ / "backup").front();
  EXPECT_EQ(out_, "imported " + archive.string() + "\nbackup " + backup.string() + "\n");

  ASSERT_EQ(Run("'" + std::string(PORTAVOCTL_PROGRAM) + "' restore --install-dir '" +
                install_.string() + "'"),
            0)
      << err_;
  EXPECT_EQ(Snapshot(install_), filesBefore);
  EXPECT_EQ(branches(), branchesBefore);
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

  ASSERT_EQ(Run(ctl + "import '" + archive.string() + "' -q" + folder), 0) << err_;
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

// On a terminal the progress line advances; Ctrl-C at any point of an
// import leaves the installation either as it was or as the archive, never
// between, the server running, nothing left behind, and says which.
TEST_F(EndToEndTest, ProgressOnATerminalAndCtrlCAtEveryStep) {
  WriteFile(install_ / "databases/veladatabase.db", Incompressible(48 << 20));
  StartServer(ServerMode::kProcess);
  const fs::path archive = dir_.path() / "Site1.zip";
  const std::vector<std::string> exportCommand = {PORTAVOCTL_PROGRAM, "export", archive.string(),
                                                  "--install-dir", install_.string()};
  std::string output;
  ASSERT_EQ(RunWatched(exportCommand, true, output, [](int, const std::string&) {}), 0) << output;
  std::set<std::string> percents;
  for (std::size_t at = output.find('%'); at != std::string::npos; at = output.find('%', at + 1)) {
    percents.insert(output.substr(at < 3 ? 0 : at - 3, 4));
  }
  EXPECT_NE(output.find('\r'), std::string::npos) << output;
  EXPECT_GE(percents.size(), 2u) << "the line advances: " << output;
  EXPECT_NE(output.find("exported " + archive.string()), std::string::npos) << output;

  WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"636\"/>");
  for (const char* step : {"unpacking the archive", "checking the archive", "stopping the server",
                           "applying the configuration"}) {
    SCOPED_TRACE(step);
    const std::string before = ReadFile(install_ / "config/VelastoreServer.xml");
    const auto countBackups = [this] {
      return fs::exists(install_ / "backup") ? BackupsIn(install_ / "backup").size()
                                             : std::size_t{0};
    };
    const std::size_t backups = countBackups();
    output.clear();
    bool sent = false;
    const int code = RunWatched(
        {PORTAVOCTL_PROGRAM, "import", archive.string(), "--install-dir", install_.string()}, false,
        output, [&](int pid, const std::string& soFar) {
          if (!sent && soFar.find(step) != std::string::npos) {
            sent = true;
            ::kill(pid, SIGINT);
          }
        });
    ASSERT_TRUE(sent) << output;
    EXPECT_EQ(code, 130) << output;
    const std::string now = ReadFile(install_ / "config/VelastoreServer.xml");
    const std::size_t backupsNow = countBackups();
    if (output.find("nothing was changed") != std::string::npos) {
      EXPECT_EQ(now, before) << output;
      EXPECT_EQ(backupsNow, backups) << "no backup of a cancelled import";
    } else {
      EXPECT_NE(output.find("already been applied"), std::string::npos) << output;
      EXPECT_EQ(now, "<Server port=\"389\"/>") << output;
      EXPECT_EQ(backupsNow, backups + 1);
    }
    EXPECT_EQ(ServerPids().size(), 1u) << "the server runs";
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.rfind("~mc", 0) == 0 || name.rfind(".~p", 0) == 0) << name;
    }
    // Back to the changed state for the next round.
    WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"636\"/>");
  }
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

// Two clients at the same time are served one after the other, and both
// transfers are whole.
TEST_F(EndToEndTest, TwoClientsAtOnceAreServedInTurn) {
  StartServer(ServerMode::kProcess);
  const fs::path archive = dir_.path() / "Site1.zip";
  ExportThenChange(archive);
  const auto line = [&](const char* verb, const fs::path& path) {
    return "'" + std::string(PORTAVOCTL_PROGRAM) + "' " + verb + " '" + path.string() +
           "' --install-dir '" + install_.string() + "'";
  };
  const fs::path second = dir_.path() / "second.zip";
  ASSERT_EQ(Run(line("import", archive) + " & first=$!; " + line("export", second) +
                " & second=$!; wait $first && wait $second"),
            0)
      << err_;
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
  EXPECT_TRUE(fs::is_regular_file(second));
  EXPECT_EQ(ServerPids().size(), 1u);
  EXPECT_TRUE(NamedMutexExists(kRunMutex));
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

// The local server killed in the middle of an import (while the service
// stops): the client says so, and the next client on the installation
// finds the installation as it was, the service running again the way it
// ran, and no leftovers; its import then goes through.
TEST_F(EndToEndTest, ALocalServerKilledDuringAnImport) {
  StartServer(ServerMode::kService, {"VELASERVER_STOP_DELAY_MS=1500"});
  const fs::path archive = dir_.path() / "Site1.zip";
  ExportThenChange(archive);
  const auto changed = Snapshot(install_);

  ChildProcess client;
  const std::string ctl = PORTAVOCTL_PROGRAM;
  ASSERT_TRUE(client.Start(ctl,
                           {ctl, "import", archive.string(), "--install-dir", install_.string()},
                           {.captureOutput = true}));
  ASSERT_TRUE(testing::WaitUntil([this] { return ServiceState() == kServiceStopPending; }));
  const ProcessTable& table = SystemProcessTable();
  std::vector<int> ids;
  table.ListProcessIds(ids);
  int killed = 0;
  for (int pid : ids) {
    std::string path;
    if (table.ReadExecutablePath(pid, path) && path == PORTAVO_PROGRAM) {
      ::kill(pid, SIGKILL);
      ++killed;
    }
  }
  EXPECT_GE(killed, 1);  // the export's server may still be in its last second
  std::string output;
  client.ReadOutput(output);
  EXPECT_NE(client.Wait(), 0);
  // The client says what happened and in what state the installation is.
  EXPECT_NE(output.find("the server ended in the middle of the import"), std::string::npos)
      << output;
  EXPECT_NE(output.find("an import that had changed nothing yet"), std::string::npos) << output;
  ASSERT_TRUE(testing::WaitUntil([this] { return ServiceState() == kServiceStopped; }));

  // The next client's Init finishes what the killed server left.
  ASSERT_EQ(Ctl("export", dir_.path() / "After.zip"), 0) << err_;
  EXPECT_EQ(ServiceState(), kServiceRunning);
  EXPECT_TRUE(Snapshot(install_) == changed);  // no scratch folder, nothing staged

  ASSERT_EQ(Ctl("import", archive), 0) << err_;
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
  EXPECT_EQ(testing::ServerPort(), L"389");
  EXPECT_EQ(ServiceState(), kServiceRunning);
}

}  // namespace
}  // namespace portavo
