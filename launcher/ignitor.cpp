/*
 * Finds the server program, runs it and blocks until it ends, or prints a help text instead.
 * RunIgnitor looks for a help switch first, then hands FindServerExecutable the folder of the
 * running program and a callback that opens the registry. The callback is used only if that folder
 * has no server; ReadInstallFolder then supplies the second folder. Both folder texts must end in
 * a separator, because the program name is appended directly. An empty text stands for an unknown
 * folder and is skipped.
 */
#include "launcher/ignitor.h"

#include <algorithm>
#include <ostream>

#include "contract/server_contract.h"
#include "platform/processes/process_helpers.h"
#include "platform/processes/process_table.h"
#include "platform/system/file_system.h"
#include "util/path.h"
#include "util/text.h"

namespace portavo::ignitor {
namespace {

// The tests search for phrases of this text, so a phrase they look for must not be broken across
// lines. The not-found message is repeated here by hand and has to match kNotFoundMessage.
constexpr const char* kUsage =
    "ignitor: starts the Velastore directory server and waits until it ends.\n"
    "\n"
    "  ignitor                          starts the server\n"
    "  ignitor -h | --help | /? | -?    shows this text and starts nothing\n"
    "\n"
    "It starts VelaServer.exe with the arguments -start -h from its own folder or,\n"
    "when there is none beside it, from the installation folder recorded in the\n"
    "registry value Path under HKEY_LOCAL_MACHINE\\SOFTWARE\\KELVARO\\Velastore3.5\n"
    "(the folder with a trailing /; REG_SZ, or REG_EXPAND_SZ with %NAME%\n"
    "references), and waits until the server has ended. When it finds the server\n"
    "in neither place it writes \"Error: Couldn\xC2\xB4t find server executable.\" to\n"
    "standard error. Any other arguments are ignored.\n"
    "\n"
    "On POSIX there is no elevation: the server runs with the rights of whoever\n"
    "starts ignitor.\n"
    "\n"
    "Environment:\n"
    "  PORTAVO_SYSROOT  the folder that stands in for the system; its registry\n"
    "                   (registry.db) holds the value Path, and the server started\n"
    "                   works below it too. Default: $XDG_STATE_HOME/portavo, else\n"
    "                   $HOME/.local/state/portavo.\n"
    "\n"
    "Exit code:\n"
    "  0  always: also when the server was not found or could not be started; the\n"
    "     server's own exit code is not passed on.\n";

// The whole argument must match, case included, so "-help" is not a switch.
bool IsHelpSwitch(std::string_view arg) {
  return arg == "-h" || arg == "--help" || arg == "/?" || arg == "-?";
}

// What a directory search finds: anything there but a folder.
bool ProgramFileExists(const std::string& path) {
  FileStatus status;
  // A zero return does not settle it: the kind can still be kMissing, and a folder of the
  // program's name cannot be started.
  return SystemFileSystem().StatTarget(path, status) == 0 && status.kind != FileKind::kMissing &&
         status.kind != FileKind::kFolder;
}

}  // namespace

std::string GetOwnFolder() {
  const std::optional<std::string> path = RunningExecutablePath();
  if (!path) {
    return {};
  }
  const std::size_t slash = FindLastNativeSeparator(*path);
  if (slash == std::string::npos) {
    return {};
  }
  // The slash is kept: "/opt/v/ignitor" has its last one at index 6, and the first 7 characters
  // are "/opt/v/".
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
  // Without this test an empty folder would leave the bare program name, which is looked up in the
  // current folder.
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
    // A recorded "/srv/v" would give "/srv/vVelaServer.exe".
    std::string path = folder + name;
    if (ProgramFileExists(path)) {
      return path;
    }
  }
  return std::nullopt;
}

int RunIgnitor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Help is the one exception to ignoring the arguments, wherever it comes.
  if (std::any_of(args.begin(), args.end(), IsHelpSwitch)) {
    out << kUsage;
    out.flush();
    return 0;
  }
  const std::optional<std::string> server =
      FindServerExecutable(GetOwnFolder(), []() -> std::unique_ptr<Registry> {
        // Reading must not leave a store behind where there was none.
        const std::string store = SystemRegistryPath();  // empty: the system's registry
        // A folder at the store's path counts as no store too. The nullptr makes the search end
        // without a result, so the not-found message follows.
        if (!store.empty() && !ProgramFileExists(store)) {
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
