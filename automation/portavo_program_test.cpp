// The programs as users run them, in a temporary system root: portavo's
// registration switches and the registry layout they leave, portavoctl
// against a sample installation through the server it starts, and a
// program built outside this build against the client library alone.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "interface/portavo_ids.h"
#include "platform/registry/registry.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// The build hands in the programs' paths as macros. They go into shell commands without quotes, so
// they must hold no space and nothing the shell would expand.
constexpr const char* kPortavo = PORTAVO_PROGRAM;
constexpr const char* kPortavoCtl = PORTAVOCTL_PROGRAM;

const std::wstring kClassKey = L"Software\\Classes\\CLSID\\{47A8A3E7-9C7E-4204-B29A-490E6E5E1757}";
const std::wstring kServerBranch = L"Software\\KELVARO\\Velastore3.5\\Server";

// Widens byte by byte, which is right for ASCII alone; a UTF-8 character of two bytes would become
// two wide characters. The program's path compared with the registry must therefore be plain
// ASCII.
std::wstring Wide(std::string_view text) { return std::wstring(text.begin(), text.end()); }

// googletest makes a new fixture object for each test, so each one starts with its own temporary
// folder, an empty system root and a fresh sample installation; nothing registered in one test is
// there in the next.
class PortavoProgramTest : public ::testing::Test {
 protected:
  // Runs after the members are initialized, so PORTAVO_SYSROOT already names the temporary root
  // and the registry opened here is the one the programs will see. A failed ASSERT in here ends
  // the test before its body runs.
  void SetUp() override {
    WriteFile(install_ / "VelaServer.exe", "server");
    WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"389\"/>");
    WriteFile(install_ / "databases/veladatabase.db", std::string(10000, 'v'));
    auto registry = OpenSystemRegistry();
    ASSERT_TRUE(registry);
    for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
      std::vector<std::uint8_t> data;
      ASSERT_TRUE(EncodeRegistryString(L"389", data));
      ASSERT_EQ(registry->SetValue(root, kServerBranch, L"Port", kRegSz, data), kRegOk);
    }
  }

  // Runs `command` through the shell; its exit code, with standard output
  // and standard error kept for the test.
  int Run(const std::string& command) {
    // The redirections land at the end of the text, so they bind to the last command in it: for
    // "cd X && portavoctl ..." that is portavoctl, and what an earlier command prints goes to the
    // test's own output.
    const std::string full = command + " >'" + (dir_.path() / "out").string() + "' 2>'" +
                             (dir_.path() / "err").string() + "'";
    // The shell and what it starts inherit this process's environment, which is how the programs
    // come to use the temporary system root.
    const int status = std::system(full.c_str());
    out_ = ReadFile(dir_.path() / "out");
    err_ = ReadFile(dir_.path() / "err");
    // An exit code keeps only its low byte, so a result of 0x80070005 arrives here as 5. A shell
    // ended by a signal gives -1, which no test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The arguments are pasted in as they stand; a caller puts quotes round paths and backslashes
  // itself.
  std::string Ctl(const std::string& arguments) {
    return std::string(kPortavoCtl) + " " + arguments;
  }
  // Opens the registry anew for each question. A missing value, or a registry that does not open,
  // gives "<missing>" and not an empty string, so it cannot pass for a value that is there but
  // empty.
  std::wstring Value(RegistryRoot root, const std::wstring& path, const std::wstring& name) {
    auto registry = OpenSystemRegistry();
    std::wstring value;
    return registry && ReadRegistryString(*registry, root, path, name, value) == kRegOk
               ? value
               : L"<missing>";
  }
  // A registry that does not open counts as having no key. The checks that a key is absent lean on
  // SetUp, which has already opened the same root with success.
  bool KeyExists(RegistryRoot root, const std::wstring& path) {
    auto registry = OpenSystemRegistry();
    return registry && registry->KeyExists(root, path) == kRegOk;
  }

  // Must stay the first member: the initializers of sysroot_ and install_ take their paths from
  // it, and members are initialized in the order of their declaration.
  testing::TempDir dir_;
  testing::ScopedEnv sysroot_{"PORTAVO_SYSROOT", (dir_.path() / "sysroot").string()};
  testing::ScopedEnv tool_{"PORTAVO_REG_TOOL", PORTAVO_REG_PROGRAM};
  fs::path install_ = dir_.path() / "srv";
  // What the last Run printed; the next Run replaces both, so a check has to come before another
  // program is started.
  std::string out_;
  std::string err_;
};

