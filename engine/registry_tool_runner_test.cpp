#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/config_transfer.h"
#include "platform/registry/registry.h"
#include "testing/recording_logger.h"
#include "testing/temp_dir.h"
#include "util/system_error.h"
#include "util/text.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using portavo::testing::ReadFile;
using portavo::testing::RecordingLogger;
using portavo::testing::ScopedEnv;
using portavo::testing::TempDir;

std::string Utf8(std::wstring_view text) { return WideToUtf8Lenient(text); }

class Engine final : public KConfigTransfer {
 public:
  using KConfigTransfer::KConfigTransfer;
};

constexpr std::wstring_view kKey = L"HKLM\\Software\\KELVARO\\Velastore3.5\\Server";

class RegistryToolRunnerTest : public ::testing::Test {
 protected:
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

// The engine's side of the tool against a stand-in (testing/stand_in_reg_tool.cpp)
// that records what it was given, one argument a line, and answers as told.
class StandInToolTest : public RegistryToolRunnerTest {
 protected:
  // Makes the stand-in the tool, writing `out` to standard output and `err`
  // to standard error (with its escapes) and ending with `code`; its path.
  std::string StandIn(std::string_view out, std::string_view err = {}, int code = 0) {
    answer_.clear();
    answer_.push_back(std::make_unique<ScopedEnv>("PORTAVO_STAND_IN_STDOUT", std::string(out)));
    answer_.push_back(std::make_unique<ScopedEnv>("PORTAVO_STAND_IN_STDERR", std::string(err)));
    answer_.push_back(std::make_unique<ScopedEnv>("PORTAVO_STAND_IN_EXIT", std::to_string(code)));
    return PORTAVO_STAND_IN_REG_TOOL;
  }
  std::string RecordedArgs() const { return ReadFile(dir_.path() / "args"); }

