// portavoctl: exports or imports the configuration of a directory server
// installation through PortavoConfig, the automation object of Portavo.
//
//   portavoctl export ARCHIVE --install-dir DIR [--log-level N]
//   portavoctl import ARCHIVE --install-dir DIR [--log-level N]
//
// Exit codes: 0 done, 1 the transfer failed or the folder was refused, 2 a
// usage error or PortavoConfig could not be activated.
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "automation/portavo_client.h"
#include "server_control/server_contract.h"
#include "util/system_error.h"
#include "util/text.h"

namespace {

using namespace portavo;

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kDescription =
    "portavoctl moves the configuration of a Velastore directory server installation\n"
    "through one ZIP archive, by driving PortavoConfig, the automation object of the\n"
    "Portavo local server `portavo`.\n"
    "\n"
    "  export ARCHIVE  writes the installation's configuration files, registry\n"
    "                  branches and databases into ARCHIVE (replaced only when the\n"
    "                  new archive is complete).\n"
    "  import ARCHIVE  checks ARCHIVE, writes a backup into DIR/backup, stops the\n"
    "                  server the way it runs (service or process), applies the\n"
    "                  archive and starts the server again.\n"
    "\n"
    "Every step is logged to DIR/logs/KConfigTransfer.log.\n"
    "\n"
    "The server program must be registered once: `portavo -RegServerPerUser` for\n"
    "the current user (or `portavo -RegServer` for the machine). portavoctl starts\n"
    "it when needed; it ends when its last client has gone.\n"
    "\n"
    "Environment:\n"
    "  PORTAVO_SYSROOT  the folder that stands in for the system: the registry\n"
    "                   (registry.db), the service records and the rendezvous of\n"
    "                   the automation server. Default: $XDG_STATE_HOME/portavo, else\n"
    "                   $HOME/.local/state/portavo. portavo, portavoctl and the\n"
    "                   directory server's tools must all see the same one.\n"
    "\n"
    "Exit codes:\n"
    "  0  done\n"
    "  1  the installation folder was refused or the transfer failed (the reason\n"
    "     is printed on standard error and is in the log)\n"
    "  2  usage error, or PortavoConfig could not be activated\n";

std::string Utf8(std::wstring_view text) { return WideToUtf8Lenient(text); }

// The server runs in a folder of its own: paths go to it absolute.
std::wstring AbsoluteText(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return Utf8ToWideLenient(error ? path : absolute.lexically_normal().string());
}

int Run(bool exportMode, const std::string& archive, const std::string& installDir, int logLevel) {
  const char* verb = exportMode ? "export" : "import";
  PortavoClient client;
  const HRESULT activated = client.Activate();
  if (Failed(activated)) {
    std::cerr << "portavoctl: " << Utf8(ActivationAdvice(activated)) << "\n";
    return kExitUsage;
  }
  ComPtr<ProgressCallback> callback = ProgressCallback::Create();
  const std::wstring folder = AbsoluteText(installDir);
  HRESULT result = client.Init(folder, logLevel, callback.get());
  if (result == S_FALSE) {
    std::cerr << "portavoctl: the installation folder was refused: no "
              << Utf8(server::kExecutableName) << " in " << Utf8(folder) << "\n";
    client.Exit();
    return kExitFailed;
  }
  if (result == S_OK) {
    const std::wstring path = AbsoluteText(archive);
    result = exportMode ? client.Export(path) : client.Import(path);
    if (result == S_FALSE) {
      std::cerr << "portavoctl: " << verb << " of " << Utf8(path) << " failed:\n"
                << Utf8(client.LastError()) << "\n";
    } else if (result == S_OK) {
      std::cout << (exportMode ? "exported " : "imported ") << Utf8(path) << "\n";
    }
  }
  const HRESULT ended = client.Exit();
  if (Failed(result) || Failed(ended)) {
    const HRESULT failure = Failed(result) ? result : ended;
    std::cerr << "portavoctl: the call to PortavoConfig failed: "
              << Utf8(GetSystemErrorText(failure, true))
              << "; the server may have ended, try again\n";
    return kExitUsage;
  }
  return result == S_OK ? kExitDone : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "portavoctl"};
  app.set_version_flag("--version", "portavoctl 1.0.0.0");
  app.require_subcommand(1);
  std::string archive;
  std::string installDir;
  int logLevel = -1;
  bool exportMode = false;
  for (const bool isExport : {true, false}) {
    CLI::App* command =
        app.add_subcommand(isExport ? "export" : "import",
                           isExport ? "Write the installation's configuration into ARCHIVE"
                                    : "Apply ARCHIVE to the installation (stops and restarts "
                                      "the server)");
    command->add_option("ARCHIVE", archive, "The transfer archive (a ZIP file)")->required();
    command
        ->add_option("--install-dir", installDir,
                     "The installation folder of the directory server (holds VelaServer.exe)")
        ->required();
    command
        ->add_option("--log-level", logLevel,
                     "The log level: 0 critical, 1 errors, 2 warnings, 3 information, 4 "
                     "debug (default: the level the server has)")
        ->check(CLI::Range(0, 4));
    command->callback([&exportMode, isExport] { exportMode = isExport; });
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = app.exit(error);
    return code == 0 ? kExitDone : kExitUsage;
  }
  return Run(exportMode, archive, installDir, logLevel);
}
