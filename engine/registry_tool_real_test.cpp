// ExecuteRegExe against the real registry tool and a registry in a temporary
// system root: a branch saved into a file and loaded back.
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/config_transfer.h"
#include "platform/registry.h"
#include "testing/recording_logger.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using portavo::testing::RecordingLogger;
using portavo::testing::ScopedEnv;
using portavo::testing::TempDir;

class Engine final : public KConfigTransfer {
 public:
  using KConfigTransfer::KConfigTransfer;
};

// Without a root: the registry calls take the root separately, while the tool's key path gets
// "HKLM\\" or "HKCU\\" put before it.
constexpr std::wstring_view kBranch = L"Software\\KELVARO\\Velastore3.5\\Server";

class RealRegistryToolTest : public ::testing::Test {
 protected:
  // Members are built top down: dir_ comes first because sysroot_ takes its path from it, and
  // logger_ precedes engine_, which holds its address.
  TempDir dir_;
  ScopedEnv sysroot_{"PORTAVO_SYSROOT", (dir_.path() / "sysroot").string()};
  ScopedEnv tool_{"PORTAVO_REG_TOOL", PORTAVO_REG_PROGRAM};
  RecordingLogger logger_;
  Engine engine_{&logger_};
};

TEST_F(RealRegistryToolTest, ExportsAndImportsABranch) {
  auto registry = OpenSystemRegistry();
  ASSERT_TRUE(registry);
  ASSERT_EQ(WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kBranch, L"Port", L"389"),
            kRegOk);
  // A DWORD in a subkey beside the string above shows that the export covers nested keys and both
  // value types.
  ASSERT_EQ(WriteRegistryDword(*registry, RegistryRoot::kLocalMachine,
                               std::wstring(kBranch) + L"\\Replication", L"Enabled", 1),
            kRegOk);

  const std::wstring file = dir_.Wide("~mr1.tmp");
  portavo::testing::WriteFile(file, "");  // the export replaces an existing file
  ASSERT_TRUE(engine_.ExecuteRegExe(L"HKLM\\" + std::wstring(kBranch), true, file));
  // The file was empty before, so its size proves that the tool wrote to it.
  EXPECT_GT(fs::file_size(file), 100u);

  // With the branch gone, the reads below can succeed only on what the import restores.
  ASSERT_EQ(registry->DeleteKey(RegistryRoot::kLocalMachine, kBranch), kRegOk);
  // An import ignores the key path; the file itself names the branch.
  ASSERT_TRUE(engine_.ExecuteRegExe(L"", false, file));
  std::wstring port;
  EXPECT_EQ(ReadRegistryString(*registry, RegistryRoot::kLocalMachine, kBranch, L"Port", port),
            kRegOk);
  EXPECT_EQ(port, L"389");
  std::uint32_t enabled = 0;
  EXPECT_EQ(ReadRegistryDword(*registry, RegistryRoot::kLocalMachine,
                              std::wstring(kBranch) + L"\\Replication", L"Enabled", enabled),
            kRegOk);
  EXPECT_EQ(enabled, 1u);
  EXPECT_TRUE(logger_.messages().empty());
}

TEST_F(RealRegistryToolTest, AMissingBranchIsReportedWithTheToolsLine) {
  const std::wstring file = dir_.Wide("~mr2.tmp");
  EXPECT_FALSE(engine_.ExecuteRegExe(L"HKCU\\" + std::wstring(kBranch), true, file));
  // Fatal, because the next line indexes the first message.
  ASSERT_EQ(logger_.messages().size(), 1u);
  const std::wstring& text = logger_.messages()[0].text;
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(L"'" + fs::path(PORTAVO_REG_PROGRAM).wstring() + L" EXPORT \"HKCU\\", 0), 0u)
      << std::string(text.begin(), text.end());
  // "ERROR: " right after the separator shows that the reason is the tool's output, not the exit
  // code's text.
  EXPECT_NE(text.find(L"' \r\n \r\nERROR: "), std::wstring::npos);
}

}  // namespace
}  // namespace portavo
