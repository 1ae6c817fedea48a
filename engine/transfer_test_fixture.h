// The fixture of the export and import tests: a real installation in a
// temporary folder (server executable, config/, databases/), the registry
// with both server branches filled, the real registry tool, a fake clock
// standing at 2016-03-02 09:05:03 in a UTC time zone, and an independent
// reader of archives. On POSIX the registry lives in a temporary system root,
// the tool is portavo-reg and the reader Python's zipfile; on Windows they are
// the system's registry (both server branches deleted before and after each
// case, so that no case sees another's), reg.exe and minizip's unzip API.
#pragma once

#include <time.h>

#ifdef _WIN32
#include <minizip/unzip.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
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

// The folder separator of the system's paths, as the engine writes it.
inline const std::wstring kNativeSeparator(1, fs::path::preferred_separator);

// A relative path written with "/" in the system's own form.
inline fs::path Native(std::string_view relative) { return fs::path(relative).make_preferred(); }

// The names of the entries in an archive, in archive order, as an independent
// reader sees them after checking every entry's CRC; empty when it cannot read
// the archive.
#ifdef _WIN32
inline std::vector<std::string> ListArchive(const fs::path& archive) {
  std::vector<std::string> names;
  // The test's paths are ASCII: the C library's narrow open takes them.
  unzFile zip = unzOpen64(archive.string().c_str());
  if (zip == nullptr) {
    ADD_FAILURE() << "minizip could not open " << archive;
    return names;
  }
  std::string failure;
  int at = unzGoToFirstFile(zip);
  for (; at == UNZ_OK; at = unzGoToNextFile(zip)) {
    char name[1024];
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzOpenCurrentFile(zip) != UNZ_OK) {
      failure = "cannot open entry " + std::to_string(names.size());
      break;
    }
    // Read to the end: only then does closing the entry compare its CRC.
    char buffer[1 << 16];
    int got = 0;
    while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
    }
    const int closed = unzCloseCurrentFile(zip);
    if (got < 0 || closed != UNZ_OK) {
      failure = std::string(name) + (closed == UNZ_CRCERROR ? ": bad CRC" : ": unreadable");
      break;
    }
    names.emplace_back(name);
  }
  if (failure.empty() && at != UNZ_END_OF_LIST_OF_FILE) {
    failure = "damaged central directory (" + std::to_string(at) + ")";
  }
  unzClose(zip);
  if (!failure.empty()) {
    ADD_FAILURE() << "minizip could not read " << archive << ": " << failure;
    names.clear();
  }
  return names;
}

// The content of the entry `name` as minizip reads it; "<unreadable>" when it
// cannot (the POSIX build asks Python's zipfile, testing/temp_dir.h).
inline std::string ReadArchiveEntry(const fs::path& archive, const std::string& name) {
  unzFile zip = unzOpen64(archive.string().c_str());
  if (zip == nullptr) {
    return "<unreadable>";
  }
  std::string content;
  bool read = unzLocateFile(zip, name.c_str(), 1) == UNZ_OK && unzOpenCurrentFile(zip) == UNZ_OK;
  if (read) {
    char buffer[1 << 16];
    int got = 0;
    while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
      content.append(buffer, static_cast<std::size_t>(got));
    }
    read = unzCloseCurrentFile(zip) == UNZ_OK && got == 0;
  }
  unzClose(zip);
  return read ? content : "<unreadable>";
}
#else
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
#endif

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
#ifdef _WIN32
    // Windows takes local time from the system's zone, not from TZ.
    if (FormatLocalTime(kExportSeconds, L"%H%M") != L"0905") {
      GTEST_SKIP() << "the cases' times are UTC: the system's time zone must be UTC";
    }
#endif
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
    ASSERT_NO_FATAL_FAILURE(DeleteServerBranches());
    ASSERT_EQ(WriteRegistryString(*registry_, RegistryRoot::kLocalMachine, kServerBranch, L"Port",
                                  L"389"),
              kRegOk);
    ASSERT_EQ(WriteRegistryString(*registry_, RegistryRoot::kCurrentUser, kServerBranch, L"Layout",
                                  L"wide"),
              kRegOk);
    ASSERT_TRUE(engine_.Init(installFolder()));
    logger_.Clear();
  }

  void TearDown() override {
    if (HasFailure()) {
      // What the engine said explains most failures.
      for (const std::wstring& text : MessagesFrom(L"")) {
        std::cerr << "  engine: " << Narrow(text) << "\n";
      }
    }
    if (registry_) {
      DeleteServerBranches();
    }
  }

  // On Windows the registry is the machine's, shared by every case: each one
  // starts without the server's branches and leaves none behind. On POSIX
  // each case has a fresh system root, and this changes nothing.
  void DeleteServerBranches() {
    for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
      const RegStatus status = registry_->DeleteKey(root, kServerBranch);
      ASSERT_TRUE(status == kRegOk || status == kRegNotFound) << status;
    }
  }

  // State B of the transaction tests, where the archive of the installation
  // as SetUp made it (state A) differs from every file it carries: the
  // configuration changed and one of its files gone (an import adds it), the
  // databases changed, a registry value changed and one more there, and no
  // user branch (an import adds it).
  void MoveToStateB() {
    fs::create_directories(install_ / "config");
    WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"636\"/>");
    fs::remove(install_ / "config/Replicators.xml");
    WriteFile(install_ / "databases/veladatabase.db", std::string(70000, 'b'));
    WriteFile(install_ / "databases/userdatabase.db", "user b");
    fs::permissions(install_ / "databases/userdatabase.db", fs::perms(0640));
    ASSERT_EQ(WriteRegistryString(*registry_, RegistryRoot::kLocalMachine, kServerBranch, L"Port",
                                  L"636"),
              kRegOk);
    ASSERT_EQ(
        WriteRegistryString(*registry_, RegistryRoot::kLocalMachine, kServerBranch, L"Extra", L"b"),
        kRegOk);
    const RegStatus removed = registry_->DeleteKey(RegistryRoot::kCurrentUser, kServerBranch);
    ASSERT_TRUE(removed == kRegOk || removed == kRegNotFound);
  }

  // The installation folder as the engine gives it back, with the native
  // separator at its end.
  std::wstring installFolder() const { return install_.wstring() + kNativeSeparator; }
  // A file of the installation; `relative` is written with "/".
  std::wstring InstallPath(std::string_view relative) const {
    return (install_ / Native(relative)).wstring();
  }
  std::wstring RegistryString(RegistryRoot root, std::wstring_view path, std::wstring_view name) {
    std::wstring value;
    return ReadRegistryString(*registry_, root, path, name, value) == kRegOk ? value : L"<missing>";
  }
  // The texts of the messages from `source`, in order, each prefixed with
  // its kind ("I ", "W ", "E ", "D "); every message for an empty source.
  std::vector<std::wstring> MessagesFrom(std::wstring_view source) const {
    std::vector<std::wstring> texts;
    for (const RecordedMessage& m : logger_.messages()) {
      if (source.empty() || m.source == source) {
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
#ifdef _WIN32
  ScopedEnv tool_{"PORTAVO_REG_TOOL", std::nullopt};  // the system's reg.exe
#else
  ScopedEnv tool_{"PORTAVO_REG_TOOL", PORTAVO_REG_PROGRAM};
#endif
  std::unique_ptr<Registry> registry_;
  RecordingLogger logger_;
  FakeClock clock_;
  TransferEngine engine_{&logger_, clock_};
};

}  // namespace portavo::testing
