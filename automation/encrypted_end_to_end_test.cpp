// Encrypted archives as administrators and an attacker meet them: portavoctl
// exporting under a passphrase, importing, listing the backups and
// restoring with it; the passphrase never showing where another user or a
// later reader could find it (files, logs, messages, the processes'
// command lines and environments); the refusals; the prompt on a terminal;
// and the object's passphrase, which serves one transfer only.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "automation/end_to_end_fixture.h"
#include "automation/portavo_client.h"
#include "testing/pseudo_terminal.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "util/text.h"
#include "zip/unzipper.h"
#include "zip/zipper.h"

namespace portavo {
namespace {

using namespace end_to_end;

// Distinctive enough that finding it anywhere is no accident.
constexpr char kPassphrase[] = "Quokka-Lantern-8841-ZEBRA";
constexpr char kWrongPassphrase[] = "Wombat-Kettle-5512-WRONG";
constexpr char kVariable[] = "PORTAVO_PASSPHRASE";

// The refusals of an encrypted archive.
constexpr char kNeedsPassphraseText[] =
    "The archive is encrypted: give its passphrase with --passphrase-file, PORTAVO_PASSPHRASE or "
    "at the prompt.";
constexpr char kWrongPassphraseText[] = "The passphrase does not open this archive.";

// The prompts as portavoctl asks them.
constexpr std::string_view kNewPrompt = "Passphrase for the new archive: ";
constexpr std::string_view kRepeatPrompt = "The same passphrase again: ";
constexpr std::string_view kOpenPrompt = "Passphrase of the archive: ";

enum class Encryption { kEvery, kNone, kMixed, kUnreadable };

// Whether every entry of `archive` is encrypted with AES, none, or some.
Encryption EncryptionOf(const fs::path& archive) {
  CUnzipper unzipper;
  if (!unzipper.Open(archive.wstring()) || !unzipper.GoToFirstEntry()) {
    return Encryption::kUnreadable;
  }
  int encrypted = 0;
  int plain = 0;
  do {
    ZipEntryInfo info;
    if (!unzipper.GetEntryInfo(info)) {
      return Encryption::kUnreadable;
    }
    ++(info.encrypted() ? encrypted : plain);
  } while (unzipper.GoToNextEntry());
  return plain == 0 ? Encryption::kEvery : encrypted == 0 ? Encryption::kNone : Encryption::kMixed;
}

// `text` as UTF-16LE, the way the registry files and wide texts hold it.
std::string Utf16(std::string_view text) {
  std::string units;
  for (const char c : text) {
    units += c;
    units += '\0';
  }
  return units;
}

// Whether `bytes` holds `secret` as UTF-8 or UTF-16LE.
bool Holds(std::string_view bytes, std::string_view secret) {
  return bytes.find(secret) != std::string_view::npos ||
         bytes.find(Utf16(secret)) != std::string_view::npos;
}

// The files below `folders` that hold `secret`, as UTF-8 or UTF-16LE.
std::vector<std::string> FilesHolding(std::string_view secret,
                                      const std::vector<fs::path>& folders) {
  std::vector<std::string> found;
  for (const fs::path& folder : folders) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) {
        break;
      }
      // The sockets and locks of the system root are not read.
      if (!it->is_regular_file(error)) {
        continue;
      }
      if (Holds(ReadFile(it->path()), secret)) {
        found.push_back(it->path().string());
      }
    }
  }
  return found;
}

