#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/config_transfer.h"
#include "testing/recording_logger.h"
#include "testing/temp_dir.h"
#include "util/system_error.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using portavo::testing::ReadFile;
using portavo::testing::RecordingLogger;
using portavo::testing::ScopedEnv;
using portavo::testing::TempDir;

class Engine final : public KConfigTransfer {
 public:
  using KConfigTransfer::KConfigTransfer;
};

constexpr std::wstring_view kKey = L"HKLM\\Software\\KELVARO\\Velastore3.5\\Server";

class RegistryToolRunnerTest : public ::testing::Test {
 protected:
  // A stand-in for the registry tool: records its arguments one a line in
  // "args" beside itself, then runs `body`.
  std::string WriteTool(std::string_view body) {
    const fs::path tool = dir_.path() / "tool.sh";
    portavo::testing::WriteFile(tool,
                                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"" +
                                    (dir_.path() / "args").string() + "\"\n" + std::string(body));
    fs::permissions(tool, fs::perms::owner_all);
    return tool.string();
  }
  std::string RecordedArgs() const { return ReadFile(dir_.path() / "args"); }

  // The warning for `program` and `command` with `reason`, character for
  // character.
  static std::wstring Warning(const std::string& program, std::wstring_view command,
                              std::wstring_view reason) {
    return L"'" + fs::path(program).wstring() + L" " + std::wstring(command) + L"' \r\n \r\n" +
           std::wstring(reason);
  }

  void ExpectOneWarning(const std::wstring& text) {
    ASSERT_EQ(logger_.messages().size(), 1u);
    const portavo::testing::RecordedMessage& message = logger_.messages().front();
    EXPECT_EQ(message.kind, KLogKind::kWarning);
    EXPECT_EQ(message.source, L"KConfigTransfer::ExecuteRegExe");
    EXPECT_EQ(message.text, text);
  }

  TempDir dir_;
  RecordingLogger logger_;
  Engine engine_{&logger_};
};

TEST_F(RegistryToolRunnerTest, RunsTheExportAndImportCommands) {
  ScopedEnv tool("PORTAVO_REG_TOOL", WriteTool("echo 'The operation completed successfully.'\n"));
  const std::wstring file = dir_.Wide("~mrA1.tmp");
  EXPECT_TRUE(engine_.ExecuteRegExe(kKey, true, file));
  EXPECT_EQ(RecordedArgs(), "EXPORT\nHKLM\\Software\\KELVARO\\Velastore3.5\\Server\n" +
                                dir_.path().string() + "/~mrA1.tmp\n/Y\n");

  const std::wstring imported = dir_.Wide("~mcB2.tmp/~mrA1.tmp");
  EXPECT_TRUE(engine_.ExecuteRegExe(L"", false, imported));
  EXPECT_EQ(RecordedArgs(), "IMPORT\n" + dir_.path().string() + "/~mcB2.tmp/~mrA1.tmp\n");
  // Success text is dropped; nothing is logged.
  EXPECT_TRUE(logger_.messages().empty());
}

TEST_F(RegistryToolRunnerTest, APathCannotAddArgumentsOfItsOwn) {
  ScopedEnv tool("PORTAVO_REG_TOOL", WriteTool("exit 0\n"));
  EXPECT_TRUE(engine_.ExecuteRegExe(L"HKLM\\a\"b", true, L"/srv/x\" /Y \"y\\"));
  EXPECT_EQ(RecordedArgs(), "EXPORT\nHKLM\\a\"b\n/srv/x\" /Y \"y\\\n/Y\n");
}

TEST_F(RegistryToolRunnerTest, AFailingToolIsReportedWithItsOwnText) {
  const std::string program = WriteTool(
      "echo ' ERROR: The system was unable to find the specified registry key.\t' >&2\n"
      "exit 1\n");
  ScopedEnv tool("PORTAVO_REG_TOOL", program);
  const std::wstring file = dir_.Wide("~mrA1.tmp");
  EXPECT_FALSE(engine_.ExecuteRegExe(kKey, true, file));
  ExpectOneWarning(Warning(program, L"EXPORT \"" + std::wstring(kKey) + L"\" \"" + file + L"\" /Y",
                           L"ERROR: The system was unable to find the specified registry key."));
}

TEST_F(RegistryToolRunnerTest, ASilentFailureIsExplainedByItsExitCode) {
  const std::string program = WriteTool("exit 1\n");
  ScopedEnv tool("PORTAVO_REG_TOOL", program);
  const std::wstring file = dir_.Wide("~mrA1.tmp");
  EXPECT_FALSE(engine_.ExecuteRegExe(L"", false, file));
  ExpectOneWarning(
      Warning(program, L"IMPORT \"" + file + L"\"", L"Operation not permitted (0x00000001)"));
  EXPECT_EQ(GetSystemErrorText(1, true), L"Operation not permitted (0x00000001)");
}

TEST_F(RegistryToolRunnerTest, OutputThatIsNoUtf8StillExplains) {
  const std::string program = WriteTool("printf 'Fehler: \\374ber\\n'\nexit 2\n");
  ScopedEnv tool("PORTAVO_REG_TOOL", program);
  EXPECT_FALSE(engine_.ExecuteRegExe(L"", false, L"/f"));
  ExpectOneWarning(Warning(program, L"IMPORT \"/f\"", L"Fehler: \uFFFDber"));
}

TEST_F(RegistryToolRunnerTest, AToolThatCannotStartIsReportedWithTheReason) {
  const std::string program = (dir_.path() / "no-such-tool").string();
  ScopedEnv tool("PORTAVO_REG_TOOL", program);
  EXPECT_FALSE(engine_.ExecuteRegExe(kKey, true, L"/f"));
  ExpectOneWarning(Warning(program, L"EXPORT \"" + std::wstring(kKey) + L"\" \"/f\" /Y",
                           L"No such file or directory (0x00000002)"));
}

TEST_F(RegistryToolRunnerTest, TheToolIsLookedForBesideTheRunningProgram) {
  ScopedEnv tool("PORTAVO_REG_TOOL", std::nullopt);
  const std::string expected =
      (fs::read_symlink("/proc/self/exe").parent_path() / "portavo-reg").string();
  if (fs::exists(expected)) {
    GTEST_SKIP() << "a registry tool stands beside the test program";
  }
  EXPECT_FALSE(engine_.ExecuteRegExe(L"", false, L"/f"));
  ExpectOneWarning(Warning(expected, L"IMPORT \"/f\"", L"No such file or directory (0x00000002)"));
}

}  // namespace
}  // namespace portavo
