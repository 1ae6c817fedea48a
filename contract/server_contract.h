// What Portavo and Ignitor rely on from the Velastore directory server: its
// executable, service, arguments, run mutex, folders and registry keys. This is
// the only place that spells them; a substitute server honours them too.
#pragma once

#include <string_view>

namespace portavo::server {

// The server executable at the top of the installation folder; its process
// image name in both ways of running.
inline constexpr std::wstring_view kExecutableName = L"VelaServer.exe";

// The service the server runs as.
inline constexpr std::wstring_view kServiceName = L"kvela3";

// Starts the server with its window hidden; the process lives as long as the
// server runs.
inline constexpr std::wstring_view kStartArguments = L"-start -h";

// Makes the running instance end without a user interface; exits with 0 when
// it has ended.
inline constexpr std::wstring_view kStopArguments = L"-stopui -q";

// Held in the global namespace for as long as the server runs.
inline constexpr std::wstring_view kRunMutexName = L"KVelastore2RunMutex";

// Folders of an installation: the configuration files and databases that the
// transfers carry, and the folders Portavo writes.
inline constexpr std::wstring_view kConfigFolder = L"config";
inline constexpr std::wstring_view kDatabaseFolder = L"databases";
inline constexpr std::wstring_view kLogFolder = L"logs";
inline constexpr std::wstring_view kBackupFolder = L"backup";

// The server's registry branch, below HKLM and below HKCU; exported and
// imported as a whole.
inline constexpr std::wstring_view kRegistryBranch = L"Software\\KELVARO\\Velastore3.5\\Server";

// The installation's record for Ignitor: the value "Path" (the installation
// folder with a trailing separator) under this key of HKEY_LOCAL_MACHINE.
inline constexpr std::wstring_view kInstallKey = L"SOFTWARE\\KELVARO\\Velastore3.5";
inline constexpr std::wstring_view kInstallPathValue = L"Path";

}  // namespace portavo::server
