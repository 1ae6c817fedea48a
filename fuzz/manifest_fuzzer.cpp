// Arbitrary bytes as a manifest file: loaded, checked and read group by
// group. Must end without a crash, a hang or unbounded memory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/config_transfer.h"
#include "engine/manifest.h"
#include "util/text.h"

namespace {

// Puts each input into a file, because LoadManifest takes a path, and runs the checking and
// listing calls only on documents that load. The engine for CheckManifest is built on a null
// pointer, and the results of the calls are dropped.
class Engine final : public portavo::KConfigTransfer {
 public:
  Engine() : KConfigTransfer(nullptr) {}
};

std::string ManifestPath() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/manifest-fuzz-" +
         std::to_string(::getpid()) + ".xml";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made once per process; the process id keeps parallel fuzzing jobs off each other's file.
  static const std::string path = ManifestPath();
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  tinyxml2::XMLDocument document;
  std::wstring error;
  if (portavo::LoadManifest(document, portavo::Utf8ToWideLenient(path), error)) {
    Engine engine;
    portavo::CheckManifest(document, engine);
    const tinyxml2::XMLElement* root = document.RootElement();
    for (const portavo::manifest::Group& group :
         {portavo::manifest::kFiles, portavo::manifest::kRegistry, portavo::manifest::kDatabases}) {
      // The lookup result is passed on untested, so inputs lacking a group exercise that case too.
      portavo::ListManifestEntries(portavo::FindManifestGroup(root, group), group);
    }
    portavo::ListManifestDigests(root);
  }
  ::unlink(path.c_str());
  return 0;
}
