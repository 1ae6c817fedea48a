// Seed corpora made by our own code. A fuzz target calls WriteSeedsIfAsked
// from LLVMFuzzerInitialize; when PORTAVO_FUZZ_SEEDS names a folder (as
// scripts/fuzz sets it), the seeds are written there before libFuzzer reads
// its corpus folders.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace portavo::fuzz {

using Seeds = std::vector<std::pair<std::string, std::string>>;  // file name, bytes

template <typename MakeSeeds>
void WriteSeedsIfAsked(MakeSeeds makeSeeds) {
  const char* folder = std::getenv("PORTAVO_FUZZ_SEEDS");
  if (folder == nullptr || *folder == '\0') {
    return;
  }
  for (const auto& [name, bytes] : makeSeeds()) {
    std::ofstream out(std::string(folder) + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace portavo::fuzz