// What /proc shows of process `pid`: its "cmdline" or "environ".
std::string ProcessFile(int pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The regions of the memory of process `pid` that hold `secret`, each as
// /proc/PID/maps lists it. Nothing when the memory cannot be read (another
// user's process, or tracing not allowed).
std::optional<std::vector<std::string>> MemoryHolding(int pid, std::string_view secret) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const int memory = ::open((proc + "/mem").c_str(), O_RDONLY);
  if (memory < 0) {
    return std::nullopt;
  }
  std::vector<std::string> found;
  std::ifstream maps(proc + "/maps");
  std::string line;
  bool readSome = false;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string modes;
    fields >> range >> modes;
    const std::size_t dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Unreadable regions, and the huge reservations of a sanitizer's
    // shadow, hold nothing of ours.
    if (modes[0] != 'r' || end - start > (std::uint64_t{1} << 30)) {
      continue;
    }
    // Read a MiB at a time; each piece starts with the end of the one
    // before, so that a secret across two pieces is found.
    const std::size_t overlap = 2 * secret.size();
    std::string window;
    for (std::uint64_t at = start; at < end;) {
      std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 1 << 20)), '\0');
      const ssize_t got = ::pread(memory, piece.data(), piece.size(), static_cast<off_t>(at));
      if (got <= 0) {
        break;
      }
      readSome = true;
      piece.resize(static_cast<std::size_t>(got));
      window = window.substr(window.size() > overlap ? window.size() - overlap : 0) + piece;
      if (Holds(window, secret)) {
        found.push_back(line);
        break;
      }
      at += static_cast<std::uint64_t>(got);
    }
  }
  ::close(memory);
  if (!readSome) {
    return std::nullopt;
  }
  return found;
}

class EncryptedEndToEndTest : public EndToEndTest {
 protected:
  // A passphrase file holding `content`, outside the installation and the
  // system root.
  fs::path PassphraseFile(std::string_view content) {
    const fs::path path = dir_.path() / ("passphrase" + std::to_string(files_++));
    WriteFile(path, content);
    return path;
  }
  // portavoctl with `arguments`, standard input from /dev/null (no
  // terminal to ask at).
  int CtlLine(const std::string& arguments, const std::string& environment = "") {
    return Run(environment + " '" + std::string(PORTAVOCTL_PROGRAM) + "' " + arguments +
               " </dev/null");
  }
  std::string Folder() const { return " --install-dir '" + install_.string() + "'"; }
  static std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

  // Exports the installation encrypted under kPassphrase into `archive`.
  void ExportEncrypted(const fs::path& archive) {
    ASSERT_EQ(CtlLine("export " + Quoted(archive) + Folder() + " --encrypt --passphrase-file " +
                      Quoted(PassphraseFile(std::string(kPassphrase) + "\n"))),
              0)
        << err_;
    ASSERT_EQ(EncryptionOf(archive), Encryption::kEvery);
  }

  // Every log of the installation, one after the other.
  std::string Logs() const {
    std::string logs;
    for (const auto& file : fs::directory_iterator(install_ / "logs")) {
      logs += ReadFile(file.path());
    }
    return logs;
  }

  fs::path sysroot() const { return dir_.path() / "sysroot"; }

  int files_ = 0;
};

// Export under a passphrase from a file, change the installation, import
// with the passphrase in the environment, then restore the backup the
// import wrote (encrypted with the same passphrase, and listed so) with the
// file: the installation is back exactly as it was before the import, and
// the server runs as the service it was.
TEST_F(EncryptedEndToEndTest, ExportImportBackupsAndRestoreUnderOnePassphrase) {
  StartServer(ServerMode::kService);
  const fs::path archive = dir_.path() / "Site1.zip";
  const auto exported = Snapshot(install_);
  const std::string exportedBranches = Branches();
  ExportEncrypted(archive);
  const fs::path file = PassphraseFile(std::string(kPassphrase) + "\r\n");
  ASSERT_EQ(CtlLine("list " + Quoted(archive) + " --passphrase-file " + Quoted(file)), 0) << err_;
  EXPECT_NE(out_.find("encrypted  yes (AES-256)\n"), std::string::npos) << out_;
  ChangeInstallation();
  const auto changed = Snapshot(install_);
  const std::string changedBranches = Branches();

  ASSERT_EQ(CtlLine("import " + Quoted(archive) + Folder(),
                    std::string(kVariable) + "='" + kPassphrase + "'"),
            0)
      << err_;
  EXPECT_TRUE(Snapshot(install_) == exported);
  EXPECT_EQ(Branches(), exportedBranches);
  ASSERT_EQ(BackupCount(), 1u);
  const fs::path backup = BackupsIn(install_ / "backup").front();
  EXPECT_EQ(out_, "imported " + archive.string() + "\nbackup " + backup.string() + "\n");
  EXPECT_EQ(EncryptionOf(backup), Encryption::kEvery);
  ASSERT_EQ(CtlLine("backups" + Folder()), 0) << err_;
  EXPECT_NE(out_.find(backup.filename().string() + "  (encrypted)\n"), std::string::npos) << out_;

  ASSERT_EQ(CtlLine("restore" + Folder() + " --passphrase-file " + Quoted(file)), 0) << err_;
  EXPECT_TRUE(Snapshot(install_) == changed);
  EXPECT_EQ(Branches(), changedBranches);
  EXPECT_TRUE(RunsAs(ServerMode::kService));
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
  // The restore's own backup is under the passphrase too.
  ASSERT_EQ(BackupCount(), 2u);
  EXPECT_EQ(EncryptionOf(BackupsIn(install_ / "backup").back()), Encryption::kEvery);
}

