#include "launcher/ignitor.h"

#include <sys/stat.h>

#include <ostream>

#include "platform/process_helpers.h"
#include "platform/process_table.h"
#include "server_control/server_contract.h"
#include "util/text.h"

namespace portavo::ignitor {
namespace {

constexpr const char* kUsage =
    "ignitor: starts the directory server and waits until it ends.\n"
    "\n"
    "  ignitor\n"
    "\n"
    "It starts VelaServer.exe with -start -h from its own folder, or else from the\n"
    "installation folder recorded in the registry value Path under\n"
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\KELVARO\\Velastore3.5 (the folder with a trailing\n"
    "/; REG_SZ, or REG_EXPAND_SZ with %NAME% references). When it finds the server in\n"
    "neither place it writes \"Error: Couldn\xC2\xB4t find server executable.\" to standard\n"
    "error. Arguments are ignored. The exit status is always 0.\n"
    "\n"
    "On POSIX there is no elevation: the server runs with the rights of whoever\n"
    "starts ignitor.\n";

// What a directory search finds: anything there but a folder.
bool ProgramFileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace

std::string GetOwnFolder() {
  const std::optional<std::string> path = RunningExecutablePath();
  if (!path) {
    return {};
  }
  const std::size_t slash = path->rfind('/');
  if (slash == std::string::npos) {
    return {};
  }
  return path->substr(0, slash + 1);
}

std::string ReadInstallFolder(Registry& registry) {
  std::wstring text;
  if (ReadRegistryString(registry, RegistryRoot::kLocalMachine, server::kInstallKey,
                         server::kInstallPathValue, text, true) != kRegOk) {
    return {};
  }
  return WideToUtf8Lenient(text);
}

std::optional<std::string> FindServerExecutable(
    std::string_view ownFolder, const std::function<std::unique_ptr<Registry>()>& openRegistry) {
  const std::string name = WideToUtf8Lenient(server::kExecutableName);
  if (!ownFolder.empty()) {
    std::string path = std::string(ownFolder) + name;
    if (ProgramFileExists(path)) {
      return path;
    }
  }
  const std::unique_ptr<Registry> registry = openRegistry();
  if (!registry) {
    return std::nullopt;
  }
  const std::string folder = ReadInstallFolder(*registry);
  if (!folder.empty()) {
    std::string path = folder + name;
    if (ProgramFileExists(path)) {
      return path;
    }
  }
  return std::nullopt;
}

int RunIgnitor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && args[0] == "--help") {
    out << kUsage;
    return 0;
  }
  const std::optional<std::string> server =
      FindServerExecutable(GetOwnFolder(), []() -> std::unique_ptr<Registry> {
        // Reading must not leave a store behind where there was none.
        if (!ProgramFileExists(SystemRegistryPath())) {
          return nullptr;
        }
        return OpenSystemRegistry();
      });
  if (!server) {
    err << kNotFoundCaption << ": " << kNotFoundMessage << "\n";
    err.flush();
    return 0;
  }
  // Neither a start failure nor the server's own exit code changes ours.
  RunProcessAndWait(*server, WideToUtf8Lenient(server::kStartArguments));
  return 0;
}

}  // namespace portavo::ignitor
