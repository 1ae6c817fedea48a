// A small installation of the server, the one the end-to-end tests of the
// programs export and import: the server program, two configuration files,
// one database and the server's registry branch on the test's machine.
#pragma once

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"
#include "testing/temp_dir.h"

namespace portavo::testing {

// The server's registry branch, below HKLM and HKCU alike.
inline const std::wstring kServerBranch = L"Software\\KELVARO\\Velastore3.5\\Server";

// Makes the installation in `install` (an empty "logs" folder, the server
// copied from `serverProgram`, "config/VelastoreServer.xml" with port 389,
// "config/Replicators.xml", a database of 50,000 bytes) and writes Port
// "389" to the machine's server branch and Layout "wide" to the user's.
inline void MakeSmallInstallation(const std::filesystem::path& install,
                                  const std::filesystem::path& serverProgram) {
  std::filesystem::create_directories(install / "logs");
  std::filesystem::copy_file(serverProgram, install / "VelaServer.exe");
  WriteFile(install / "config" / "VelastoreServer.xml", "<Server port=\"389\"/>");
  WriteFile(install / "config" / "Replicators.xml", "<Replicators/>");
  WriteFile(install / "databases" / "veladatabase.db", std::string(50000, 'v'));
  const std::unique_ptr<Registry> registry = OpenSystemRegistry();
  ASSERT_TRUE(registry);
  ASSERT_EQ(
      WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Port", L"389"),
      kRegOk);
  ASSERT_EQ(
      WriteRegistryString(*registry, RegistryRoot::kCurrentUser, kServerBranch, L"Layout", L"wide"),
      kRegOk);
}

// The Port value of the machine's server branch; empty when it cannot be
// read.
inline std::wstring ServerPort() {
  std::wstring port;
  if (const std::unique_ptr<Registry> registry = OpenSystemRegistry()) {
    ReadRegistryString(*registry, RegistryRoot::kLocalMachine, kServerBranch, L"Port", port);
  }
  return port;
}

// Both server branches of the machine's registry, each key with every value
// it holds, as a registry file has them ("<absent>" for a missing one).
inline std::string ServerBranchesText() {
  const std::unique_ptr<Registry> registry = OpenSystemRegistry();
  std::string text;
  for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
    std::ostringstream out;
    const RegistryFileResult result = WriteRegistryFile(*registry, root, kServerBranch, out);
    text += result.status == kRegNotFound ? "<absent>\n" : out.str();
  }
  return text;
}

}  // namespace portavo::testing
