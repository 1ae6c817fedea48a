// The fixture of the end-to-end tests: an installation of the substitute
// server in a temporary system root with PortavoConfig registered, the
// programs run as a user runs them, and what to look at afterwards (the
// installation's files, the registry branches, the server's processes,
// what a transfer leaves behind).
#pragma once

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

namespace portavo::end_to_end {

namespace fs = std::filesystem;
using testing::ReadArchiveEntry;
using testing::ReadFile;
using testing::WriteFile;

using testing::kServerBranch;
inline constexpr char kRunMutex[] = "Global\\KVelastore2RunMutex";

// Every file below `folder` with its content, logs and backups left out (an
// import writes those whatever happens).
inline std::map<std::string, std::string> Snapshot(const fs::path& folder) {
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
inline std::vector<fs::path> BackupsIn(const fs::path& folder) {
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
inline std::string Incompressible(std::size_t size) {
  std::mt19937 generator(11);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(generator() & 0xFF);
  }
  return bytes;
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
  std::vector<int> ServerPids() const { return PidsOf((install_ / "VelaServer.exe").string()); }
  // The local servers of this system root.
  static std::vector<int> PortavoPids() { return PidsOf(PORTAVO_PROGRAM); }
  static std::vector<int> PidsOf(const std::string& image) {
    const ProcessTable& table = SystemProcessTable();
    std::vector<int> ids;
    std::vector<int> found;
    table.ListProcessIds(ids);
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
  // The server runs the way `mode` says it ran: as the service, or as one
  // plain process, or not at all.
  bool RunsAs(ServerMode mode) {
    const std::size_t processes = ServerPids().size();
    switch (mode) {
      case ServerMode::kService:
        return ServiceState() == kServiceRunning && processes == 1;
      case ServerMode::kProcess:
        return processes == 1 && NamedMutexExists(kRunMutex);
      case ServerMode::kNone:
        break;
    }
    return processes == 0;
  }
  // Ends whatever server this installation runs, removes the service and
  // drops the environment it was started with.
  void ForgetServer() {
    TearDown();
    service_.reset();
    int error = 0;
    if (auto manager = OpenSystemServiceManager(error)) {
      if (auto service = manager->OpenService(L"kvela3", error)) {
        service->Delete();
      }
    }
    serviceEnvironment_.clear();
    ASSERT_TRUE(testing::WaitUntil([this] { return ServerPids().empty(); }));
  }

  // Both server branches as registry files ("<absent>" for a missing one).
  static std::string Branches() { return testing::ServerBranchesText(); }

  // What only an unfinished transfer leaves in the installation: scratch
  // folders, staged and aside files, the lock, and in backup/ anything that
  // is not a complete backup.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    static const std::regex kBackupName(R"(VelastoreBackup_\d{14}(_\d+)?\.zip)");
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      const std::string name = entry.path().filename().string();
      const bool inBackups = entry.path().parent_path() == install_ / "backup";
      if (name.starts_with("~") || name.starts_with(".~") || name == ".portavo-transfer.lock" ||
          (inBackups && name != "backups.record" && !std::regex_match(name, kBackupName))) {
        found.push_back(fs::relative(entry.path(), install_).string());
      }
    }
    return found;
  }
  std::size_t BackupCount() const {
    return fs::exists(install_ / "backup") ? BackupsIn(install_ / "backup").size() : 0;
  }

  // Every entry of `archive` with its content, the manifest left out (its
  // timestamp is the export's second). The saved registry branches have
  // temporary names: they are named "registry N" in the order of their
  // contents.
  std::map<std::string, std::string> ArchiveEntries(const fs::path& archive) {
    const fs::path folder = dir_.path() / ("unpacked-" + std::to_string(unpacked_++));
    fs::create_directories(folder);
    CUnzipper unzipper(archive.wstring());
    EXPECT_TRUE(unzipper.ExtractAll(folder.wstring())) << archive;
    unzipper.Close();
    std::map<std::string, std::string> entries;
    std::vector<std::string> branches;
    for (auto& [name, content] : Snapshot(folder)) {
      if (name.starts_with("~")) {
        branches.push_back(std::move(content));
      } else if (name != "content.xml") {
        entries[name] = std::move(content);
      }
    }
    std::sort(branches.begin(), branches.end());
    for (std::size_t i = 0; i < branches.size(); ++i) {
      entries["registry " + std::to_string(i)] = std::move(branches[i]);
    }
    return entries;
  }

  // Changes a file and the registry, exports the installation as it was
  // before into `archive` first.
  void ExportThenChange(const fs::path& archive) {
    ASSERT_EQ(Ctl("export", archive), 0) << err_;
    ChangeInstallation();
  }
  // Port 636 in the configuration file and the registry (389 before).
  static void ChangeInstallation(const fs::path& install) {
    WriteFile(install / "config/VelastoreServer.xml", "<Server port=\"636\"/>");
    auto registry = OpenSystemRegistry();
    ASSERT_EQ(
        WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Port", L"636"),
        kRegOk);
  }
  void ChangeInstallation() { ChangeInstallation(install_); }
  testing::TempDir dir_;
  testing::ScopedEnv sysroot_{"PORTAVO_SYSROOT", (dir_.path() / "sysroot").string()};
  testing::ScopedEnv tool_{"PORTAVO_REG_TOOL", PORTAVO_REG_PROGRAM};
  fs::path install_ = dir_.path() / "vela srv";
  std::unique_ptr<Service> service_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> serviceEnvironment_;
  std::string out_;
  std::string err_;
  int unpacked_ = 0;
};

}  // namespace portavo::end_to_end