// The passphrase, given in portavoctl's environment, while an encrypted
// export and an import run (each held at a report: its terminal's output
// stopped, so the server waits for the answer) and after: it is not in the
// command line or the environment /proc shows of portavoctl or of the
// local server it started, in no file of the installation (logs at the
// debug level included) or the system root, and not in what portavoctl
// says. What the import unpacked meanwhile is private to its owner. A
// wrong passphrase is not repeated in the refusal either.
TEST_F(EncryptedEndToEndTest, ThePassphraseShowsNowhere) {
  WriteFile(install_ / "databases/veladatabase.db", Incompressible(16 << 20));
  StartServer(ServerMode::kProcess);
  const fs::path archive = dir_.path() / "Site1.zip";
  const std::vector<fs::path> places = {install_, sysroot()};
  struct Case {
    const char* verb;
    const char* heldAfter;  // the terminal's line after which the output is held
    std::vector<std::string> more;
  };
  for (const Case& c : {
           Case{"export", "export: writing the archive", {"--encrypt"}},
           Case{"import", "import: unpacking the archive", {"--always"}},
       }) {
    SCOPED_TRACE(c.verb);
    // The local server this portavoctl uses is one it starts itself.
    ASSERT_TRUE(testing::WaitUntil([] { return PortavoPids().empty(); }));
    const testing::ScopedEnv variable(kVariable, kPassphrase);
    std::vector<std::string> argv = {
        PORTAVOCTL_PROGRAM, c.verb, archive.string(), "--install-dir", install_.string(),
        "--log-level",      "4"};
    argv.insert(argv.end(), c.more.begin(), c.more.end());
    testing::PseudoTerminalRun ctl;
    ASSERT_TRUE(ctl.Start(argv));
    ASSERT_NE(ctl.ReadUntil(c.heldAfter), std::string::npos) << ctl.output();
    ASSERT_TRUE(ctl.HoldOutput());
    ASSERT_TRUE(testing::WaitUntil([&] { return ctl.BlockedWritingToTerminal(); }));

    const std::vector<int> servers = PortavoPids();
    ASSERT_EQ(servers.size(), 1u);
    for (const int pid : {servers[0], ctl.pid()}) {
      SCOPED_TRACE(pid == ctl.pid() ? "portavoctl" : "portavo");
      const std::string environment = ProcessFile(pid, "environ");
      ASSERT_NE(environment.find("PORTAVO_SYSROOT="), std::string::npos) << "it was read";
      EXPECT_EQ(environment.find(kPassphrase), std::string::npos);
      EXPECT_EQ(environment.find(kVariable), std::string::npos);
      const std::string commandLine = ProcessFile(pid, "cmdline");
      ASSERT_FALSE(commandLine.empty());
      EXPECT_EQ(commandLine.find(kPassphrase), std::string::npos);
    }
    EXPECT_EQ(FilesHolding(kPassphrase, places), std::vector<std::string>{});
    // What the import unpacked, decrypted, is its owner's alone.
    int unpacked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      if (fs::relative(entry.path(), install_).string().starts_with("~mc")) {
        ++unpacked;
        EXPECT_EQ(entry.status().permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none)
            << entry.path();
      }
    }
    EXPECT_EQ(unpacked > 0, std::string_view(c.verb) == "import") << unpacked;

    ASSERT_TRUE(ctl.ReleaseOutput());
    EXPECT_EQ(ctl.Wait(), 0) << ctl.output();
    EXPECT_EQ(ctl.output().find(kPassphrase), std::string::npos) << ctl.output();
  }
  ASSERT_EQ(EncryptionOf(archive), Encryption::kEvery);
  ASSERT_EQ(BackupCount(), 1u);

  // A wrong passphrase from a file: refused by the server, and neither it
  // nor the right one is in the refusal.
  ASSERT_EQ(CtlLine("import " + Quoted(archive) + Folder() + " --log-level 4 --passphrase-file " +
                    Quoted(PassphraseFile(kWrongPassphrase))),
            1);
  EXPECT_NE(err_.find(kWrongPassphraseText), std::string::npos) << err_;
  for (const char* secret : {kPassphrase, kWrongPassphrase}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ((out_ + err_).find(secret), std::string::npos) << err_;
    EXPECT_EQ(FilesHolding(secret, places), std::vector<std::string>{});
  }
  // The logs were written (at the debug level), and say nothing of it.
  const std::string logs = Logs();
  EXPECT_NE(logs.find(";32;"), std::string::npos);
  EXPECT_EQ(logs.find(kPassphrase), std::string::npos);
}

