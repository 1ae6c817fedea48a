// Loading many values into the registry store: an IMPORT of one registry file
// (one transaction, streamed) against what a script would do instead, one
// ADD per value (one transaction each). Also exporting against copying the
// same file, the floor for any export. Prints times per value and ratios.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"

namespace {

using namespace portavo;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/portavo-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  constexpr int kImported = 20000;
  constexpr int kAdded = 500;

  // The file: kImported values over 100 keys, as our writer makes it.
  {
    auto source = OpenMemoryRegistry();
    for (int i = 0; i < kImported; ++i) {
      const std::wstring key = L"Software\\Bench\\K" + std::to_wstring(i % 100);
      WriteRegistryString(*source, RegistryRoot::kLocalMachine, key, L"v" + std::to_wstring(i),
                          L"value number " + std::to_wstring(i));
    }
    std::ofstream out(dir / "bench.reg", std::ios::binary);
    if (!WriteRegistryFile(*source, RegistryRoot::kLocalMachine, L"Software\\Bench", out).ok()) {
      return 1;
    }
  }

  auto registry = OpenRegistryAt((dir / "registry.db").string());
  if (registry == nullptr) {
    return 1;
  }
  Clock::time_point start = Clock::now();
  if (!ImportRegistryFile(*registry, (dir / "bench.reg").string()).ok()) {
    return 1;
  }
  const double importPerValue = Seconds(start) / kImported;

  start = Clock::now();
  for (int i = 0; i < kAdded; ++i) {
    WriteRegistryString(*registry, RegistryRoot::kLocalMachine, L"Software\\Added",
                        L"v" + std::to_wstring(i), L"value number " + std::to_wstring(i));
  }
  const double addPerValue = Seconds(start) / kAdded;

  start = Clock::now();
  if (!ExportRegistryFile(*registry, RegistryRoot::kLocalMachine, L"Software\\Bench",
                          (dir / "out.reg").string(), true)
           .ok()) {
    return 1;
  }
  const double exportTime = Seconds(start);
  start = Clock::now();
  std::filesystem::copy_file(dir / "bench.reg", dir / "copy.reg");
  const double copyTime = Seconds(start);

  std::printf("import of one file: %.2f us per value (%d values)\n", importPerValue * 1e6,
              kImported);
  std::printf("one ADD per value:  %.2f us per value (%d values)\n", addPerValue * 1e6, kAdded);
  std::printf("ratio add/import:   %.1f\n", addPerValue / importPerValue);
  std::printf("export: %.3f s, plain copy of the same file: %.3f s, ratio %.1f\n", exportTime,
              copyTime, exportTime / copyTime);
  std::filesystem::remove_all(dir);
  return 0;
}
