// Exports and imports a generated installation through KConfigTransfer and,
// in the same run, does what a user would do by hand with the same files:
// `zip -6` of the files the export carries, and `unzip` of the exported
// archive plus `zip -6` of the old state for the import (whose backup is a
// full export). Prints the times, their ratios and the peak resident memory
// of each phase, which must stay flat whatever the database size. Where zip
// or unzip is not installed (on Windows, as a rule) their figures and ratios
// read "not available".
//
// The machine's limit, in the same run: `igzip -1` of each file the export
// carries (ISA-L's fastest deflate, one core) against the export, and
// `igzip -d` of those files plus a durable write of what it unpacked
// (`sync` of the files) against the import. Without igzip (Debian's isal
// package) these read "not available" too.
//
// The dry run of an import (its plan, with diffs) is timed against what it
// cannot do without: a verify of the archive plus one read of the
// installation's files with their SHA-256 (what `sha256sum` of them does),
// which the plan compares with the archive's.
//
// Then the downtime: the substitute server runs in the installation, first
// as a plain process, then as the service "kvela3", and an import goes
// through the server controller. The time from the server's stop to its
// restart is compared with doing it by hand: stop the server, copy the
// unpacked database over the old one (cp, on Windows cmd's copy), start the
// server again.
//
// Usage: transfer_bench [--size-mb N] [--data db|files] [--folder DIR] [--log]
//                       [--write-database PATH]
//   --size-mb  size of the main database in MiB (default 1024)
//   --data     what the main database holds: "db" (default) records of a
//              directory database, a third of it random; "files" the bytes
//              of the files below /usr/include and /usr/share/doc and of the
//              largest shared library, one after the other (repeated up to
//              the size; the "db" mix when there are none)
//   --folder   where to put the installation (default the system's temporary
//              folder: $TMPDIR or /tmp, on Windows %TEMP%); everything made
//              there is removed at the end
//   --log      every line the engine logs, with the seconds since the start,
//              to standard error (the time each step takes)
//   --write-database PATH
//              only writes the main database of --size-mb and --data to PATH
//              (to time the programs themselves on an installation of the
//              same mix) and ends
// The registry, the service and the server's mutex live in a system root
// below the folder; the registry tool and the substitute server are the ones
// built with this program. On Windows they are the machine's: the system's
// registry (the vendor's key below HKLM and HKCU, which must not exist yet,
// and is removed at the end), its service control manager and reg.exe.
// Exit code 0 on success, 1 when a step failed, 2 for a bad command line.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/config_transfer.h"
#include "engine/import_preview.h"
#include "logging/logger_interface.h"
#include "platform/crypto/crypto.h"
#include "platform/processes/child_process.h"
#include "platform/processes/named_mutex.h"
#include "platform/registry/registry.h"
#include "platform/services/service_manager.h"
#include "server_control/server_controller.h"
#include "util/files.h"
#include "util/path.h"
#include "util/text.h"

namespace {

using namespace portavo::bench;

// Reads each file whole once, a MiB at a time, and sums its SHA-256, as a
// comparison must.
bool ReadEach(const std::vector<std::string>& paths) {
  std::vector<char> buffer(1u << 20);
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    portavo::crypto::Sha256 sha256;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      sha256.Update({reinterpret_cast<const unsigned char*>(buffer.data()),
                     static_cast<std::size_t>(in.gcount())});
    }
    portavo::crypto::Sha256::Digest digest{};
    if (!in.eof() || !sha256.Final(digest)) {
      return false;
    }
  }
  return true;
}

// The engine's log: warnings and errors shown; with --log every line, with
// the seconds since the program started, so that the time of each step of
// an export and an import shows (the fixed costs of a small installation).
class BenchLogger final : public portavo::KLoggerInterface {
 public:
  explicit BenchLogger(bool all) : all_(all) {}
  std::uint32_t GetLogLevel() const override { return portavo::KLOGLEVEL_DEBUG; }
  int LogInfoArgs(std::wstring_view source, std::wstring_view f,
                  portavo::WideFormatArgs args) override {
    return Show("info", source, f, args, all_);
  }
  int LogWarningArgs(std::wstring_view source, std::wstring_view f,
                     portavo::WideFormatArgs args) override {
    return Show("warning", source, f, args, true);
  }
  int LogErrorArgs(std::wstring_view source, std::wstring_view f,
                   portavo::WideFormatArgs args) override {
    return Show("error", source, f, args, true);
  }
  int LogDebugArgs(std::wstring_view source, std::wstring_view f,
                   portavo::WideFormatArgs args) override {
    return Show("debug", source, f, args, all_);
  }