// The ProgIDs a script creates the class by, beside CLSID.
const std::wstring kProgIdKey = L"Software\\Classes\\Portavo.Config.1";
const std::wstring kIndependentProgIdKey = L"Software\\Classes\\Portavo.Config";

TEST_F(PortavoProgramTest, RegistrationWritesTheClassAndUnregistrationKeepsTheClsidKey) {
  struct Case {
    const char* name;
    const char* reg;
    const char* unreg;
    RegistryRoot root;
  };
  const Case cases[] = {
      {"machine", "-RegServer", "/unregserver", RegistryRoot::kLocalMachine},
      {"user", "/regserverperuser", "-UnregServerPerUser", RegistryRoot::kCurrentUser},
  };
  const std::wstring program = Wide(kPortavo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(std::string(kPortavo) + " " + c.reg), 0) << err_;
    EXPECT_EQ(out_.rfind("portavo: registered PortavoConfig for the ", 0), 0u) << out_;
    EXPECT_EQ(std::count(out_.begin(), out_.end(), '\n'), 1) << out_;
    EXPECT_EQ(Value(c.root, kClassKey, L""), L"PortavoConfig Class");
    EXPECT_TRUE(KeyExists(c.root, kClassKey + L"\\Programmable"));
    EXPECT_EQ(Value(c.root, kClassKey + L"\\LocalServer32", L""), L"\"" + program + L"\"");
    EXPECT_EQ(Value(c.root, kClassKey + L"\\LocalServer32", L"ServerExecutable"), program);
    EXPECT_EQ(Value(c.root, kClassKey + L"\\TypeLib", L""),
              L"{B0E2697B-7296-4FAD-88AC-4796288DECB6}");
    EXPECT_EQ(Value(c.root, kClassKey + L"\\Version", L""), L"1.0");
    EXPECT_TRUE(KeyExists(
        c.root, L"Software\\Classes\\TypeLib\\{B0E2697B-7296-4FAD-88AC-4796288DECB6}\\1.0"));
    EXPECT_TRUE(
        KeyExists(c.root, L"Software\\Classes\\Interface\\{2B9D8F63-5FA5-46B5-AA17-BBDC2AFEB046}"));
    EXPECT_TRUE(
        KeyExists(c.root, L"Software\\Classes\\Interface\\{903540AA-9DD6-40DC-9B01-B881D240EC3B}"));
    EXPECT_TRUE(
        KeyExists(c.root, L"Software\\Classes\\Interface\\{45592402-6B38-4846-B012-846A032BFA75}"));
    const std::wstring clsid = L"{47A8A3E7-9C7E-4204-B29A-490E6E5E1757}";
    EXPECT_EQ(Value(c.root, kProgIdKey, L""), L"PortavoConfig Class");
    EXPECT_EQ(Value(c.root, kProgIdKey + L"\\CLSID", L""), clsid);
    EXPECT_EQ(Value(c.root, kIndependentProgIdKey + L"\\CLSID", L""), clsid);
    EXPECT_EQ(Value(c.root, kIndependentProgIdKey + L"\\CurVer", L""), L"Portavo.Config.1");
    EXPECT_FALSE(KeyExists(c.root, kClassKey + L"\\ProgID"));
    // What the registry tool shows of it.
    ASSERT_EQ(Run(std::string(PORTAVO_REG_PROGRAM) + " QUERY '" +
                  (c.root == RegistryRoot::kCurrentUser ? "HKCU\\" : "HKLM\\") +
                  WideToUtf8Lenient(kIndependentProgIdKey) + "' /s"),
              0)
        << err_;
    EXPECT_NE(out_.find("Portavo.Config.1"), std::string::npos) << out_;

    ASSERT_EQ(Run(std::string(kPortavo) + " " + c.unreg), 0) << err_;
    EXPECT_FALSE(KeyExists(c.root, kClassKey));
    EXPECT_FALSE(KeyExists(c.root, kProgIdKey));
    EXPECT_FALSE(KeyExists(c.root, kIndependentProgIdKey));
    EXPECT_TRUE(KeyExists(c.root, L"Software\\Classes\\CLSID"));
    EXPECT_FALSE(
        KeyExists(c.root, L"Software\\Classes\\TypeLib\\{B0E2697B-7296-4FAD-88AC-4796288DECB6}"));
  }
  // The system root is a file: the registry cannot be opened, and the
  // failure is the exit code.
  testing::ScopedEnv broken{"PORTAVO_SYSROOT", (install_ / "VelaServer.exe").string()};
  EXPECT_NE(Run(std::string(kPortavo) + " -RegServerPerUser"), 0);
  EXPECT_EQ(err_.rfind("portavo: the registration failed in the system root ", 0), 0u) << err_;
}

