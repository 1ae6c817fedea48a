// Loading many values into the registry store: an IMPORT of one registry file
// (one transaction, streamed) against what a script would do instead, one
// ADD per value (one transaction each). Also exporting against copying the
// same file, the floor for any export. Prints times per value and ratios.
//
// The store is a fresh one in a temporary folder where the system has stores
// of our own (POSIX). On Windows it is the system's registry, in a branch of
// its own below HKCU\Software\PortavoBench that is removed at the end; there
// the same work is also done with the system's reg.exe, as a Windows script
// would: one ADD per value, an EXPORT and an IMPORT of the same file.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "util/files.h"
#include "util/text.h"

namespace {

using namespace portavo;
using portavo::bench::Seconds;
using portavo::bench::Steady;

constexpr int kImported = 20000;
constexpr int kAdded = 500;
// Each ADD of the registry tool starts a process: fewer of them.
constexpr int kToolAdded = 100;

// Where the benchmark keeps its values.
struct Store {
  std::unique_ptr<Registry> registry;
  RegistryRoot root = RegistryRoot::kLocalMachine;
  std::wstring base;    // the branch of ours; Bench and Added go below it
  bool system = false;  // the system's registry: `base` is removed at the end
};

// A private store in `dir` where the system has them, else the system's
// registry with a branch named after `dir`.
bool OpenStore(const std::filesystem::path& dir, Store& store) {
  store.registry = OpenRegistryAt((dir / "registry.db").string());
  if (store.registry != nullptr) {
    store.base = L"Software";
    return true;
  }
  RegStatus status = kRegOk;
  store.registry = OpenSystemRegistry(&status);
  if (store.registry == nullptr) {
    std::fprintf(stderr, "registry_bench: no registry (%d)\n", status);
    return false;
  }
  store.system = true;
  store.root = RegistryRoot::kCurrentUser;
  store.base = L"Software\\PortavoBench\\" + dir.filename().wstring();
  return true;
}

void CloseStore(Store& store) {
  if (!store.system) {
    return;
  }
  store.registry->DeleteKey(store.root, store.base);
  std::vector<std::wstring> left;
  if (store.registry->ListSubkeys(store.root, L"Software\\PortavoBench", left) == kRegOk &&
      left.empty()) {
    store.registry->DeleteKey(store.root, L"Software\\PortavoBench");
  }
}

// The full name of a key for the registry tool: "HKCU\Software\...".
std::string ToolKey(const Store& store, const std::wstring& path) {
  return WideToUtf8Lenient(std::wstring(RegistryRootShortName(store.root)) + L"\\" + path);
}

// The same work through the system's registry tool `tool`, as a script
// would do it; prints its lines. False when a step failed.
bool CompareWithTool(const std::string& tool, Store& store, const std::filesystem::path& dir,
                     double importPerValue, double addPerValue, double exportTime) {
  using portavo::bench::RunTool;
  using portavo::bench::ToolRun;
  ToolRun run;
  Steady::time_point start = Steady::now();
  const std::string added = ToolKey(store, store.base + L"\\ToolAdded");
  for (int i = 0; i < kToolAdded; ++i) {
    if (!RunTool({tool, "ADD", added, "/v", "v" + std::to_string(i), "/t", "REG_SZ", "/d",
                  "value number " + std::to_string(i), "/f"},
                 {}, run)) {
      std::fprintf(stderr, "registry_bench: reg ADD failed\n");
      return false;
    }
  }
  const double toolAddPerValue = Seconds(start) / kToolAdded;

  const std::string bench = ToolKey(store, store.base + L"\\Bench");
  if (!RunTool({tool, "EXPORT", bench, (dir / "tool.reg").string(), "/y"}, {}, run)) {
    std::fprintf(stderr, "registry_bench: reg EXPORT failed\n");
    return false;
  }
  const double toolExportTime = run.seconds;

  // The same file into the same place, emptied first as for our import.
  store.registry->DeleteKey(store.root, store.base + L"\\Bench");
  portavo::bench::ToolOptions quiet;
  quiet.quietErrors = true;
  if (!RunTool({tool, "IMPORT", (dir / "bench.reg").string()}, quiet, run)) {
    std::fprintf(stderr, "registry_bench: reg IMPORT failed\n");
    return false;
  }
  const double toolImportPerValue = run.seconds / kImported;

  std::printf("reg.exe ADD per value: %.2f us per value (%d values)\n", toolAddPerValue * 1e6,
              kToolAdded);
  std::printf("ratio reg ADD / one ADD:  %.1f\n", toolAddPerValue / addPerValue);
  std::printf("ratio reg ADD / import:   %.1f\n", toolAddPerValue / importPerValue);
  std::printf("reg.exe IMPORT: %.2f us per value, ratio to import %.1f\n", toolImportPerValue * 1e6,
              toolImportPerValue / importPerValue);
  std::printf("reg.exe EXPORT: %.3f s, ratio to export %.1f\n", toolExportTime,
              toolExportTime / exportTime);
  return true;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  std::error_code error;
  const std::optional<std::wstring> made = CreateUniqueTemp(
      fs::temp_directory_path(error).wstring(), L"portavo-bench-", TempKind::kFolder);
  if (!made) {
    std::perror("registry_bench: temporary folder");
    return 1;
  }
  const fs::path dir = *made;
  Store store;
  if (!OpenStore(dir, store)) {
    fs::remove_all(dir, error);
    return 1;
  }
  const std::wstring bench = store.base + L"\\Bench";

  // The file: kImported values over 100 keys, as our writer makes it.
  {
    auto source = OpenMemoryRegistry();
    for (int i = 0; source != nullptr && i < kImported; ++i) {
      const std::wstring key = bench + L"\\K" + std::to_wstring(i % 100);
      WriteRegistryString(*source, store.root, key, L"v" + std::to_wstring(i),
                          L"value number " + std::to_wstring(i));
    }
    std::ofstream out(dir / "bench.reg", std::ios::binary);
    if (source == nullptr || !WriteRegistryFile(*source, store.root, bench, out).ok()) {
      fs::remove_all(dir, error);
      return 1;
    }
  }

  bool ok = true;
  Steady::time_point start = Steady::now();
  ok = ImportRegistryFile(*store.registry, (dir / "bench.reg").string()).ok();
  const double importPerValue = Seconds(start) / kImported;

  start = Steady::now();
  for (int i = 0; ok && i < kAdded; ++i) {
    WriteRegistryString(*store.registry, store.root, store.base + L"\\Added",
                        L"v" + std::to_wstring(i), L"value number " + std::to_wstring(i));
  }
  const double addPerValue = Seconds(start) / kAdded;

  start = Steady::now();
  ok =
      ok &&
      ExportRegistryFile(*store.registry, store.root, bench, (dir / "out.reg").string(), true).ok();
  const double exportTime = Seconds(start);
  start = Steady::now();
  ok = ok && fs::copy_file(dir / "bench.reg", dir / "copy.reg", error);
  const double copyTime = Seconds(start);

  if (ok) {
    std::printf("import of one file: %.2f us per value (%d values)\n", importPerValue * 1e6,
                kImported);
    std::printf("one ADD per value:  %.2f us per value (%d values)\n", addPerValue * 1e6, kAdded);
    std::printf("ratio add/import:   %.1f\n", addPerValue / importPerValue);
    std::printf("export: %.3f s, plain copy of the same file: %.3f s, ratio %.1f\n", exportTime,
                copyTime, exportTime / copyTime);
    const std::string tool = portavo::bench::SystemRegistryTool();
    if (store.system && !tool.empty()) {
      ok = CompareWithTool(tool, store, dir, importPerValue, addPerValue, exportTime);
    }
  }
  CloseStore(store);
  fs::remove_all(dir, error);
  return ok ? 0 : 1;
}