 private:
  int Show(const char* level, std::wstring_view source, std::wstring_view format,
           portavo::WideFormatArgs args, bool shown) {
    if (!shown) {
      return 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(stderr, "%9.4f %s %s: %s\n", seconds, level,
                 portavo::WideToUtf8Lenient(source).c_str(),
                 portavo::WideToUtf8Lenient(portavo::VFormatWide(format, args)).c_str());
    return 0;
  }

  bool all_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class Engine final : public portavo::KConfigTransfer {
 public:
  using KConfigTransfer::KConfigTransfer;
};

// `size` bytes of the system's files, one after the other, repeated.
bool WriteSystemFiles(const std::string& path, std::uint64_t size) {
  const std::vector<std::filesystem::path> files = SystemDataFiles();
  if (files.empty()) {
    return WriteDatabase(path, size);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 16);
  std::uint64_t written = 0;
  for (std::size_t index = 0; written < size && out; index = (index + 1) % files.size()) {
    std::ifstream in(files[index], std::ios::binary);
    while (written < size && in) {
      in.read(chunk.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - written)));
      const std::streamsize got = in.gcount();
      out.write(chunk.data(), got);
      written += static_cast<std::uint64_t>(got);
    }
  }
  return static_cast<bool>(out);
}

std::uint64_t FileSize(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// Runs a program and returns its time; negative when it failed, that is, did
// not start or ended with an exit code above options.maxExitCode.
double TimeCommand(const std::vector<std::string>& args, const ToolOptions& options = {}) {
  ToolRun run;
  if (!RunTool(args, options, run)) {
    std::string command;
    for (const std::string& arg : args) {
      command += (command.empty() ? "" : " ") + arg;
    }
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return -1;
  }
  return run.seconds;
}

// `relative` ("databases/veladatabase.db") with the native separator.
std::string Native(std::string relative) {
  std::replace(relative.begin(), relative.end(), '/', static_cast<char>(portavo::kPathSeparator));
  return relative;
}

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = Steady::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (Steady::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

constexpr char kRunMutex[] = "Global\\KVelastore2RunMutex";

// The server's downtime during an import through the controller, and by
// hand, for one way of running. Negative when a step failed.
struct Downtime {
  double whole = -1;  // the whole import, from opening the archive to the restart
  double import = -1;
  double byHand = -1;
};

Downtime MeasureDowntime(Engine& engine, const std::string& install, const std::string& archive,
                         const std::string& unzipped, bool asService) {
  Downtime result;
  const std::string program = install + "VelaServer.exe";
  const std::string database = Native("/databases/veladatabase.db");
  std::unique_ptr<portavo::Service> service;
  if (asService) {
    int error = 0;
    auto manager = portavo::OpenSystemServiceManager(error);
    portavo::ServiceConfig config;
    config.imagePath = L"\"" + portavo::Utf8ToWideLenient(program) + L"\" -start -h";
    if (!manager || manager->CreateService(L"kvela3", config) != 0 ||
        !(service = manager->OpenService(L"kvela3", error)) || service->Start() != 0) {
      return result;
    }
  } else {
    portavo::ChildProcess server;
    if (!server.Start(program, {program, "-start", "-h"},
                      {.newSession = true, .nullStandardStreams = true})) {
      return result;
    }
    server.Release();
  }
  const auto running = [&] {
    portavo::ServiceStatus status;
    return portavo::NamedMutexExists(kRunMutex) &&
           (!service ||
            (service->QueryStatus(status) == 0 && status.currentState == portavo::kServiceRunning));
  };
  if (!WaitUntil(running)) {
    return result;
  }

  portavo::ServerController controller;
  std::wstring scratch;
  const auto begin = Steady::now();
  bool ok = engine.ImportPrepare(portavo::Utf8ToWideLenient(archive), scratch);
  // As PortavoConfig does it: the server's state goes into the journal, and
  // the old files are removed once the server runs again.
  auto start = Steady::now();
  ok = ok && controller.StopServer() &&
       engine.RecordServerState(scratch, controller.RunRecord(), true) &&
       engine.ImportFinal(scratch);
  ok = controller.RestartServer() && ok;
  const double importSeconds = Seconds(start);
  const double wholeSeconds = Seconds(begin);
  engine.FinishImport(scratch);
  if (ok && WaitUntil(running)) {
    result.import = importSeconds;
    result.whole = wholeSeconds;
  }

  // By hand: stop, copy the new database over the old one, start again.
  const std::vector<std::string> copy =
      CopyCommand(unzipped + database, install + database.substr(1));
  ToolRun run;
  start = Steady::now();
  if (asService) {
    portavo::ServiceStatus status;
    ok = service->SendStop(status) == 0 && WaitUntil([&] {
           return service->QueryStatus(status) == 0 &&
                  status.currentState == portavo::kServiceStopped;
         }) &&
         RunTool(copy, {}, run) && service->Start() == 0 && WaitUntil(running);
  } else {
    ok = RunTool({program, "-stopui", "-q"}, {}, run) && RunTool(copy, {}, run);
    portavo::ChildProcess server;
    ok = ok && server.Start(program, {program, "-start", "-h"},
                            {.newSession = true, .nullStandardStreams = true});
    server.Release();
    ok = ok && WaitUntil(running);
  }
  if (ok) {
    result.byHand = Seconds(start);
  }

  // Leave nothing running.
  if (service) {
    portavo::ServiceStatus status;
    service->SendStop(status);
    WaitUntil([&] {
      return service->QueryStatus(status) == 0 && status.currentState == portavo::kServiceStopped;
    });
    service->Delete();
  } else {
    RunTool({program, "-stopui", "-q"}, {}, run);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t sizeMb = 1024;
  bool systemFiles = false;
  bool showLog = false;
  std::string databaseOnly;
  std::error_code noTemp;
  std::string base = std::filesystem::temp_directory_path(noTemp).string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-mb" && i + 1 < argc) {
      sizeMb = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--data" && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "db") == 0 || std::strcmp(argv[i + 1], "files") == 0)) {
      systemFiles = std::strcmp(argv[++i], "files") == 0;
    } else if (arg == "--folder" && i + 1 < argc) {
      base = argv[++i];
    } else if (arg == "--log") {
      showLog = true;
    } else if (arg == "--write-database" && i + 1 < argc) {
      databaseOnly = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: transfer_bench [--size-mb N] [--data db|files] [--folder DIR] "
                   "[--log] [--write-database PATH]\n");
      return 2;
    }
  }
  if (sizeMb == 0) {
    std::fprintf(stderr, "--size-mb must be at least 1\n");
    return 2;
  }
  if (!databaseOnly.empty()) {
    const bool written = systemFiles ? WriteSystemFiles(databaseOnly, sizeMb << 20)
                                     : WriteDatabase(databaseOnly, sizeMb << 20);
    if (!written) {
      std::fprintf(stderr, "cannot write %s\n", databaseOnly.c_str());
    }
    return written ? 0 : 1;
  }

  const auto work = portavo::CreateUniqueTemp(portavo::Utf8ToWideLenient(base), L"transfer_bench",
                                              portavo::TempKind::kFolder);
  if (!work) {
    std::fprintf(stderr, "cannot create a folder in %s\n", base.c_str());
    return 1;
  }
  const std::string separator = Native("/");
  const std::string root = portavo::WideToUtf8Lenient(*work) + separator;
  const std::string install = root + "srv" + separator;
  SetVariable("PORTAVO_SYSROOT", root + "sysroot");
#ifdef PORTAVO_REG_PROGRAM
  SetVariable("PORTAVO_REG_TOOL", PORTAVO_REG_PROGRAM);
#endif

  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(install + "config", error);
  fs::create_directories(install + "databases", error);
  const std::string zipProgram = FindProgram("zip");
  const std::string unzipProgram = FindProgram("unzip");
  const std::string sevenZipProgram = FindProgram("7zz");
  const std::string igzipProgram = FindProgram("igzip");
  const std::string syncProgram = FindProgram("sync");
  std::string serverXml = "<Server>\n";
  for (int i = 0; i < 2000; ++i) {
    serverXml += "  <Listener port=\"" + std::to_string(389 + i) + "\" secure=\"false\"/>\n";
  }
  serverXml += "</Server>\n";
  std::error_code copied;
  fs::copy_file(PORTAVO_VELA_SERVER, install + "VelaServer.exe", copied);
  bool ok =
      !copied && WriteText(install + Native("config/VelastoreServer.xml"), serverXml) &&
      WriteText(install + Native("config/Replicators.xml"), "<Replicators/>\n") &&
      (systemFiles ? WriteSystemFiles(install + Native("databases/veladatabase.db"), sizeMb << 20)
                   : WriteDatabase(install + Native("databases/veladatabase.db"), sizeMb << 20)) &&
      WriteDatabase(install + Native("databases/userdatabase.db"), 4u << 20);
  // The vendor's key holds the server's branch. In the fresh system root it
  // is never there; in the system's registry (Windows) it belongs to an
  // installation, which the benchmark must not change.
  const std::wstring vendorKey = L"Software\\KELVARO";
  auto registry = portavo::OpenSystemRegistry();
  ok = ok && registry != nullptr;
  for (const auto keyRoot :
       {portavo::RegistryRoot::kLocalMachine, portavo::RegistryRoot::kCurrentUser}) {
    if (ok && registry->KeyExists(keyRoot, vendorKey) == portavo::kRegOk) {
      std::fprintf(stderr, "%s\\%s exists already: not changing it (reg delete it first)\n",
                   portavo::WideToUtf8Lenient(portavo::RegistryRootShortName(keyRoot)).c_str(),
                   portavo::WideToUtf8Lenient(vendorKey).c_str());
      fs::remove_all(root, error);
      return 1;
    }
  }
  // Leaves neither branch behind.
  const auto removeBranches = [&] {
    for (const auto keyRoot :
         {portavo::RegistryRoot::kLocalMachine, portavo::RegistryRoot::kCurrentUser}) {
      registry->DeleteKey(keyRoot, vendorKey);
    }
  };
  {
    const std::wstring branch = L"Software\\KELVARO\\Velastore3.5\\Server";
    for (int i = 0; ok && i < 200; ++i) {
      ok = portavo::WriteRegistryString(*registry, portavo::RegistryRoot::kLocalMachine,
                                        branch + L"\\Part" + std::to_wstring(i / 20),
                                        L"Value" + std::to_wstring(i),
                                        L"directory server setting") == portavo::kRegOk;
    }
    ok = ok && portavo::WriteRegistryString(*registry, portavo::RegistryRoot::kCurrentUser, branch,
                                            L"Layout", L"wide") == portavo::kRegOk;
  }
  if (!ok) {
    std::fprintf(stderr, "cannot generate the installation in %s\n", install.c_str());
    if (registry != nullptr) {
      removeBranches();
    }
    fs::remove_all(root, error);
    return 1;
  }

  BenchLogger logger(showLog);
  Engine engine(&logger);
  ok = engine.Init(portavo::Utf8ToWideLenient(install));
  const std::string archive = root + "export.zip";

  // Each timed step starts with nothing left for the disk to write: the
  // data just generated would otherwise be written back under the first.
  const auto settle = [&] {
    ToolRun run;
    if (!syncProgram.empty()) {
      RunTool({syncProgram}, {}, run);
    }
  };
  settle();
  ResetPeak();
  // What the process holds already (the benchmark's own data), the floor
  // of the step's peak.
  const double exportFloor = PeakRssMb();
  logger.LogInfo(L"transfer_bench", L"the export begins");
  auto start = Steady::now();
  double cpuStart = ProcessCpuSeconds();
  ok = ok && engine.Export(portavo::Utf8ToWideLenient(archive));
  const double exportSeconds = Seconds(start);
  const double exportCpu = ProcessCpuSeconds() - cpuStart;
  const double exportPeak = PeakRssMb();

  // The same export encrypted (every entry AES-256), and what 7-Zip takes
  // to write an AES-256 ZIP of the same files at its fastest deflate.
  constexpr char kBenchPassphrase[] = "a passphrase of the benchmark";
  portavo::SecretText passphrase;
  passphrase.Append(kBenchPassphrase);
  engine.SetPassphrase(std::move(passphrase));
  settle();
  start = Steady::now();
  ok = ok && engine.Export(portavo::Utf8ToWideLenient(root + "export-encrypted.zip"));
  const double encryptedSeconds = Seconds(start);
  engine.SetPassphrase({});

  // The dry run of an import against what it must do at least: the
  // verify's unpacking and checks, and one read of the installation's
  // files, hashed, to compare them with.
  start = Steady::now();
  ok = ok && engine.VerifyArchive(portavo::Utf8ToWideLenient(archive));
  const double verifySeconds = Seconds(start);
  start = Steady::now();
  ok = ok && ReadEach({install + Native("config/VelastoreServer.xml"),
                       install + Native("config/Replicators.xml"),
                       install + Native("databases/veladatabase.db"),
                       install + Native("databases/userdatabase.db")});
  const double readSeconds = Seconds(start);
  ResetPeak();
  start = Steady::now();
  portavo::ImportPreview preview;
  ok = ok && engine.PreviewImport(portavo::Utf8ToWideLenient(archive), portavo::ImportMode::kMerge,
                                  /*withDiff=*/true, preview);
  const double dryRunSeconds = Seconds(start);
  const double dryRunPeak = PeakRssMb();

  ToolOptions inInstall;
  inInstall.folder = install;
  const double zipSeconds =
      zipProgram.empty()
          ? 0
          : TimeCommand({zipProgram, "-6", "-q", "-X", root + "reference.zip",
                         Native("config/VelastoreServer.xml"), Native("config/Replicators.xml"),
                         Native("databases/veladatabase.db"), Native("databases/userdatabase.db")},
                        inInstall);

  const double sevenZipSeconds =
      sevenZipProgram.empty()
          ? 0
          : TimeCommand(
                {sevenZipProgram, "a", "-tzip", "-mx=1", "-mem=AES256",
                 std::string("-p") + kBenchPassphrase, "-bso0", "-bsp0", root + "reference-aes.zip",
                 Native("config/VelastoreServer.xml"), Native("config/Replicators.xml"),
                 Native("databases/veladatabase.db"), Native("databases/userdatabase.db")},
                inInstall);

  // igzip -1 of each file into a folder of its own, then igzip -d of those
  // and a durable write of what came out.
  const std::vector<std::string> carried = {
      Native("config/VelastoreServer.xml"), Native("config/Replicators.xml"),
      Native("databases/veladatabase.db"), Native("databases/userdatabase.db")};
  double igzipSeconds = 0;
  double gunzipSeconds = 0;
  const bool haveIgzip = !igzipProgram.empty() && !syncProgram.empty();
  if (ok && haveIgzip) {
    settle();
    const std::string gzipped = root + "gzipped" + separator;
    fs::create_directories(gzipped, error);
    std::vector<std::string> packed;
    std::vector<std::string> unpacked;
    for (std::size_t i = 0; i < carried.size() && igzipSeconds >= 0; ++i) {
      packed.push_back(gzipped + std::to_string(i) + ".gz");
      unpacked.push_back(gzipped + std::to_string(i));
      const double seconds =
          TimeCommand({igzipProgram, "-1", "-f", "-o", packed.back(), carried[i]}, inInstall);
      igzipSeconds = seconds < 0 ? -1 : igzipSeconds + seconds;
    }
    settle();
    for (std::size_t i = 0; i < packed.size() && gunzipSeconds >= 0; ++i) {
      const double seconds = TimeCommand({igzipProgram, "-d", "-f", "-o", unpacked[i], packed[i]});
      gunzipSeconds = seconds < 0 ? -1 : gunzipSeconds + seconds;
    }
    std::vector<std::string> syncArgs = {syncProgram};
    syncArgs.insert(syncArgs.end(), unpacked.begin(), unpacked.end());
    const double syncing = gunzipSeconds < 0 ? -1 : TimeCommand(syncArgs);
    gunzipSeconds = syncing < 0 ? -1 : gunzipSeconds + syncing;
    fs::remove_all(gzipped, error);
  }

  settle();
  ResetPeak();
  const double importFloor = PeakRssMb();
  logger.LogInfo(L"transfer_bench", L"the import with its backup begins");
  start = Steady::now();
  cpuStart = ProcessCpuSeconds();
  std::wstring scratch;
  ok = ok && engine.ImportPrepare(portavo::Utf8ToWideLenient(archive), scratch) &&
       engine.ImportFinal(scratch);
  const double importSeconds = Seconds(start);
  const double importCpu = ProcessCpuSeconds() - cpuStart;
  logger.LogInfo(L"transfer_bench", L"the import with its backup ended");
  const double importPeak = PeakRssMb();

  // unzip warns (exit code 1) that the names use "\" as separator, as every
  // archive of the Windows program does. Without unzip the copy by hand
  // takes the database the import has put in place.
  const std::string unzipped = root + "unzipped";
  ToolOptions warnings;
  warnings.maxExitCode = 1;
  warnings.quietErrors = true;
  const double unzipSeconds =
      unzipProgram.empty()
          ? 0
          : TimeCommand({unzipProgram, "-q", "-o", archive, "-d", unzipped}, warnings);
  if (unzipProgram.empty()) {
    fs::create_directories(unzipped + separator + "databases", error);
    fs::copy_file(install + Native("databases/veladatabase.db"),
                  unzipped + separator + Native("databases/veladatabase.db"), error);
  }

  Downtime plain;
  Downtime service;
  if (ok) {
    plain = MeasureDowntime(engine, install, archive, unzipped, false);
    service = MeasureDowntime(engine, install, archive, unzipped, true);
  }
  removeBranches();

  const std::uint64_t archiveBytes = FileSize(archive);
  const std::uint64_t referenceBytes = FileSize(root + "reference.zip");
  fs::remove_all(root, error);
  const bool haveZip = !zipProgram.empty();
  const bool haveBoth = haveZip && !unzipProgram.empty();
  if (!ok || archiveBytes == 0 || (haveZip && referenceBytes == 0) || zipSeconds < 0 ||
      unzipSeconds < 0 || sevenZipSeconds < 0 || igzipSeconds < 0 || gunzipSeconds < 0 ||
      plain.import < 0 || plain.byHand < 0 || service.import < 0 || service.byHand < 0) {
    std::fprintf(stderr, "a step failed\n");
    return 1;
  }
  const auto notAvailable = [](const char* label) { std::printf("%-41s not available\n", label); };
  const std::string copyName = CopyCommand({}, {}).front() == "cp" ? "cp" : "copy";
  const double megabytes = static_cast<double>(sizeMb) + 4.0;
  std::printf("installation: %.0f MiB of databases (%s), 200 registry values\n", megabytes,
              systemFiles ? "system files" : "database mix");
  std::printf(
      "export           %8.3f s  %7.1f MB/s  peak RSS %6.1f MiB (from %.1f)  processor %.2f s\n",
      exportSeconds, megabytes / exportSeconds, exportPeak, exportFloor, exportCpu);
  if (haveZip) {
    std::printf("zip -6           %8.3f s  %7.1f MB/s\n", zipSeconds, megabytes / zipSeconds);
  } else {
    notAvailable("zip -6");
  }
  if (haveIgzip) {
    std::printf("igzip -1         %8.3f s  %7.1f MB/s\n", igzipSeconds, megabytes / igzipSeconds);
  } else {
    notAvailable("igzip -1");
  }
  std::printf("export, AES-256  %8.3f s  %7.1f MB/s\n", encryptedSeconds,
              megabytes / encryptedSeconds);
  if (!sevenZipProgram.empty()) {
    std::printf("7zz -mx=1 AES256 %8.3f s  %7.1f MB/s\n", sevenZipSeconds,
                megabytes / sevenZipSeconds);
  } else {
    notAvailable("7zz -mx=1 AES256");
  }
  std::printf("dry run, diffs   %8.3f s  %7.1f MB/s  peak RSS %6.1f MiB\n", dryRunSeconds,
              megabytes / dryRunSeconds, dryRunPeak);
  std::printf(
      "verify + read    %8.3f s  (verify %.2f s, one read and hash of the installation "
      "%.2f s)\n",
      verifySeconds + readSeconds, verifySeconds, readSeconds);
  std::printf(
      "import + backup  %8.3f s  %7.1f MB/s  peak RSS %6.1f MiB (from %.1f)  processor %.2f s\n",
      importSeconds, megabytes / importSeconds, importPeak, importFloor, importCpu);
  if (haveIgzip) {
    std::printf("igzip -d + sync  %8.3f s\n", gunzipSeconds);
  } else {
    notAvailable("igzip -d + sync");
  }
  if (haveBoth) {
    std::printf("unzip + zip -6   %8.3f s  (unzip %.2f s)\n", unzipSeconds + zipSeconds,
                unzipSeconds);
  } else {
    notAvailable("unzip + zip -6");
  }
  if (haveZip) {
    std::printf("archive          %8.1f MB, zip -6 %.1f MB\n",
                static_cast<double>(archiveBytes) / 1e6, static_cast<double>(referenceBytes) / 1e6);
    std::printf("ratio export / zip -6:                   %.2f (target <= 0.25)\n",
                exportSeconds / zipSeconds);
  } else {
    std::printf("archive          %8.1f MB\n", static_cast<double>(archiveBytes) / 1e6);
    notAvailable("ratio export / zip -6:");
  }
  if (haveIgzip) {
    std::printf("ratio export / igzip -1:                 %.2f (target <= 1.50)\n",
                exportSeconds / igzipSeconds);
    std::printf("ratio import / (igzip -d + sync):        %.2f (target <= 1.50)\n",
                importSeconds / gunzipSeconds);
  } else {
    notAvailable("ratio export / igzip -1:");
    notAvailable("ratio import / (igzip -d + sync):");
  }
  std::printf("ratio encrypted export / export:         %.2f (target <= 1.30)\n",
              encryptedSeconds / exportSeconds);
  if (!sevenZipProgram.empty()) {
    std::printf("ratio encrypted export / 7zz AES256:     %.2f\n",
                encryptedSeconds / sevenZipSeconds);
  } else {
    notAvailable("ratio encrypted export / 7zz AES256:");
  }
  std::printf("ratio dry run / (verify + read):         %.2f (target <= 1.00)\n",
              dryRunSeconds / (verifySeconds + readSeconds));
  if (haveBoth) {
    std::printf("ratio import / (unzip + zip -6):         %.2f\n",
                importSeconds / (unzipSeconds + zipSeconds));
    std::printf(
        "import with backup, server running as a plain process (stopped and started): "
        "%.2f s, ratio to (unzip + zip -6) %.2f (target <= 0.30)\n",
        plain.whole, plain.whole / (unzipSeconds + zipSeconds));
  } else {
    notAvailable("ratio import / (unzip + zip -6):");
    std::printf(
        "import with backup, server running as a plain process (stopped and started): "
        "%.2f s, ratio to (unzip + zip -6) not available\n",
        plain.whole);
  }
  if (haveZip) {
    std::printf("ratio archive size / zip -6 size:        %.3f (target <= 1.10)\n",
                static_cast<double>(archiveBytes) / static_cast<double>(referenceBytes));
  } else {
    notAvailable("ratio archive size / zip -6 size:");
  }
  std::printf(
      "downtime, plain process: import %.3f s, by hand (stop, %s, start) %.3f s, "
      "ratio %.2f (target: import <= 0.5 s at 1 GiB)\n",
      plain.import, copyName.c_str(), plain.byHand, plain.import / plain.byHand);
  std::printf(
      "downtime, service:       import %.3f s, by hand (stop, %s, start) %.3f s, "
      "ratio %.2f (the service's 500 ms status polls included)\n",
      service.import, copyName.c_str(), service.byHand, service.import / service.byHand);
  return 0;
}
