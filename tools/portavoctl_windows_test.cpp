// portavoctl.exe as a user on Windows meets it: the local server portavo.exe
// registered for the machine, an installation in a temporary folder whose
// directory server VelaServer.exe runs as the service kvela3 of the system's
// service control manager, the server's branches in the machine's registry.
// Export, change, import: the archive, the output, the log and the service
// running again; and the failure of an archive that is not there. The
// registry, the services and the COM registration are the machine's (the
// Wine prefix's): the fixture removes what it made. Then the way back (a
// restore), an encrypted archive and its passphrase, Ctrl-C during an
// import, and an import that does not fit on the installation's disk.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/processes/child_process.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "platform/services/service_manager.h"
#include "testing/kill_process.h"
#include "testing/server_service.h"
#include "testing/small_installation.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "tools/portavoctl_console_run_win32.h"
#include "tools/portavoctl_test_run.h"
#include "util/text.h"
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

// The ids of the running processes of the program `name` (lower case).
std::vector<int> ProcessesNamed(const std::string& name) {
  std::vector<int> ids;
  std::vector<int> named;
  SystemProcessTable().ListProcessIds(ids);
  for (const int pid : ids) {
    std::string module;
    if (SystemProcessTable().ReadModuleName(pid, module)) {
      std::transform(module.begin(), module.end(), module.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (module == name) {
        named.push_back(pid);
      }
    }
  }
  return named;
}

// Whether the manifest text lists an element `element` whose text starts
// with `name`, with the SHA-256 of its entry: <element sha256="64 hex">name...
bool ListsWithDigest(const std::string& manifest, std::string_view element, std::string_view name) {
  const std::string start = "<" + std::string(element) + " sha256=\"";
  for (std::size_t at = manifest.find(start); at != std::string::npos;
       at = manifest.find(start, at + 1)) {
    const std::size_t digest = at + start.size();
    const std::string_view rest = std::string_view(manifest).substr(digest);
    if (rest.size() > 66 &&
        std::all_of(rest.begin(), rest.begin() + 64,
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
        rest.substr(64, 2 + name.size()) == "\">" + std::string(name)) {
      return true;
    }
  }
  return false;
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
  for (const auto& [element, name] :
       {std::pair{"file", "config\\VelastoreServer.xml"},
        std::pair{"file", "config\\Replicators.xml"},
        std::pair{"database", "databases\\veladatabase.db"}, std::pair{"hive", "~mr"}}) {
    EXPECT_TRUE(ListsWithDigest(manifest, element, name)) << element << " " << name << "\n"
                                                          << manifest;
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

// The dry run and --only as on Linux: the plan names the changes and
// changes nothing (exit 2), an import of the registry alone changes only
// the registry, and the same import again changes nothing and leaves the
// service's process alone.
TEST_F(PortavoctlWindowsTest, ADryRunThenOnlyTheRegistryThenNothingToChange) {
  const fs::path archive = archives_ / "Site1.zip";
  ASSERT_EQ(Ctl("export", archive).exitCode, 0);
  WriteFile(install_ / "config" / "VelastoreServer.xml", "<Server port=\"636\"/>");
  {
    auto registry = OpenSystemRegistry();
    ASSERT_EQ(
        WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Port", L"636"),
        kRegOk);
  }
  const auto run = [this, &archive](std::vector<std::string> options) {
    std::vector<std::string> arguments = {"import", archive.string(), "--install-dir",
                                          install_.string()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return RunProgram(PORTAVOCTL_PROGRAM, arguments, dir_.path());
  };
  const int servicePid = ServerServiceState().processId;

  const testing::ProgramRun plan = run({"--dry-run", "--diff"});
  EXPECT_EQ(plan.exitCode, 2) << plan.err;
  for (const std::string& line : {
           std::string("  changed   config\\VelastoreServer.xml  (20 B -> 20 B)\r\n"),
           std::string("Port: REG_SZ \"636\" -> REG_SZ \"389\"\r\n"),
           std::string("+<Server port=\"389\"/>\r\n"),
           std::string("The server runs as a service; it would be stopped and started again the "
                       "same way.\r\n1 file and 1 registry value would change.\r\n"),
       }) {
    EXPECT_NE(plan.out.find(line), std::string::npos) << line << "\n" << plan.out;
  }
  EXPECT_EQ(ServerServiceState().processId, servicePid);
  EXPECT_EQ(testing::ServerPort(), L"636");

  const testing::ProgramRun registryOnly = run({"--only", "registry"});
  ASSERT_EQ(registryOnly.exitCode, 0) << registryOnly.err;
  EXPECT_EQ(testing::ServerPort(), L"389");
  EXPECT_EQ(ReadFile(install_ / "config" / "VelastoreServer.xml"), "<Server port=\"636\"/>");
  ASSERT_TRUE(WaitUntil([] { return ServerServiceState().currentState == kServiceRunning; }));
  const int restartedPid = ServerServiceState().processId;
  EXPECT_NE(restartedPid, servicePid);

  const testing::ProgramRun again = run({"--only", "registry"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "Nothing to change; the server was not stopped.\r\n");
  EXPECT_EQ(ServerServiceState().currentState, kServiceRunning);
  EXPECT_EQ(ServerServiceState().processId, restartedPid);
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

// The files of an installation by their path below it, each with its bytes
// (its backups and logs left out).
std::map<std::string, std::string> Files(const fs::path& install) {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(install);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), install).string();
    if (name == "logs" || name == "backup") {
      it.disable_recursion_pending();
      continue;
    }
    files[name] = it->is_regular_file() ? ReadFile(it->path()) : std::string("<folder>");
  }
  return files;
}

std::string Branches() { return testing::ServerBranchesText(); }

// The backups in `folder`, oldest first.
std::vector<fs::path> Backups(const fs::path& folder) {
  std::vector<fs::path> backups;
  if (fs::is_directory(folder)) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with("VelastoreBackup_")) {
        backups.push_back(entry.path());
      }
    }
  }
  std::sort(backups.begin(), backups.end());
  return backups;
}

// The way back after an import: the backup it wrote, restored, gives back
// every file and every value as they were before the import, also those
// the import added; the restore writes a backup of its own, and the service
// runs again.
TEST_F(PortavoctlWindowsTest, RestoreBringsBackTheStateBeforeTheImport) {
  const fs::path archive = archives_ / "Site1.zip";
  ASSERT_EQ(Ctl("export", archive).exitCode, 0);
  {
    auto registry = OpenSystemRegistry();
    ASSERT_EQ(WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Extra",
                                  L"added"),
              kRegOk);
    ASSERT_EQ(WriteRegistryDword(*registry, RegistryRoot::kLocalMachine,
                                 kServerBranch + L"\\Replication", L"Enabled", 1),
              kRegOk);
    ASSERT_EQ(registry->DeleteValue(RegistryRoot::kCurrentUser, kServerBranch, L"Layout"), kRegOk);
  }
  fs::remove(install_ / "config" / "Replicators.xml");
  WriteFile(install_ / "config" / "VelastoreServer.xml", "<Server port=\"636\"/>");
  WriteFile(install_ / "databases" / "userdatabase.db", "the user's");
  const std::map<std::string, std::string> filesBefore = Files(install_);
  const std::string branchesBefore = Branches();

  const testing::ProgramRun imported = Ctl("import", archive);
  ASSERT_EQ(imported.exitCode, 0) << imported.err;
  ASSERT_NE(Files(install_), filesBefore);
  ASSERT_NE(Branches(), branchesBefore);
  ASSERT_EQ(Backups(install_ / "backup").size(), 1u);
  const fs::path backup = Backups(install_ / "backup").front();

  const testing::ProgramRun restored =
      RunProgram(PORTAVOCTL_PROGRAM, {"restore", "--install-dir", install_.string()}, dir_.path());
  ASSERT_EQ(restored.exitCode, 0) << restored.err;
  const std::map<std::string, std::string> filesAfter = Files(install_);
  EXPECT_EQ(filesAfter.size(), filesBefore.size());
  for (const auto& [name, bytes] : filesBefore) {
    EXPECT_EQ(filesAfter.contains(name) ? filesAfter.at(name) : "<missing>", bytes) << name;
  }
  EXPECT_EQ(filesAfter, filesBefore);
  EXPECT_EQ(Branches(), branchesBefore);
  const std::vector<fs::path> backups = Backups(install_ / "backup");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(backups.front(), backup);
  EXPECT_EQ(restored.out,
            "restored " + backup.string() + "\r\nbackup " + backups.back().string() + "\r\n");
  EXPECT_TRUE(WaitUntil([] { return ServerServiceState().currentState == kServiceRunning; }));

  // A backup that is not there is named, and nothing runs.
  const int servicePid = ServerServiceState().processId;
  const testing::ProgramRun missing = RunProgram(
      PORTAVOCTL_PROGRAM, {"restore", "gone.zip", "--install-dir", install_.string()}, dir_.path());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("no backup 'gone.zip'"), std::string::npos) << missing.err;
  EXPECT_EQ(ServerServiceState().processId, servicePid);
}