// What is refused, with its text and exit 1, before anything changes: the
// files, the registry, the server's process, no backup, nothing left over.
// The refusals portavoctl makes itself come before it activates anything:
// they are made in a system root where nothing is registered (an
// activation there would end with 2).
TEST_F(EncryptedEndToEndTest, RefusalsChangeNothing) {
  StartServer(ServerMode::kService);
  const fs::path archive = dir_.path() / "Site1.zip";
  ExportEncrypted(archive);
  const fs::path plain = dir_.path() / "Plain.zip";
  ASSERT_EQ(Ctl("export", plain), 0) << err_;
  ChangeInstallation();
  const auto files = Snapshot(install_);
  const std::string branches = Branches();
  const std::vector<int> server = ServerPids();
  const std::string bare = "PORTAVO_SYSROOT=" + Quoted(dir_.path() / "bare sysroot");
  const fs::path folder = dir_.path() / "a folder";
  fs::create_directories(folder);
  const fs::path missing = dir_.path() / "missing.txt";
  const fs::path unreadable = PassphraseFile(std::string(kPassphrase) + "\n");
  fs::permissions(unreadable, fs::perms::none);
  const fs::path newArchive = dir_.path() / "New.zip";
  struct Case {
    const char* name;
    std::string arguments;
    std::string environment;
    std::string error;  // standard error, whole
  };
  std::vector<Case> cases = {
      {"import, no passphrase", "import " + Quoted(archive) + Folder(), bare,
       "portavoctl: " + std::string(kNeedsPassphraseText) + "\n"},
      {"import, an empty passphrase file",
       "import " + Quoted(archive) + Folder() + " --passphrase-file " + Quoted(PassphraseFile("")),
       bare, "portavoctl: The passphrase is empty.\n"},
      {"import, a passphrase file whose first line is empty",
       "import " + Quoted(archive) + Folder() + " --passphrase-file " +
           Quoted(PassphraseFile(std::string("\n") + kPassphrase + "\n")),
       bare, "portavoctl: The passphrase is empty.\n"},
      {"import, the passphrase file missing",
       "import " + Quoted(archive) + Folder() + " --passphrase-file " + Quoted(missing), bare,
       "portavoctl: The passphrase file '" + missing.string() +
           "' cannot be read: No such file or directory.\n"},
      {"import, the passphrase file a folder",
       "import " + Quoted(archive) + Folder() + " --passphrase-file " + Quoted(folder), bare,
       "portavoctl: The passphrase file '" + folder.string() +
           "' cannot be read: it is a folder.\n"},
      {"import, a passphrase file not in UTF-8",
       "import " + Quoted(archive) + Folder() + " --passphrase-file " +
           Quoted(PassphraseFile("caf\xE9\n")),
       bare, "portavoctl: The passphrase is not UTF-8 text: save it as UTF-8.\n"},
      {"export --encrypt, a passphrase not in UTF-8",
       "export " + Quoted(newArchive) + Folder() + " --encrypt",
       bare + " " + kVariable + "=$(printf 'caf\\351')",
       "portavoctl: The passphrase is not UTF-8 text: save it as UTF-8.\n"},
      {"restore, no passphrase", "restore " + Quoted(archive) + Folder(), bare,
       "portavoctl: " + std::string(kNeedsPassphraseText) + "\n"},
      {"export --encrypt, no source and no terminal",
       "export " + Quoted(newArchive) + Folder() + " --encrypt", bare,
       "portavoctl: --encrypt needs a passphrase: give it with --passphrase-file, "
       "PORTAVO_PASSPHRASE or at the prompt.\n"},
      {"import, a wrong passphrase",
       "import " + Quoted(archive) + Folder() + " --passphrase-file " +
           Quoted(PassphraseFile(kWrongPassphrase)),
       "",
       "portavoctl: import of " + archive.string() + " failed:\n  " +
           std::string(kWrongPassphraseText) + "\n"},
      {"import, a wrong passphrase in the environment", "import " + Quoted(archive) + Folder(),
       std::string(kVariable) + "=" + kWrongPassphrase,
       "portavoctl: import of " + archive.string() + " failed:\n  " +
           std::string(kWrongPassphraseText) + "\n"},
      {"restore, a wrong passphrase",
       "restore " + Quoted(archive) + Folder() + " --passphrase-file " +
           Quoted(PassphraseFile(kWrongPassphrase)),
       "",
       "portavoctl: restore of " + archive.string() + " failed:\n  " +
           std::string(kWrongPassphraseText) + "\n"},
      // A plain archive put in the place of the encrypted one.
      {"import, a passphrase for a plain archive", "import " + Quoted(plain) + Folder(),
       std::string(kVariable) + "=" + kPassphrase,
       "portavoctl: import of " + plain.string() + " failed:\n  The archive '" + plain.string() +
           "' is not encrypted, but a passphrase was given for it: an archive without "
           "encryption may have been put in the place of the one meant, so it is refused. Give "
           "no passphrase to take it as it is.\n"},
  };
  // Root reads whatever the mode says.
  if (::geteuid() != 0) {
    cases.push_back(
        {"import, the passphrase file unreadable",
         "import " + Quoted(archive) + Folder() + " --passphrase-file " + Quoted(unreadable), bare,
         "portavoctl: The passphrase file '" + unreadable.string() +
             "' cannot be read: Permission denied.\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CtlLine(c.arguments + " --quiet", c.environment), 1) << err_;
    EXPECT_EQ(err_, c.error);
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(Snapshot(install_) == files);
    EXPECT_EQ(Branches(), branches);
    EXPECT_EQ(ServerPids(), server);
    EXPECT_EQ(ServiceState(), kServiceRunning);
    EXPECT_EQ(BackupCount(), 0u);
    EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
    EXPECT_FALSE(fs::exists(newArchive));
  }
}

// On a terminal and without another source: an export with --encrypt asks
// twice (two that differ are refused, and nothing is written), an import
// once; nothing typed shows on the terminal.
TEST_F(EncryptedEndToEndTest, ThePromptAsksWithoutEcho) {
  const testing::ScopedEnv noVariable(kVariable, std::nullopt);
  const auto original = Snapshot(install_);
  const fs::path archive = dir_.path() / "Site1.zip";
  struct Case {
    const char* name;
    const char* verb;
    std::vector<std::string> typed;  // one line a prompt
    int exitCode;
    std::string said;  // in the output after the prompts
  };
  for (const Case& c : {
           Case{"export, two that differ",
                "export",
                {"typo-one", "typo-two"},
                1,
                "portavoctl: The passphrases do not match."},
           Case{"export", "export", {kPassphrase, kPassphrase}, 0, "exported " + archive.string()},
           Case{"import", "import", {kPassphrase}, 0, "imported " + archive.string()},
       }) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.verb) == "import") {
      ChangeInstallation();
    }
    std::vector<std::string> argv = {PORTAVOCTL_PROGRAM, c.verb, archive.string(), "--install-dir",
                                     install_.string()};
    if (std::string_view(c.verb) == "export") {
      argv.push_back("--encrypt");
    }
    testing::PseudoTerminalRun ctl;
    ASSERT_TRUE(ctl.Start(argv));
    const std::vector<std::string_view> prompts =
        c.typed.size() == 2 ? std::vector<std::string_view>{kNewPrompt, kRepeatPrompt}
                            : std::vector<std::string_view>{kOpenPrompt};
    std::size_t at = 0;
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      at = ctl.ReadUntil(prompts[i], at);
      ASSERT_NE(at, std::string::npos) << ctl.output();
      ASSERT_TRUE(ctl.TypeText(c.typed[i] + "\n"));
    }
    EXPECT_EQ(ctl.Wait(), c.exitCode) << ctl.output();
    const std::string& output = ctl.output();
    EXPECT_NE(output.find(c.said, at), std::string::npos) << output;
    for (const std::string& line : c.typed) {
      EXPECT_EQ(output.find(line), std::string::npos) << "echoed: " << output;
    }
    if (prompts.size() == 1) {
      EXPECT_EQ(output.find(kRepeatPrompt), std::string::npos) << output;
      EXPECT_EQ(output.find(kOpenPrompt, at + 1), std::string::npos) << "asked once: " << output;
      EXPECT_TRUE(Snapshot(install_) == original);
    } else if (c.exitCode != 0) {
      EXPECT_FALSE(fs::exists(archive));
    } else {
      EXPECT_EQ(EncryptionOf(archive), Encryption::kEvery);
    }
  }
}

