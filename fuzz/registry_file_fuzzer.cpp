// Registry files are outside input. Each input is imported into an empty
// registry in memory; then:
//   - a rejected file must have left the registry as it was;
//   - an accepted one, exported again, must import back to the same export
//     (what the writer makes, the reader takes, without change).
// Everything is rolled back before the next input.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"

namespace {

using portavo::RegistryRoot;

std::string Export(portavo::Registry& registry, RegistryRoot root) {
  std::ostringstream out;
  if (!portavo::WriteRegistryFile(registry, root, L"", out).ok()) {
    std::abort();
  }
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<portavo::Registry> registry = portavo::OpenMemoryRegistry();
  static const std::string emptyMachine = Export(*registry, RegistryRoot::kLocalMachine);
  static const std::string emptyUser = Export(*registry, RegistryRoot::kCurrentUser);

  registry->RunInTransaction([&] {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const portavo::RegistryFileResult result = portavo::ImportRegistryFile(*registry, in);
    if (!result.ok()) {
      if (result.message.empty() ||
          Export(*registry, RegistryRoot::kLocalMachine) != emptyMachine ||
          Export(*registry, RegistryRoot::kCurrentUser) != emptyUser) {
        std::abort();
      }
      return portavo::kRegInvalidData;
    }
    for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
      const std::string first = Export(*registry, root);
      std::istringstream again(first);
      if (!portavo::ImportRegistryFile(*registry, again).ok() || Export(*registry, root) != first) {
        std::abort();
      }
    }
    return portavo::kRegInvalidData;  // roll back: the next input starts empty
  });
  return 0;
}