// The passphrase of the encrypted cases, not ASCII and with a character past
// the first plane (a surrogate pair in UTF-16), as its UTF-8 and as UTF-16.
constexpr std::string_view kPassphraseUtf8 = "Z\xC3\xBCrich \xE2\x98\xBA \xF0\x9F\x94\x91 vela";
constexpr std::wstring_view kPassphraseWide = L"Z\u00FCrich \u263A \U0001F511 vela";
constexpr const wchar_t* kPassphraseVariable = L"PORTAVO_PASSPHRASE";

// PORTAVO_PASSPHRASE in this process's environment, which the programs it
// starts inherit, while it lives. Set as UTF-16, as a user's shell sets it
// (the C runtime's narrow form would pass through the ANSI code page).
class PassphraseVariable {
 public:
  explicit PassphraseVariable(std::wstring_view value) {
    ::_wputenv_s(kPassphraseVariable, std::wstring(value).c_str());
  }
  // An empty value removes the variable.
  ~PassphraseVariable() { ::_wputenv_s(kPassphraseVariable, L""); }
  PassphraseVariable(const PassphraseVariable&) = delete;
  PassphraseVariable& operator=(const PassphraseVariable&) = delete;
};

// Whether every entry of `archive` is encrypted and `passphrase` (UTF-8)
// opens each.
::testing::AssertionResult EncryptedUnder(const fs::path& archive, std::string_view passphrase) {
  CUnzipper unzipper(archive.wstring());
  if (!unzipper.IsOpen() || !unzipper.CheckEntries()) {
    return ::testing::AssertionFailure() << archive.string() << " is not a sound archive";
  }
  unzipper.SetPassphrase(passphrase);
  for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
    ZipEntryInfo info;
    if (!unzipper.GetEntryInfo(info) || !info.encrypted() || !unzipper.CheckPassphrase()) {
      return ::testing::AssertionFailure()
             << "the entry " << WideToUtf8Lenient(info.name) << " is not encrypted under it";
    }
  }
  return ::testing::AssertionSuccess();
}

