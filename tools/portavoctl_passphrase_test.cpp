// portavoctl's passphrase as the program handles it without a server: list
// and verify opening an encrypted archive, the options that go together,
// and the prompt on a terminal (what ends it early, and an archive that
// needs none). Run in a system root where nothing is registered: a command
// that got as far as activating PortavoConfig would end with 2.
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/pseudo_terminal.h"
#include "testing/temp_dir.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

constexpr char kPassphrase[] = "Marmot-Ladder-3090-PLUM";
constexpr char kNeedsPassphrase[] =
    "The archive is encrypted: give its passphrase with --passphrase-file, PORTAVO_PASSPHRASE or "
    "at the prompt.";

class PortavoctlPassphraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration file and a manifest that lists it without a digest,
    // as someone who knows the passphrase could put them together.
    WriteFile(staging_ / "config/VelastoreServer.xml", "<Server port=\"389\"/>");
    WriteFile(staging_ / "content.xml",
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Velastore version=\"3.5.0.17\" "
              "archive=\"Site1\" dbversion=\"4.0.0.1\" timestamp=\"20160302090503\"><files>"
              "<file>config\\VelastoreServer.xml</file></files><registry/><databases/>"
              "</Velastore>\n");
    WriteArchive(encrypted_, kPassphrase);
    WriteArchive(plain_, "");
    WriteFile(right_, std::string(kPassphrase) + "\n");
    WriteFile(wrong_, "Marmot-Ladder-3090-PEAR\n");
    fs::create_directories(install_);
  }

  void WriteArchive(const fs::path& archive, std::string_view passphrase) {
    CZipper zipper(archive.wstring(), staging_.wstring());
    zipper.SetPassphrase(passphrase);
    ASSERT_TRUE(
        zipper.AddFileUnder((staging_ / "config/VelastoreServer.xml").wstring(), L"config"));
    ASSERT_TRUE(zipper.AddFile((staging_ / "content.xml").wstring()));
    ASSERT_TRUE(zipper.Close());
  }

  // portavoctl with `arguments` through the shell, no terminal on its
  // standard input; the exit code, standard output and error kept.
  int Ctl(const std::string& arguments, const std::string& environment = "") {
    const std::string command = environment + " '" + std::string(PORTAVOCTL_PROGRAM) + "' " +
                                arguments + " </dev/null >'" + (dir_.path() / "out").string() +
                                "' 2>'" + (dir_.path() / "err").string() + "'";
    const int status = std::system(command.c_str());
    out_ = ReadFile(dir_.path() / "out");
    err_ = ReadFile(dir_.path() / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

  testing::TempDir dir_;
  testing::ScopedEnv sysroot_{"PORTAVO_SYSROOT", (dir_.path() / "empty sysroot").string()};
  testing::ScopedEnv noVariable_{"PORTAVO_PASSPHRASE", std::nullopt};
  fs::path staging_ = dir_.path() / "staging";
  fs::path encrypted_ = dir_.path() / "encrypted.zip";
  fs::path plain_ = dir_.path() / "plain.zip";
  fs::path right_ = dir_.path() / "right";
  fs::path wrong_ = dir_.path() / "wrong";
  fs::path install_ = dir_.path() / "install";
  std::string out_;
  std::string err_;
};

// list and verify open an encrypted archive with its passphrase from a
// file or the environment, and refuse without one or with a wrong one. An
// encrypted archive whose manifest records no digests is refused by
// verify even with the right passphrase; a passphrase given for a plain
// archive is refused by verify (an import would refuse it), while list
// shows the archive as it is.
TEST_F(PortavoctlPassphraseTest, ListAndVerifyOpenWithThePassphrase) {
  const std::string enc = Quoted(encrypted_);
  const std::string variable = std::string("PORTAVO_PASSPHRASE='") + kPassphrase + "'";
  struct Case {
    const char* name;
    std::string arguments;
    std::string environment;
    int exitCode;
    std::string expected;  // in standard output (exit 0) or error
  };
  const Case cases[] = {
      {"list, no passphrase", "list " + enc, "", 1,
       "portavoctl: " + std::string(kNeedsPassphrase) + "\n"},
      {"list, a wrong one", "list " + enc + " --passphrase-file " + Quoted(wrong_), "", 1,
       "portavoctl: cannot list '" + encrypted_.string() +
           "': The passphrase does not open this archive.\n"},
      {"list, from the file", "list " + enc + " --passphrase-file " + Quoted(right_), "", 0,
       "encrypted  yes (AES-256)\n"},
      {"list --json, from the environment", "list --json " + enc, variable, 0,
       "\"encrypted\": true"},
      {"list, a plain archive and a passphrase", "list " + Quoted(plain_), variable, 0,
       "encrypted  no\n"},
      {"verify, no passphrase", "verify " + enc, "", 1,
       "portavoctl: " + std::string(kNeedsPassphrase) + "\n"},
      {"verify, a wrong one", "verify " + enc + " --passphrase-file " + Quoted(wrong_), "", 1,
       "The passphrase does not open this archive."},
      {"verify, no digests in the manifest",
       "verify " + enc + " --passphrase-file " + Quoted(right_), "", 1,
       "The entry <config\\VelastoreServer.xml> does not match the archive's manifest: the "
       "archive was changed or damaged."},
      {"verify, a plain archive and a passphrase", "verify " + Quoted(plain_), variable, 1,
       "is not encrypted, but a passphrase was given for it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ctl(c.arguments, c.environment), c.exitCode) << out_ << err_;
    EXPECT_NE((c.exitCode == 0 ? out_ : err_).find(c.expected), std::string::npos) << out_ << err_;
    EXPECT_EQ((out_ + err_).find(kPassphrase), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(install_)) << "verify changes nothing";
}

// Options that do not go together are a usage error, before anything.
TEST_F(PortavoctlPassphraseTest, APassphraseFileOnExportNeedsEncrypt) {
  const fs::path archive = dir_.path() / "New.zip";
  EXPECT_EQ(Ctl("export " + Quoted(archive) + " --install-dir " + Quoted(install_) +
                " --passphrase-file " + Quoted(right_)),
            2);
  EXPECT_EQ(err_, "portavoctl: --passphrase-file goes with --encrypt on export\n");
  EXPECT_FALSE(fs::exists(archive));
}

// On a terminal: Ctrl-C at the prompt ends portavoctl by the signal (130)
// and the end of the input is no passphrase (1), both before anything is
// activated; list asks once and shows nothing typed; an archive that is
// not encrypted is never asked for (the import then goes on to activate,
// which fails here: 2). However the prompt ends, the terminal echoes again.
TEST_F(PortavoctlPassphraseTest, ThePromptOnATerminal) {
  const fs::path archive = dir_.path() / "New.zip";
  const std::string folder = install_.string();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* prompt;  // nullptr: none asked
    std::string typed;   // "^C": the interrupt character
    int exitCode;
    std::string said;
  };
  const Case cases[] = {
      {"Ctrl-C, export",
       {"export", archive.string(), "--install-dir", folder, "--encrypt"},
       "Passphrase for the new archive: ",
       "^C",
       130,
       "Passphrase for the new archive: "},
      {"the input ends, import",
       {"import", encrypted_.string(), "--install-dir", folder},
       "Passphrase of the archive: ",
       "\x04",
       1,
       "portavoctl: " + std::string(kNeedsPassphrase)},
      {"list",
       {"list", encrypted_.string()},
       "Passphrase of the archive: ",
       std::string(kPassphrase) + "\n",
       0,
       "encrypted  yes (AES-256)"},
      {"a plain archive",
       {"import", plain_.string(), "--install-dir", folder},
       nullptr,
       "",
       2,
       "portavoctl: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {PORTAVOCTL_PROGRAM};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    testing::PseudoTerminalRun ctl;
    ASSERT_TRUE(ctl.Start(argv));
    std::size_t at = 0;
    if (c.prompt != nullptr) {
      at = ctl.ReadUntil(c.prompt);
      ASSERT_NE(at, std::string::npos) << ctl.output();
      if (c.typed == "^C") {
        ASSERT_TRUE(ctl.Interrupt());
      } else {
        ASSERT_TRUE(ctl.TypeText(c.typed));
      }
    }
    EXPECT_EQ(ctl.Wait(), c.exitCode) << ctl.output();
    const std::string& output = ctl.output();
    EXPECT_NE(output.find(c.said, at), std::string::npos) << output;
    EXPECT_EQ(output.find(kPassphrase), std::string::npos) << "echoed: " << output;
    EXPECT_EQ(output.find("The same passphrase again"), std::string::npos) << output;
    if (c.prompt == nullptr) {
      EXPECT_EQ(output.find("Passphrase"), std::string::npos) << output;
    }
    EXPECT_TRUE(ctl.EchoOn()) << "the echo is back";
  }
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(fs::is_empty(install_));
}

}  // namespace
}  // namespace portavo