// PortavoConfig through the client library: the passphrase handed with
// SetPassphrase serves the object's next transfer only, whatever its
// outcome; Init drops it; a call from the progress callback during a
// transfer is refused (and sets nothing for later); another client's
// object never sees it. A wrong passphrase is not in GetLastError's text.
TEST_F(EncryptedEndToEndTest, TheObjectsPassphraseServesTheNextTransferOnly) {
  PortavoClient client;
  ASSERT_EQ(client.Activate(), S_OK);
  std::function<void()> onReport;
  std::vector<HRESULT> fromCallback;
  const auto callback =
      ProgressCallback::Create([&](std::int32_t, std::int32_t, std::wstring_view) {
        if (onReport) {
          onReport();
        }
      });
  const std::wstring folder = install_.wstring() + L"/";
  ASSERT_EQ(client.Init(folder, 3, callback.get()), S_OK);
  int exports = 0;
  const auto exportNext = [&](PortavoClient& by) {
    const fs::path archive = dir_.path() / ("Export" + std::to_string(exports++) + ".zip");
    EXPECT_EQ(by.Export(archive.wstring()), S_OK) << WideToUtf8Lenient(by.LastError());
    return EncryptionOf(archive);
  };

  ASSERT_EQ(client.SetPassphrase(kPassphrase), S_OK);
  const fs::path encrypted = dir_.path() / ("Export" + std::to_string(exports) + ".zip");
  EXPECT_EQ(exportNext(client), Encryption::kEvery);
  EXPECT_EQ(exportNext(client), Encryption::kNone) << "the next one is plain";

  ASSERT_EQ(client.SetPassphrase(kPassphrase), S_OK);
  ASSERT_EQ(client.Init(folder, 3, callback.get()), S_OK);
  EXPECT_EQ(exportNext(client), Encryption::kNone) << "Init dropped it";

  // A transfer that fails uses it up as well.
  ASSERT_EQ(client.SetPassphrase(kPassphrase), S_OK);
  EXPECT_EQ(client.Import((dir_.path() / "missing.zip").wstring()), S_FALSE);
  EXPECT_EQ(exportNext(client), Encryption::kNone) << "the failed import dropped it";

  // From the callback, in the middle of an export: refused, the running
  // export stays plain, and nothing is left for the next one.
  onReport = [&] { fromCallback.push_back(client.SetPassphrase(kPassphrase)); };
  EXPECT_EQ(exportNext(client), Encryption::kNone);
  onReport = nullptr;
  ASSERT_FALSE(fromCallback.empty());
  EXPECT_EQ(fromCallback, std::vector<HRESULT>(fromCallback.size(), RPC_E_CALL_REJECTED));
  EXPECT_EQ(exportNext(client), Encryption::kNone);

  // A second administrator's client: its own object, no passphrase of the
  // first one's.
  PortavoClient other;
  ASSERT_EQ(other.Activate(), S_OK);
  ASSERT_EQ(other.Init(folder, 3, nullptr), S_OK);
  ASSERT_EQ(client.SetPassphrase(kPassphrase), S_OK);
  EXPECT_EQ(exportNext(other), Encryption::kNone);
  EXPECT_EQ(exportNext(client), Encryption::kEvery);

  // The encrypted archive: without a passphrase, and with a wrong one.
  EXPECT_EQ(other.Import(encrypted.wstring()), S_FALSE);
  EXPECT_NE(other.LastError().find(Utf8ToWideLenient(kNeedsPassphraseText)), std::wstring::npos)
      << WideToUtf8Lenient(other.LastError());
  ASSERT_EQ(other.SetPassphrase(kWrongPassphrase), S_OK);
  EXPECT_EQ(other.Import(encrypted.wstring()), S_FALSE);
  const std::wstring why = other.LastError();
  EXPECT_NE(why.find(Utf8ToWideLenient(kWrongPassphraseText)), std::wstring::npos)
      << WideToUtf8Lenient(why);
  EXPECT_EQ(why.find(Utf8ToWideLenient(kWrongPassphrase)), std::wstring::npos);
  EXPECT_EQ(BackupCount(), 0u);
  EXPECT_EQ(other.Exit(), S_OK);
  EXPECT_EQ(client.Exit(), S_OK);
  EXPECT_EQ(FilesHolding(kWrongPassphrase, {install_, sysroot()}), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(kPassphrase, {install_, sysroot()}), std::vector<std::string>{});
}