// A value of PORTAVO_PASSPHRASE in the environment of a process: "<unset>"
// when it has none, "<unreadable>" when the environment cannot be read.
std::string PassphraseIn(int pid) {
  std::vector<std::optional<std::string>> values;
  if (!ReadProcessEnvironment(pid, {"PORTAVO_PASSPHRASE"}, values)) {
    return "<unreadable>";
  }
  return values[0] ? *values[0] : "<unset>";
}

// Export --encrypt with the passphrase in a file (UTF-8, the line ended as
// Notepad ends it), import with it in PORTAVO_PASSPHRASE (UTF-16, as the
// system hands the environment): one passphrase either way. Without it, or
// with a wrong one, the import is refused before anything changes; with it
// the archive is applied and the backup is encrypted under it. The
// variable reaches neither the local server portavoctl starts nor what
// portavoctl's own environment shows meanwhile.
TEST_F(PortavoctlWindowsTest, AnEncryptedArchiveIsImportedOnlyWithItsPassphrase) {
  const fs::path archive = archives_ / "Sealed.zip";
  const fs::path passphraseFile = archives_ / "passphrase.txt";
  WriteFile(passphraseFile, std::string(kPassphraseUtf8) + "\r\n");

  // No file, no variable, no console: refused before any work.
  const testing::ProgramRun unasked = RunProgram(
      PORTAVOCTL_PROGRAM,
      {"export", archive.string(), "--install-dir", install_.string(), "--encrypt"}, dir_.path());
  EXPECT_EQ(unasked.exitCode, 1);
  EXPECT_NE(unasked.err.find("--encrypt needs a passphrase: give it with --passphrase-file, "
                             "PORTAVO_PASSPHRASE or at the prompt."),
            std::string::npos)
      << unasked.err;
  EXPECT_FALSE(fs::exists(archive));

  const testing::ProgramRun exported =
      RunProgram(PORTAVOCTL_PROGRAM,
                 {"export", archive.string(), "--install-dir", install_.string(), "--encrypt",
                  "--passphrase-file", passphraseFile.string()},
                 dir_.path());
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(exported.out, "exported " + archive.string() + "\r\n");
  EXPECT_TRUE(EncryptedUnder(archive, kPassphraseUtf8));

  WriteFile(install_ / "config" / "VelastoreServer.xml", "<Server port=\"636\"/>");
  {
    auto registry = OpenSystemRegistry();
    ASSERT_EQ(
        WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Port", L"636"),
        kRegOk);
  }
  const std::map<std::string, std::string> filesBefore = Files(install_);
  const std::string branchesBefore = Branches();
  const int servicePid = ServerServiceState().processId;

  struct Refusal {
    const char* name;
    std::optional<std::wstring> variable;
    const char* reason;
  };
  for (const Refusal& refusal :
       {Refusal{"no passphrase", std::nullopt,
                "The archive is encrypted: give its passphrase with --passphrase-file, "
                "PORTAVO_PASSPHRASE or at the prompt."},
        Refusal{"a wrong passphrase", L"Z\u00FCrich \u263A \U0001F511 Vela",
                "The passphrase does not open this archive."}}) {
    SCOPED_TRACE(refusal.name);
    std::optional<PassphraseVariable> variable;
    if (refusal.variable) {
      variable.emplace(*refusal.variable);
    }
    const testing::ProgramRun refused = Ctl("import", archive);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(refusal.reason), std::string::npos) << refused.err;
    EXPECT_EQ(Files(install_), filesBefore);
    EXPECT_EQ(Branches(), branchesBefore);
    EXPECT_TRUE(Backups(install_ / "backup").empty());
    EXPECT_EQ(ServerServiceState().processId, servicePid);
  }

  // The right one, watched while the import runs: the server that
  // portavoctl starts is the one to look at.
  ASSERT_TRUE(WaitUntil([] { return ProcessesNamed("portavo.exe").empty(); }));
  // (Its output is not captured: the server it starts would hold the pipe.)
  const PassphraseVariable variable(kPassphraseWide);
  ChildProcess importing;
  ChildStartOptions options;
  options.nullStandardStreams = true;
  ASSERT_TRUE(importing.Start(
      PORTAVOCTL_PROGRAM,
      {PORTAVOCTL_PROGRAM, "import", archive.string(), "--install-dir", install_.string()},
      options));
  std::string inServer = "<no server seen>";
  EXPECT_TRUE(WaitUntil([&] {
    for (const int pid : ProcessesNamed("portavo.exe")) {
      inServer = PassphraseIn(pid);
    }
    return inServer != "<no server seen>" && inServer != "<unreadable>";
  }));
  EXPECT_EQ(inServer, "<unset>");
  EXPECT_EQ(PassphraseIn(importing.pid()), "<unset>");
  ASSERT_EQ(importing.Wait(), 0) << ReadFile(Newest(install_ / "logs", ".log"));

  EXPECT_EQ(ReadFile(install_ / "config" / "VelastoreServer.xml"), "<Server port=\"389\"/>");
  EXPECT_EQ(testing::ServerPort(), L"389");
  const std::vector<fs::path> backups = Backups(install_ / "backup");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(EncryptedUnder(backups[0], kPassphraseUtf8));
  const testing::ProgramRun listed =
      RunProgram(PORTAVOCTL_PROGRAM, {"backups", "--install-dir", install_.string()}, dir_.path());
  EXPECT_NE(listed.out.find(backups[0].filename().string() + "  (encrypted)"), std::string::npos)
      << listed.out;
  EXPECT_TRUE(WaitUntil([] { return ServerServiceState().currentState == kServiceRunning; }));
}