// Serving starts only with no argument or the activation switch: help
// spellings print the usage, anything else is refused at once with it, and
// neither registers nor serves (a server would never end: `timeout` would
// give 124).
TEST_F(PortavoProgramTest, PortavoHelpAndUnknownArgumentsReturnAtOnce) {
  // The shell sees the arguments, so /? is quoted; bare, it would match one-letter names in the
  // root folder. "-RegServer --help" prints the usage because main looks through all arguments for
  // help first, and "-RegServerPerUser -bogus" registers nothing because main checks them all
  // before it acts.
  const struct {
    const char* arguments;
    int exitCode;
    const char* shows;  // on standard output for help, standard error otherwise
  } cases[] = {
      {"--help", 0, "Usage: portavo"},
      {"-h", 0, "Usage: portavo"},
      {"'/?'", 0, "-RegServerPerUser"},
      {"-RegServer --help", 0, "Usage: portavo"},
      {"-version", 2, "portavo: unknown argument '-version'"},
      {"-Regserver-peruser", 2, "portavo: unknown argument '-Regserver-peruser'"},
      {"-RegServerPerUser -bogus", 2, "portavo: unknown argument '-bogus'"},
      {"serve", 2, "portavo: unknown argument 'serve'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(Run("timeout 10 " + std::string(kPortavo) + " " + c.arguments), c.exitCode);
    EXPECT_NE((c.exitCode == 0 ? out_ : err_).find(c.shows), std::string::npos) << out_ << err_;
    // Looked at after each case, in both roots, because two of the cases carry a real registration
    // switch beside the argument that must keep it from being carried out.
    EXPECT_FALSE(KeyExists(RegistryRoot::kCurrentUser, kClassKey));
    EXPECT_FALSE(KeyExists(RegistryRoot::kLocalMachine, kClassKey));
  }
}

TEST_F(PortavoProgramTest, PortavoctlExportsAndImportsThroughTheServer) {
  const std::string archive = (dir_.path() / "transfer.zip").string();
  // Starts with a space because it is appended straight after a quoted path or a command.
  const std::string folder = " --install-dir '" + install_.string() + "'";
  // Not registered: exit 2, and what to do.
  EXPECT_EQ(Run(Ctl("export '" + archive + "'" + folder)), 2);
  EXPECT_NE(err_.find("portavo -RegServerPerUser"), std::string::npos) << err_;

  ASSERT_EQ(Run(std::string(kPortavo) + " -RegServerPerUser"), 0) << err_;
  ASSERT_EQ(Run(Ctl("export '" + archive + "'" + folder + " --log-level 4")), 0) << err_;
  EXPECT_TRUE(fs::is_regular_file(archive));
  // SetUp makes no logs folder, so it has come from the runs above.
  EXPECT_TRUE(fs::is_directory(install_ / "logs"));

  // Changed after the export, so the two states can be told apart: the archive holds port 389, the
  // installation now holds port 1.
  WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"1\"/>");
  // A relative archive path counts from portavoctl's folder, not the server's.
  ASSERT_EQ(Run("cd '" + dir_.path().string() + "' && " + Ctl("import transfer.zip" + folder)), 0)
      << err_;
  EXPECT_EQ(ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
  // The backup holds the configuration from before the import.
  ASSERT_EQ(Run("python3 -c 'import sys, glob, zipfile\n"
                "[backup] = glob.glob(sys.argv[1] + \"/backup/*.zip\")\n"
                "sys.exit(zipfile.ZipFile(backup).read(\"config\\\\VelastoreServer.xml\") != "
                "b\"<Server port=\\\"1\\\"/>\")' '" +
                install_.string() + "'"),
            0);

  // A folder without the server: exit 1 and the reason.
  const fs::path empty = dir_.path() / "empty";
  // The folder exists, so the refusal is about the missing server and not about a missing folder.
  fs::create_directories(empty);
  EXPECT_EQ(Run(Ctl("export '" + archive + "' --install-dir '" + empty.string() + "'")), 1);
  EXPECT_NE(err_.find("no VelaServer.exe in " + empty.string()), std::string::npos) << err_;

  // A failed transfer: exit 1 and GetLastError's text.
  WriteFile(dir_.path() / "junk.zip", "not an archive");
  // The file is there and can be read, but is no archive, so the failure comes from opening it as
  // one. The registration made above still stands.
  EXPECT_EQ(Run(Ctl("import '" + (dir_.path() / "junk.zip").string() + "'" + folder)), 1);
  EXPECT_NE(err_.find("Unable to open the archive '" + (dir_.path() / "junk.zip").string() + "'"),
            std::string::npos)
      << err_;
}

TEST_F(PortavoProgramTest, PortavoctlUsage) {
  // Nothing is registered in this test, and an unregistered server gives exit code 2 as well, so
  // the code alone does not prove a usage error; the text in `shows` does.
  struct Case {
    const char* name;
    const char* arguments;
    int exitCode;
    const char* shows;
  };
  // Single quotes carry the backslashes through the shell unchanged. "EXPORT" must get as far as
  // the complaint about its missing ARCHIVE, which shows that it was recognized as the command.
  const Case cases[] = {
      {"no command", "", 2, "the commands are: export, import, restore, verify, list, backups"},
      {"no folder", "export a.zip", 2, "--install-dir"},
      {"level out of range", "export a.zip --install-dir . --log-level 7", 2, "log-level"},
      {"unknown command", "exprot a.zip --install-dir .", 2,
       "portavoctl: unknown command 'exprot'; the commands are: export, import, restore, verify, "
       "list, backups"},
      {"verb in capitals", "EXPORT", 2, "ARCHIVE is required"},
      {"keep of zero", "Backups --install-dir . --keep 0", 2, "--keep"},
      {"windows archive", "export 'C:\\backups\\site1.zip' --install-dir .", 2,
       "portavoctl: 'C:\\backups\\site1.zip' looks like a Windows path; on this system use a "
       "path such as /srv/backups/site1.zip"},
      {"windows share", "import x.zip --install-dir '\\\\server\\velastore'", 2,
       "looks like a Windows path"},
      {"help", "--help", 0, "PORTAVO_SYSROOT"},
      {"command help", "import --help", 0, "--install-dir"},
      {"version", "--version", 0, "1.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(Ctl(c.arguments)), c.exitCode);
    EXPECT_NE((out_ + err_).find(c.shows), std::string::npos) << out_ << err_;
    // Every line of an error names the program.
    std::size_t start = 0;
    while (start < err_.size()) {
      // 12 is the length of "portavoctl: ". An empty line inside the error text would fail here
      // too.
      EXPECT_EQ(err_.compare(start, 12, "portavoctl: "), 0) << err_;
      // When the last line has no newline, find gives npos, and npos + 1 wraps round to 0; without
      // the check below, the loop would start again at the first line and never end. With a final
      // newline, start reaches size() and the loop ends by itself.
      start = err_.find('\n', start) + 1;
      if (start == 0) {
        break;
      }
    }
  }
  // The top level's help shows every command with its options, and the exit
  // codes.
  ASSERT_EQ(Run(Ctl("--help")), 0);
  for (const char* shows : {"export", "import", "list", "backups", "--install-dir", "--log-level",
                            "--quiet", "--json", "--keep", "130"}) {
    EXPECT_NE(out_.find(shows), std::string::npos) << shows;
  }
}

// An export checks where its archive goes before it starts anything: the
// server is not even registered here.
TEST_F(PortavoProgramTest, PortavoctlChecksTheExportDestinationFirst) {
  const std::string folder = " --install-dir '" + install_.string() + "'";
  // A folder whose name looks like an archive's, so that only its kind can be the ground for
  // refusing it.
  fs::create_directories(dir_.path() / "taken.zip");
  struct Case {
    const char* name;
    std::string archive;
    std::string shows;
  };
  const std::string d = dir_.path().string();
  const Case cases[] = {
      {"no such folder", d + "/missing/a.zip", "the folder '" + d + "/missing' does not exist"},
      {"a folder", d + "/taken.zip", "'" + d + "/taken.zip' is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(Ctl("export '" + c.archive + "'" + folder)), 1);
    EXPECT_NE(err_.find(c.shows), std::string::npos) << err_;
    // Had portavoctl asked for the server first, the exit code would be 2 and the text would name
    // -RegServerPerUser.
    EXPECT_EQ(err_.find("RegServer"), std::string::npos) << err_;
  }
}

// A client that nobody here wrote: one include folder and one library.
TEST_F(PortavoProgramTest, ClientLibraryBuildsAndRunsOutsideThisBuild) {
  const fs::path source = dir_.path() / "client.cpp";
  // The client's exit code tells the step that failed: 2 activation, 6 a handler's false that did
  // not change the answer, 3 Init, 4 and 5 the reference counts. The callback must count 2 between
  // Init and Exit, the client's own reference and the one held for it, and 1 again after Exit.
  WriteFile(source, R"(
#include <cstdio>
#include "automation/portavo_client.h"
int main(int argc, char** argv) {
  portavo::PortavoClient client;
  portavo::HRESULT hr = client.Activate();
  if (portavo::Failed(hr)) {
    std::puts("activation failed");
    return 2;
  }
  // A handler that may stop the transfer, and one that only watches.
  auto stopper = portavo::ProgressCallback::Create(
      [](std::int32_t, std::int32_t, std::wstring_view) { return false; });
  if (stopper->ProgressInfo(0, 0, nullptr) == portavo::S_OK) return 6;
  int reports = 0;
  auto callback = portavo::ProgressCallback::Create(
      [&reports](std::int32_t, std::int32_t, std::wstring_view) { ++reports; });
  std::wstring folder(argv[1], argv[1] + std::char_traits<char>::length(argv[1]));
  std::wstring archive(argv[2], argv[2] + std::char_traits<char>::length(argv[2]));
  if (client.Init(folder, 3, callback.get()) != portavo::S_OK) return 3;
  if (callback->references() != 2) return 4;
  hr = client.Export(archive);
  std::wstring error;
  client.GetLastError(error);
  client.Exit();
  if (callback->references() != 1) return 5;
  std::printf("%d %d\n", static_cast<int>(hr), static_cast<int>(error.size()));
  return 0;
}
)");
  const fs::path program = dir_.path() / "client";
  const std::string clientDir = PORTAVO_CLIENT_DIR;
  // The client's include folder is the only one named, so a header that reaches outside it fails
  // to compile here. The library stands after the source because a linker takes from a static
  // library only what is already wanted. The flags are unquoted, so they may be several words.
  ASSERT_EQ(Run(std::string(PORTAVO_CXX) + " -std=c++20 " + PORTAVO_CLIENT_FLAGS + " -I'" +
                clientDir + "/include' '" + source.string() + "' -o '" + program.string() + "' '" +
                clientDir + "/lib/libportavo_client.a' -pthread"),
            0)
      << err_;
  ASSERT_EQ(Run(std::string(kPortavo) + " -RegServerPerUser"), 0) << err_;
  const std::string archive = (dir_.path() / "out.zip").string();
  EXPECT_EQ(Run("'" + program.string() + "' '" + install_.string() + "' '" + archive + "'"), 0)
      << out_ << err_;
  // Export's result, S_OK, and the length of the error text, which has to be empty after a
  // success.
  EXPECT_EQ(out_, "0 0\n");
  EXPECT_TRUE(fs::is_regular_file(archive));
}

// What `cmake --install` gives a user: the five programs with a man page
// each, no substitute server (unless asked for), the docs with the installed
// paths, and a client library that a CMake project of its own finds and
// links; the installed portavo serves it, and the installed ignitor starts
// the installation the registry names.
TEST_F(PortavoProgramTest, TheInstalledTreeIsWhatAUserNeeds) {
  const fs::path prefix = dir_.path() / "prefix";
  const std::string cmake = std::string("'") + PORTAVO_CMAKE + "'";
  // `cmake --install` copies what is already built and builds nothing, so the build folder must be
  // complete before this test runs. PORTAVO_BUILD_DIR has to be a string literal, as it is joined
  // to its neighbours without a plus sign.
  ASSERT_EQ(Run(cmake + " --install '" PORTAVO_BUILD_DIR "' --prefix '" + prefix.string() + "'"), 0)
      << out_ << err_;
  for (const char* program : {"portavo", "portavoctl", "portavo-reg", "portavo-sc", "ignitor"}) {
    SCOPED_TRACE(program);
    EXPECT_TRUE(fs::is_regular_file(prefix / "bin" / program));
    if (PORTAVO_MAN_PAGES) {
      EXPECT_TRUE(fs::is_regular_file(prefix / "share/man/man1" / (std::string(program) + ".1")));
    }
  }
  EXPECT_FALSE(fs::exists(prefix / "bin/VelaServer.exe"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/doc/Portavo/README.md"));
  // The prefix is a temporary folder first named on the install command, so the paths in the text
  // must be filled in during the install. Both checks are needed: a text with no path at all would
  // pass the first.
  const std::string clientDoc = ReadFile(prefix / "share/doc/Portavo/CLIENT.md");
  EXPECT_EQ(clientDoc.find("build/client"), std::string::npos);
  EXPECT_NE(clientDoc.find((prefix / "include/portavo").string()), std::string::npos);

  // A project of its own, built with CMake against the installed package.
  const fs::path project = dir_.path() / "project";
  WriteFile(project / "CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\nproject(Client CXX)\n"
            "find_package(PortavoClient 1 REQUIRED)\nadd_executable(client client.cpp)\n"
            "target_link_libraries(client PRIVATE Portavo::client)\n");
  // Prints Init's result and ends with 2 when activation fails or 3 when Exit does not answer
  // S_OK. Init gets no callback here, which it must accept.
  WriteFile(project / "client.cpp", R"(
#include <cstdio>
#include "automation/portavo_client.h"
int main(int, char** argv) {
  portavo::PortavoClient client;
  if (portavo::Failed(client.Activate())) return 2;
  std::wstring folder(argv[1], argv[1] + std::char_traits<char>::length(argv[1]));
  std::printf("%d\n", static_cast<int>(client.Init(folder, 3, nullptr)));
  return client.Exit() == portavo::S_OK ? 0 : 3;
}
)");
  const fs::path build = dir_.path() / "project-build";
  // CMAKE_PREFIX_PATH is what leads find_package to the installed tree. The two commands are
  // joined by &&, so a failed configure step is the result and no build is tried.
  ASSERT_EQ(Run(cmake + " -S '" + project.string() + "' -B '" + build.string() +
                "' -DCMAKE_PREFIX_PATH='" + prefix.string() + "' -DCMAKE_CXX_COMPILER='" +
                PORTAVO_CXX + "' -DCMAKE_CXX_FLAGS='" + PORTAVO_CLIENT_FLAGS + "' && " + cmake +
                " --build '" + build.string() + "'"),
            0)
      << out_ << err_;
  // The installed program registers itself, so the client's activation starts the server under the
  // prefix and not the one in the build folder.
  ASSERT_EQ(Run("'" + (prefix / "bin/portavo").string() + "' -RegServerPerUser"), 0) << err_;
  EXPECT_EQ(Run("'" + (build / "client").string() + "' '" + install_.string() + "'"), 0) << err_;
  EXPECT_EQ(out_, "0\n");

  // Ignitor has no server beside it: it starts the one the registry names.
  const fs::path server = dir_.path() / "velastore";
  fs::create_directories(server);
  fs::copy_file(PORTAVO_VELASERVER_PROGRAM, server / "VelaServer.exe");
  {
    // The block ends the test's hold on the registry before ignitor starts and reads it.
    auto registry = OpenSystemRegistry();
    ASSERT_TRUE(registry);
    ASSERT_EQ(
        WriteRegistryString(*registry, RegistryRoot::kLocalMachine,
                            L"SOFTWARE\\KELVARO\\Velastore3.5", L"Path", server.wstring() + L"/"),
        kRegOk);
  }
  // Ignitor runs in the background while up to 100 rounds, 0.1 seconds apart, try to stop the
  // server. The first stop that succeeds creates the file "started", and the next round sees it
  // and leaves the loop. The final wait lets ignitor end before the test goes on.
  ASSERT_EQ(Run("'" + (prefix / "bin/ignitor").string() +
                "' & for i in $(seq 100); do "
                "[ -e '" +
                (server / "started").string() +
                "' ] && break; "
                "'" +
                (server / "VelaServer.exe").string() +
                "' -stopui -q && "
                "touch '" +
                (server / "started").string() + "'; sleep 0.1; done; wait"),
            0)
      << out_ << err_;
  // This is the real check: a wait without arguments gives 0 however ignitor ended, so the exit
  // code above does not show that a server ever ran.
  EXPECT_TRUE(fs::exists(server / "started")) << "ignitor started no server to stop";
}

}  // namespace
}  // namespace portavo
