// The fixture of the export and import tests: a real installation in a
// temporary folder (server executable, config/, databases/), a registry in a
// temporary system root with both server branches filled, the real registry
// tool, a fake clock standing at 2016-03-02 09:05:03 in a UTC time zone, and
// an independent reader of archives (Python's zipfile).
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/config_transfer.h"
#include "platform/registry/registry.h"
#include "testing/fake_clock.h"
#include "testing/recording_logger.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace portavo::testing {

namespace fs = std::filesystem;

class TransferEngine final : public KConfigTransfer {
 public:
  using KConfigTransfer::KConfigTransfer;
};

inline constexpr std::wstring_view kServerBranch = L"Software\\KELVARO\\Velastore3.5\\Server";
// 2016-03-02 09:05:03 UTC.
inline constexpr std::int64_t kExportSeconds = 1456909503;

inline std::string Narrow(std::wstring_view text) { return WideToUtf8Lenient(text); }

// The names of the entries in an archive, in archive order, as an independent
// reader sees them after checking every entry's CRC; empty when it cannot read
// the archive.
inline std::vector<std::string> ListArchive(const fs::path& archive) {
  const std::string command =
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(\"\\n\".join(z.namelist()))' '" +
      archive.string() + "' 2>&1";
  std::vector<std::string> names;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return names;
  }
  std::string line;
  for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
    if (c == '\n') {
      names.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  const int status = ::pclose(pipe);
  if (status != 0) {
    ADD_FAILURE() << "python3 could not read " << archive << ": " << line;
    names.clear();
  }
  return names;
}

// `size` bytes that do not compress, the same for the same seed.
inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(generator() & 0xFF);
  }
  return bytes;
}

// Every file and folder below `folder` with its content, to compare an
// installation before and after.
inline std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    files[fs::relative(entry.path(), folder).string()] =
        entry.is_regular_file() ? ReadFile(entry.path()) : std::string("<folder>");
  }
  return files;
}

// Everything in `folder` (names only, sorted), to see what a step left behind.
inline std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TransferTest : public ::testing::Test {
 public:
  void SetUp() override {
    ::tzset();
    clock_.SetUnixSeconds(kExportSeconds);
    WriteFile(install_ / "VelaServer.exe", "server");
    WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"389\"/>");
    WriteFile(install_ / "config/Replicators.xml", "<Replicators/>");
    // Listed in the catalogue but never exported.
    WriteFile(install_ / "config/AccessProfiles.xml", "<Profiles/>");
    WriteFile(install_ / "config/LDAPDatabase.xml", "<Ldap/>");
    WriteFile(install_ / "config/velalocations.xml", "<Locations/>");
    WriteFile(install_ / "databases/veladatabase.db", std::string(100000, 'v'));
    WriteFile(install_ / "databases/userdatabase.db", std::string(5000, 'u'));
    registry_ = OpenSystemRegistry();
    ASSERT_TRUE(registry_);
    ASSERT_EQ(WriteRegistryString(*registry_, RegistryRoot::kLocalMachine, kServerBranch, L"Port",
                                  L"389"),
              kRegOk);
    ASSERT_EQ(WriteRegistryString(*registry_, RegistryRoot::kCurrentUser, kServerBranch, L"Layout",
                                  L"wide"),
              kRegOk);
    ASSERT_TRUE(engine_.Init(installFolder()));
    logger_.Clear();
  }

  std::wstring installFolder() const { return install_.wstring() + L"/"; }
  std::wstring InstallPath(std::string_view relative) const {
    return (install_ / relative).wstring();
  }
  std::wstring RegistryString(RegistryRoot root, std::wstring_view path, std::wstring_view name) {
    std::wstring value;
    return ReadRegistryString(*registry_, root, path, name, value) == kRegOk ? value : L"<missing>";
  }
  // The texts of the messages from `source`, in order, each prefixed with
  // its kind ("I ", "W ", "E ", "D ").
  std::vector<std::wstring> MessagesFrom(std::wstring_view source) const {
    std::vector<std::wstring> texts;
    for (const RecordedMessage& m : logger_.messages()) {
      if (m.source == source) {
        const wchar_t* kind = m.kind == KLogKind::kInfo      ? L"I "
                              : m.kind == KLogKind::kWarning ? L"W "
                              : m.kind == KLogKind::kError   ? L"E "
                                                             : L"D ";
        texts.push_back(kind + m.text);
      }
    }
    return texts;
  }

  // Declared before the time zone, so that the zone is read again once the
  // test's zone is gone.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }
  } zoneReset_;
  TempDir dir_;
  fs::path install_ = dir_.path() / "srv";
  ScopedEnv zone_{"TZ", "UTC"};
  ScopedEnv sysroot_{"PORTAVO_SYSROOT", (dir_.path() / "sysroot").string()};
  ScopedEnv tool_{"PORTAVO_REG_TOOL", PORTAVO_REG_PROGRAM};
  std::unique_ptr<Registry> registry_;
  RecordingLogger logger_;
  FakeClock clock_;
  TransferEngine engine_{&logger_, clock_};
};

}  // namespace portavo::testing