  ScopedEnv tool_{"PORTAVO_REG_TOOL", PORTAVO_STAND_IN_REG_TOOL};
  ScopedEnv args_{"PORTAVO_STAND_IN_ARGS", (dir_.path() / "args").string()};
  ScopedEnv noFailure_{"PORTAVO_STAND_IN_FAIL", std::nullopt};
  std::vector<std::unique_ptr<ScopedEnv>> answer_;
};

TEST_F(StandInToolTest, RunsTheExportAndImportCommands) {
  StandIn("The operation completed successfully.\\n");
  const std::wstring file = dir_.Wide("~mrA1.tmp");
  EXPECT_TRUE(engine_.ExecuteRegExe(kKey, true, file));
  EXPECT_EQ(RecordedArgs(),
            "EXPORT\nHKLM\\Software\\KELVARO\\Velastore3.5\\Server\n" + Utf8(file) + "\n/Y\n");

  const std::wstring imported = dir_.Wide("~mcB2.tmp/~mrA1.tmp");
  EXPECT_TRUE(engine_.ExecuteRegExe(L"", false, imported));
  EXPECT_EQ(RecordedArgs(), "IMPORT\n" + Utf8(imported) + "\n");
  // Success text is dropped; nothing is logged.
  EXPECT_TRUE(logger_.messages().empty());
}

TEST_F(StandInToolTest, APathCannotAddArgumentsOfItsOwn) {
  StandIn("");
  EXPECT_TRUE(engine_.ExecuteRegExe(L"HKLM\\a\"b", true, L"/srv/x\" /Y \"y\\"));
  EXPECT_EQ(RecordedArgs(), "EXPORT\nHKLM\\a\"b\n/srv/x\" /Y \"y\\\n/Y\n");
}

TEST_F(StandInToolTest, AFailingToolIsReportedWithItsOwnText) {
  const std::string program =
      StandIn("", " ERROR: The system was unable to find the specified registry key.\\t\\n", 1);
  const std::wstring file = dir_.Wide("~mrA1.tmp");
  EXPECT_FALSE(engine_.ExecuteRegExe(kKey, true, file));
  ExpectOneWarning(Warning(program, L"EXPORT \"" + std::wstring(kKey) + L"\" \"" + file + L"\" /Y",
                           L"ERROR: The system was unable to find the specified registry key."));
}

TEST_F(StandInToolTest, ASilentFailureIsExplainedByItsExitCode) {
  const std::string program = StandIn("", "", 1);
  const std::wstring file = dir_.Wide("~mrA1.tmp");
  EXPECT_FALSE(engine_.ExecuteRegExe(L"", false, file));
  ExpectOneWarning(Warning(program, L"IMPORT \"" + file + L"\"", GetSystemErrorText(1, true)));
#ifndef _WIN32
  EXPECT_EQ(GetSystemErrorText(1, true), L"Operation not permitted (0x00000001)");
#endif
}

TEST_F(StandInToolTest, OutputThatIsNoUtf8StillExplains) {
  const std::string program = StandIn("Fehler: \\xfcber\\n", "", 2);
  EXPECT_FALSE(engine_.ExecuteRegExe(L"", false, L"/f"));
  ExpectOneWarning(Warning(program, L"IMPORT \"/f\"", L"Fehler: \uFFFDber"));
}

// The reason a missing program gives: on Windows the system's text for it
// (Wine's "File not found.").
#ifdef _WIN32
const std::wstring kNoSuchProgram = GetSystemErrorText(ENOENT, true);
#else
const std::wstring kNoSuchProgram = L"No such file or directory (0x00000002)";
#endif

TEST_F(RegistryToolRunnerTest, AToolThatCannotStartIsReportedWithTheReason) {
  const std::string program = (dir_.path() / "no-such-tool.exe").string();
  ScopedEnv tool("PORTAVO_REG_TOOL", program);
  EXPECT_FALSE(engine_.ExecuteRegExe(kKey, true, L"/f"));
  ExpectOneWarning(
      Warning(program, L"EXPORT \"" + std::wstring(kKey) + L"\" \"/f\" /Y", kNoSuchProgram));
}

#ifdef _WIN32
// Without another tool named, the engine runs the system's reg.exe.
TEST_F(RegistryToolRunnerTest, TheToolIsTheSystemsRegExe) {
  ScopedEnv tool("PORTAVO_REG_TOOL", std::nullopt);
  const fs::path missing = dir_.path() / "Windows";
  ScopedEnv systemRoot("SystemRoot", missing.string());
  EXPECT_FALSE(engine_.ExecuteRegExe(L"", false, L"C:\\f"));
  ExpectOneWarning(
      Warning((missing / "System32" / "reg.exe").string(), L"IMPORT \"C:\\f\"", kNoSuchProgram));
}
#else
TEST_F(RegistryToolRunnerTest, TheToolIsLookedForBesideTheRunningProgram) {
  ScopedEnv tool("PORTAVO_REG_TOOL", std::nullopt);
  const std::string expected =
      (fs::read_symlink("/proc/self/exe").parent_path() / "portavo-reg").string();
  if (fs::exists(expected)) {
    GTEST_SKIP() << "a registry tool stands beside the test program";
  }
  EXPECT_FALSE(engine_.ExecuteRegExe(L"", false, L"/f"));
  ExpectOneWarning(Warning(expected, L"IMPORT \"/f\"", kNoSuchProgram));
}
#endif

constexpr std::wstring_view kBranch = L"Software\\KELVARO\\Velastore3.5\\Server";

// On Windows the registry is the machine's: no branch of an earlier run is
// there at the start, and none is left at the end.
struct BranchRemover {
  explicit BranchRemover(Registry& opened) : registry(opened) { Remove(); }
  ~BranchRemover() { Remove(); }
  void Remove() const { registry.DeleteKey(RegistryRoot::kLocalMachine, kBranch); }
  Registry& registry;
};

class RealToolTest : public RegistryToolRunnerTest {
 protected:
  // The system's registry tool (on POSIX ours, in a system root of the
  // test's own).
  static std::string RealTool() {
#ifdef _WIN32
    const char* windows = std::getenv("SystemRoot");
    return (fs::path(windows != nullptr ? windows : "C:\\Windows") / "System32" / "reg.exe")
        .string();
#else
    return PORTAVO_REG_PROGRAM;
#endif
  }

  ScopedEnv sysroot_{"PORTAVO_SYSROOT", (dir_.path() / "sysroot").string()};
};

// The stand-in's second mode, which the recovery's tests use: the chosen run
// of an operation fails, every other one is the real tool's.
TEST_F(RealToolTest, TheStandInFailsTheChosenRunAndPassesTheOthersOn) {
  ScopedEnv tool("PORTAVO_REG_TOOL", PORTAVO_STAND_IN_REG_TOOL);
  ScopedEnv fail("PORTAVO_STAND_IN_FAIL", "import:2");
  ScopedEnv count("PORTAVO_STAND_IN_COUNT", (dir_.path() / "runs").string());
  ScopedEnv real("PORTAVO_STAND_IN_REAL_TOOL", RealTool());
  auto registry = OpenSystemRegistry();
  ASSERT_TRUE(registry);
  const BranchRemover branchRemover{*registry};
  ASSERT_EQ(WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kBranch, L"Port", L"389"),
            kRegOk);
  const std::wstring file = dir_.Wide("~mr1.tmp");
  ASSERT_TRUE(engine_.ExecuteRegExe(kKey, true, file));

