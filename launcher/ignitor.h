// Ignitor: starts the directory server, "VelaServer.exe" with "-start -h",
// and waits until it ends. It looks for the server beside itself first, then
// in the installation folder recorded in the registry ("Path" under
// HKEY_LOCAL_MACHINE\SOFTWARE\KELVARO\Velastore3.5). It shares nothing with
// Portavo at run time.
//
// On POSIX nobody elevates it: the server runs with the rights of whoever
// starts Ignitor.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace portavo::ignitor {

// The message shown when the server is in neither place, and its caption.
inline constexpr std::string_view kNotFoundMessage = "Couldn\xC2\xB4t find server executable.";
inline constexpr std::string_view kNotFoundCaption = "Error";

// The folder of the running program, ending in "/"; empty when unknown.
std::string GetOwnFolder();

// The installation folder text of the registry: "Path" as REG_SZ, or as
// REG_EXPAND_SZ with its %NAME% references expanded. Empty when the key or
// value is missing or of another type.
std::string ReadInstallFolder(Registry& registry);

// The server program to start: `ownFolder` + "VelaServer.exe" when that file
// exists (the registry is then not read), else the registry's folder text +
// "VelaServer.exe" (no separator put in between: the text ends in one) when
// that file exists. `openRegistry` is called only when needed and may give
// nullptr.
std::optional<std::string> FindServerExecutable(
    std::string_view ownFolder, const std::function<std::unique_ptr<Registry>()>& openRegistry);

// The whole program: finds and starts the server and waits for its end; or
// writes "Error: Couldn´t find server executable." to `err`. The arguments
// are ignored, except that any of "-h", "--help", "/?" and "-?" prints the
// usage to `out` and starts nothing. Returns 0 in every case.
int RunIgnitor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace portavo::ignitor