// Bytes that no compression makes smaller.
std::string Incompressible(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

// The installation on a small file system of its own, which the harness
// provides (Windows has no limit of a file's size to fill a disk with):
// PORTAVO_TEST_SMALL_VOLUME names a folder on it. A POSIX path is read
// through Wine's drive Z:, the root of the host's file system.
fs::path SmallVolume() {
  const char* named = std::getenv("PORTAVO_TEST_SMALL_VOLUME");
  if (named == nullptr || *named == '\0') {
    return {};
  }
  const std::string folder = named;
  return (folder.front() == '/' ? fs::path("Z:" + folder) : fs::path(folder)).make_preferred();
}

class PortavoctlSmallVolumeTest : public PortavoctlWindowsTest {
 protected:
  void SetUp() override {
    if (volume_.empty()) {
      GTEST_SKIP() << "no small file system: PORTAVO_TEST_SMALL_VOLUME is not set "
                      "(scripts/test mounts one when it runs as root)";
    }
    fs::remove_all(volume_ / "vela srv");
    install_ = volume_ / "vela srv";
    PortavoctlWindowsTest::SetUp();
  }
  void TearDown() override {
    PortavoctlWindowsTest::TearDown();
    if (!volume_.empty()) {
      std::error_code ignored;
      fs::remove_all(volume_ / "vela srv", ignored);
    }
  }

  fs::path volume_ = SmallVolume();
};

// An archive that does not fit beside the installation is refused before
// anything changes: the room is checked first, against what the system
// says is free there.
TEST_F(PortavoctlSmallVolumeTest, AnImportThatDoesNotFitIsRefusedBeforeAnythingChanges) {
  const int servicePid = ServerServiceState().processId;
  ASSERT_GT(servicePid, 0);
  // The same installation on the big disk, with a database larger than the
  // room that is left on the small one.
  const fs::path big = dir_.path() / "big";
  ASSERT_NO_FATAL_FAILURE(testing::MakeSmallInstallation(big, PORTAVO_VELA_SERVER));
  // With the separator at its end: without it, mingw-w64's space() answers
  // for the folder above (here the big disk).
  const std::uintmax_t free = fs::space(volume_.wstring() + L"\\").available;
  ASSERT_LT(free, 1u << 30) << "no small file system at " << volume_.string();
  WriteFile(big / "databases" / "veladatabase.db", Incompressible(free + (1 << 20)));
  const fs::path archive = archives_ / "Big.zip";
  const testing::ProgramRun exported = RunProgram(
      PORTAVOCTL_PROGRAM, {"export", archive.string(), "--install-dir", big.string()}, dir_.path());
  ASSERT_EQ(exported.exitCode, 0) << exported.err;

  const std::map<std::string, std::string> filesBefore = Files(install_);
  const std::string branchesBefore = Branches();
  const testing::ProgramRun imported = Ctl("import", archive);
  EXPECT_EQ(imported.exitCode, 1);
  EXPECT_EQ(imported.out, "");
  EXPECT_NE(imported.err.find("Not enough space on the device of '" + install_.string() + "\\'"),
            std::string::npos)
      << imported.err;
  EXPECT_EQ(Files(install_), filesBefore);
  EXPECT_EQ(Branches(), branchesBefore);
  EXPECT_TRUE(Backups(install_ / "backup").empty());
  for (const auto& entry : fs::recursive_directory_iterator(install_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("~mc") || name.starts_with(".~p")) << name;
  }
  EXPECT_EQ(ServerServiceState().currentState, kServiceRunning);
  EXPECT_EQ(ServerServiceState().processId, servicePid);
}

// Ctrl-C at a console during an import: before the server is stopped it
// changes nothing (no backup, the same service process); after, portavoctl
// waits for the import, which goes through, and says so. Either way the
// service runs and no scratch file is left.
TEST_F(PortavoctlWindowsTest, CtrlCBeforeTheStopChangesNothingAndAfterItTheImportGoesThrough) {
  // Large enough that the unpacking takes many progress reports.
  WriteFile(install_ / "databases" / "veladatabase.db", Incompressible(24 << 20));
  const fs::path archive = archives_ / "Site1.zip";
  ASSERT_EQ(Ctl("export", archive).exitCode, 0);
  const fs::path changedFile = install_ / "config" / "VelastoreServer.xml";
  WriteFile(changedFile, "<Server port=\"636\"/>");

  // Where the cancel lands in the middle is the message's to say; at the
  // ends it is known.
  enum class Outcome { kNothingChanged, kApplied, kAsTheMessageSays };
  struct Case {
    const char* step;  // as portavoctl shows it
    Outcome outcome;
  };
  for (const Case c : {Case{"unpacking the archive", Outcome::kNothingChanged},
                       Case{"checking the archive", Outcome::kAsTheMessageSays},
                       Case{"applying the configuration", Outcome::kApplied}}) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(WaitUntil([] { return ServerServiceState().currentState == kServiceRunning; }));
    const int servicePid = ServerServiceState().processId;
    const std::size_t backups = Backups(install_ / "backup").size();
    const testing::CancelledRun cancelled = testing::RunAndPressCtrlC(
        PORTAVOCTL_PROGRAM, {"import", archive.string(), "--install-dir", install_.string()},
        dir_.path(), std::string("portavoctl: ") + c.step);
    ASSERT_TRUE(cancelled.sent) << cancelled.run.err;
    EXPECT_EQ(cancelled.run.exitCode, 130) << cancelled.run.err;
    const bool applied =
        cancelled.run.err.find("the import had already been applied") != std::string::npos;
    const bool unchanged = cancelled.run.err.find("nothing was changed") != std::string::npos;
    ASSERT_NE(applied, unchanged) << cancelled.run.err;
    if (c.outcome != Outcome::kAsTheMessageSays) {
      EXPECT_EQ(applied, c.outcome == Outcome::kApplied) << cancelled.run.err;
    }
    if (applied) {
      EXPECT_EQ(ReadFile(changedFile), "<Server port=\"389\"/>");
      EXPECT_EQ(Backups(install_ / "backup").size(), backups + 1);
      EXPECT_TRUE(WaitUntil([] { return ServerServiceState().currentState == kServiceRunning; }));
    } else {
      EXPECT_EQ(ReadFile(changedFile), "<Server port=\"636\"/>");
      EXPECT_EQ(Backups(install_ / "backup").size(), backups) << "no backup of a cancelled import";
      EXPECT_EQ(ServerServiceState().currentState, kServiceRunning);
      EXPECT_EQ(ServerServiceState().processId, servicePid);
    }
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("~mc") || name.starts_with(".~p")) << name;
    }
    WriteFile(changedFile, "<Server port=\"636\"/>");
  }
}

}  // namespace
}  // namespace portavo