  struct Run {
    const char* name;
    bool loads;
  };
  for (const Run run :
       {Run{"first import", true}, Run{"second import", false}, Run{"third import", true}}) {
    SCOPED_TRACE(run.name);
    branchRemover.Remove();
    logger_.Clear();
    EXPECT_EQ(engine_.ExecuteRegExe(L"", false, file), run.loads);
    std::wstring port;
    EXPECT_EQ(ReadRegistryString(*registry, RegistryRoot::kLocalMachine, kBranch, L"Port", port),
              run.loads ? kRegOk : kRegNotFound);
    if (run.loads) {
      EXPECT_TRUE(logger_.messages().empty());
    } else {
      ExpectOneWarning(Warning(PORTAVO_STAND_IN_REG_TOOL, L"IMPORT \"" + file + L"\"",
                               L"ERROR: run 2 of IMPORT failed on purpose."));
    }
  }
}

// The real registry tool against the registry (on POSIX one in a temporary
// system root; on Windows the system's, with reg.exe): a branch saved into a
// file, deleted, and loaded back.
TEST_F(RealToolTest, TheRealToolSavesAndLoadsABranch) {
  const std::string program = RealTool();
  ScopedEnv tool("PORTAVO_REG_TOOL", program);
  auto registry = OpenSystemRegistry();
  ASSERT_TRUE(registry);
  const BranchRemover branchRemover{*registry};
  const std::wstring subkey = std::wstring(kBranch) + L"\\Replication";
  ASSERT_EQ(WriteRegistryString(*registry, RegistryRoot::kLocalMachine, kBranch, L"Port", L"389"),
            kRegOk);
  ASSERT_EQ(WriteRegistryDword(*registry, RegistryRoot::kLocalMachine, subkey, L"Enabled", 1),
            kRegOk);

  const std::wstring file = dir_.Wide("~mr1.tmp");
  portavo::testing::WriteFile(file, "");  // the export replaces an existing file
  ASSERT_TRUE(engine_.ExecuteRegExe(kKey, true, file));
  EXPECT_GT(fs::file_size(file), 100u);
  ASSERT_EQ(registry->DeleteKey(RegistryRoot::kLocalMachine, kBranch), kRegOk);
  ASSERT_TRUE(engine_.ExecuteRegExe(L"", false, file));
  std::wstring port;
  EXPECT_EQ(ReadRegistryString(*registry, RegistryRoot::kLocalMachine, kBranch, L"Port", port),
            kRegOk);
  EXPECT_EQ(port, L"389");
  std::uint32_t enabled = 0;
  EXPECT_EQ(ReadRegistryDword(*registry, RegistryRoot::kLocalMachine, subkey, L"Enabled", enabled),
            kRegOk);
  EXPECT_EQ(enabled, 1u);
  EXPECT_TRUE(logger_.messages().empty());

  // A branch that does not exist: the tool's own error line is the reason
  // ("ERROR: ..." from portavo-reg and Windows' reg.exe; Wine's says
  // "reg: Unable to find the specified registry key").
  logger_.Clear();
  EXPECT_FALSE(engine_.ExecuteRegExe(L"HKCU\\Software\\Missing", true, dir_.Wide("~mr2.tmp")));
  ASSERT_EQ(logger_.messages().size(), 1u);
  const std::wstring& text = logger_.messages()[0].text;
  const std::wstring head = L"'" + fs::path(program).wstring() +
                            L" EXPORT \"HKCU\\Software\\Missing\" \"" + dir_.Wide("~mr2.tmp") +
                            L"\" /Y' \r\n \r\n";
  EXPECT_EQ(text.rfind(head, 0), 0u) << std::string(text.begin(), text.end());
  EXPECT_GT(text.size(), head.size() + 10);
#ifndef _WIN32
  EXPECT_EQ(text.substr(head.size(), 7), L"ERROR: ");
#endif
}

}  // namespace
}  // namespace portavo