// A passphrase beyond ASCII (accents, and a character outside the Basic
// Multilingual Plane, a surrogate pair on its way to the server) keys the
// archive by its UTF-8 bytes, as other tools read it: an archive exported
// with it from a file opens with those bytes, and imports through the
// client library with the same text.
TEST_F(EncryptedEndToEndTest, APassphraseBeyondAsciiKeysTheArchiveByItsUtf8Bytes) {
  const std::string passphrase =
      "K\xC3\xB6"
      "ala-\xF0\x9F\x90\xA8-\xC3\xA9"
      "t\xC3\xA9";
  const fs::path archive = dir_.path() / "Site1.zip";
  ASSERT_EQ(CtlLine("export " + Quoted(archive) + Folder() + " --encrypt --passphrase-file " +
                    Quoted(PassphraseFile(passphrase + "\n"))),
            0)
      << err_;
  ASSERT_EQ(EncryptionOf(archive), Encryption::kEvery);
  {
    CUnzipper unzipper(archive.wstring());
    unzipper.SetPassphrase(passphrase);
    EXPECT_TRUE(unzipper.ExtractAll((dir_.path() / "unpacked").wstring()));
  }
  ChangeInstallation();
  PortavoClient client;
  ASSERT_EQ(client.Activate(), S_OK);
  ASSERT_EQ(client.Init(install_.wstring() + L"/", 3, nullptr), S_OK);
  ASSERT_EQ(client.SetPassphrase(passphrase), S_OK);
  EXPECT_EQ(client.Import(archive.wstring()), S_OK) << WideToUtf8Lenient(client.LastError());
  EXPECT_EQ(client.Exit(), S_OK);
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
}

// An attacker without the passphrase changes an encrypted archive: an
// entry put in plain, one replaced by an entry of another archive under
// the same passphrase (an older configuration, say), one removed, one
// added. Each is refused, by verify and by the import, naming the entry,
// before the server is stopped: nothing changes, and the backup the
// import wrote meanwhile is gone again.
TEST_F(EncryptedEndToEndTest, AnEncryptedArchiveChangedWithoutThePassphraseIsRefused) {
  StartServer(ServerMode::kService);
  const fs::path archive = dir_.path() / "Site1.zip";
  ExportEncrypted(archive);
  const fs::path unpacked = dir_.path() / "unpacked";
  {
    CUnzipper unzipper(archive.wstring());
    unzipper.SetPassphrase(kPassphrase);
    ASSERT_TRUE(unzipper.ExtractAll(unpacked.wstring()));
  }
  ChangeInstallation();
  const auto files = Snapshot(install_);
  const std::string branches = Branches();
  const std::vector<int> server = ServerPids();
  struct Case {
    const char* name;
    const char* entry;        // the entry changed, as the refusal names it
    const char* plainEntry;   // written without encryption (nullptr: none)
    const char* leftOut;      // not written (nullptr: none)
    const char* replacement;  // the content written for `entry` (nullptr: as it was)
  };
  for (const Case& c : {
           Case{"an entry in plain", "config\\VelastoreServer.xml", "VelastoreServer.xml", nullptr,
                nullptr},
           Case{"an entry of another archive", "config\\VelastoreServer.xml", nullptr, nullptr,
                "<Server port=\"1\"/>"},
           Case{"an entry removed", "databases\\veladatabase.db", nullptr, "veladatabase.db",
                nullptr},
           Case{"an entry added", "config\\LDAPDatabase.xml", nullptr, nullptr, "<LDAP/>"},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path staging = dir_.path() / (std::string("staging ") + c.name);
    fs::copy(unpacked, staging, fs::copy_options::recursive);
    if (c.replacement != nullptr) {
      std::string relative = c.entry;
      std::replace(relative.begin(), relative.end(), '\\', '/');
      WriteFile(staging / relative, c.replacement);
    }
    std::vector<fs::path> sources;
    for (const auto& entry : fs::recursive_directory_iterator(staging)) {
      if (entry.is_regular_file() && entry.path().filename() != "content.xml" &&
          (c.leftOut == nullptr || entry.path().filename() != c.leftOut)) {
        sources.push_back(entry.path());
      }
    }
    std::sort(sources.begin(), sources.end());
    sources.push_back(staging / "content.xml");
    const fs::path changed = dir_.path() / (std::string(c.name) + ".zip");
    CZipper zipper(changed.wstring(), staging.wstring());
    for (const fs::path& source : sources) {
      zipper.SetPassphrase(
          c.plainEntry != nullptr && source.filename() == c.plainEntry ? "" : kPassphrase);
      const std::wstring folder = fs::relative(source.parent_path(), staging).wstring();
      ASSERT_TRUE(zipper.AddFileUnder(source.wstring(), folder == L"." ? L"" : folder)) << source;
    }
    ASSERT_TRUE(zipper.Close());
    const std::string refusal = "The entry <" + std::string(c.entry) +
                                "> does not match the archive's manifest: the archive was changed "
                                "or damaged.";
    const std::string file = " --passphrase-file " + Quoted(PassphraseFile(kPassphrase));

    EXPECT_EQ(CtlLine("verify " + Quoted(changed) + file), 1) << out_;
    EXPECT_NE(err_.find(refusal), std::string::npos) << err_;
    EXPECT_EQ(CtlLine("import " + Quoted(changed) + Folder() + file + " --quiet"), 1);
    EXPECT_NE(err_.find(refusal), std::string::npos) << err_;
    EXPECT_TRUE(Snapshot(install_) == files);
    EXPECT_EQ(Branches(), branches);
    EXPECT_EQ(ServerPids(), server) << "never stopped";
    EXPECT_EQ(BackupCount(), 0u);
    EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
  }
}

// After an import with the passphrase, the local server (kept running by
// another client's object) holds no copy of it in its memory: what it was
// handed was wiped when the transfer ended.
TEST_F(EncryptedEndToEndTest, TheServerKeepsNoCopyOfThePassphraseInItsMemory) {
  const fs::path archive = dir_.path() / "Site1.zip";
  ExportEncrypted(archive);
  ASSERT_TRUE(testing::WaitUntil([] { return PortavoPids().empty(); }));
  PortavoClient keeper;
  ASSERT_EQ(keeper.Activate(), S_OK);
  ASSERT_EQ(keeper.Init(install_.wstring() + L"/", 3, nullptr), S_OK);
  const std::vector<int> servers = PortavoPids();
  ASSERT_EQ(servers.size(), 1u);

  ASSERT_EQ(CtlLine("import " + Quoted(archive) + Folder(),
                    std::string(kVariable) + "='" + kPassphrase + "'"),
            0)
      << err_;
  ASSERT_EQ(PortavoPids(), servers) << "the import ran in the kept server";
  const std::optional<std::vector<std::string>> holding = MemoryHolding(servers[0], kPassphrase);
  EXPECT_EQ(keeper.Exit(), S_OK);
  if (!holding) {
    GTEST_SKIP() << "the server's memory cannot be read here";
  }
  EXPECT_EQ(*holding, std::vector<std::string>{});
  // The scan finds what is there: this process has the passphrase among
  // its constants.
  const std::optional<std::vector<std::string>> own = MemoryHolding(::getpid(), kPassphrase);
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->empty());
}

}  // namespace
}  // namespace portavo
