/*
 * Tests the search for the server inside this process, and the built program as a process of its
 * own. The first fixture points PORTAVO_SYSROOT at a temporary folder, which on POSIX gives the
 * test and a started Ignitor the same private registry, and notes whether a search opened it. The
 * second copies the real programs into that folder, starts Ignitor and follows the server through
 * its mutex and pid file. Stopping the server is what lets Ignitor return.
 */
#include "launcher/ignitor.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/processes/child_process.h"
#include "platform/processes/named_mutex.h"
#include "platform/processes/process_helpers.h"
#include "platform/processes/process_table.h"
#include "testing/kill_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"

namespace portavo::ignitor {
namespace {

namespace fs = std::filesystem;
using portavo::testing::ScopedEnv;
using portavo::testing::TempDir;
using portavo::testing::WriteFile;

constexpr auto kLM = RegistryRoot::kLocalMachine;
constexpr std::wstring_view kKey = L"SOFTWARE\\KELVARO\\Velastore3.5";
constexpr const char* kRunMutex = "Global\\KVelastore2RunMutex";
#ifdef _WIN32
constexpr const char* kIgnitorName = "ignitor.exe";
#else
constexpr const char* kIgnitorName = "ignitor";
#endif

class IgnitorTest : public ::testing::Test {
 protected:
#ifdef _WIN32
  // The registry is the machine's: each test starts and ends without the
  // key it reads.
  IgnitorTest() { Open()->DeleteKey(kLM, kKey); }
  // Runs after a failed ASSERT too, so a test that stops halfway leaves no key for the next one.
  ~IgnitorTest() override { Open()->DeleteKey(kLM, kKey); }
#endif

  // A folder holding a file of the server's name (its content does not
  // matter to the search).
  std::string FolderWithServer(const std::string& name) {
    const fs::path folder = root_.path() / name;
    WriteFile(folder / "VelaServer.exe", "server");
    // The search appends the program name directly, hence the separator at the end.
    return folder.string() + static_cast<char>(fs::path::preferred_separator);
  }

  std::unique_ptr<Registry> Open() { return OpenSystemRegistry(); }

  std::optional<std::string> Find(const std::string& ownFolder) {
    registryOpened_ = false;
    return FindServerExecutable(ownFolder, [this] {
      registryOpened_ = true;
      return Open();
    });
  }

  TempDir root_;
  // Declared after root_, from whose path it is initialised; members are built in the order of
  // declaration and destroyed in reverse.
  ScopedEnv sysroot_{"PORTAVO_SYSROOT", root_.path().string()};
  bool registryOpened_ = false;
};

// Both folders hold a server and the registry value is good, so only the order of the search
// decides which path comes back.
TEST_F(IgnitorTest, BesideItselfTheRegistryIsNotRead) {
  const std::string own = FolderWithServer("own");
  const std::string install = FolderWithServer("inst");
  ASSERT_EQ(WriteRegistryString(*Open(), kLM, kKey, L"Path",
                                std::wstring(install.begin(), install.end())),
            kRegOk);
  EXPECT_EQ(Find(own), own + "VelaServer.exe");
  EXPECT_FALSE(registryOpened_);
}

TEST_F(IgnitorTest, RegistryValueForms) {
  const std::string install = FolderWithServer("inst");
  ScopedEnv base("IGNITOR_TEST_BASE", root_.path().string());
  struct Case {
    const char* name;
    std::function<void(Registry&)> write;
    std::optional<std::string> found;
  };
  const std::wstring wide(install.begin(), install.end());
  const Case cases[] = {
      {"REG_SZ", [&](Registry& r) { WriteRegistryString(r, kLM, kKey, L"Path", wide); },
       install + "VelaServer.exe"},
      {"REG_EXPAND_SZ",
       [&](Registry& r) {
         WriteRegistryString(r, kLM, kKey, L"Path", L"%IGNITOR_TEST_BASE%/inst/", kRegExpandSz);
       },
       root_.path().string() + "/inst/VelaServer.exe"},
      {"no trailing separator",
       [&](Registry& r) {
         // The name is appended without a separator: ".../inst" becomes ".../instVelaServer.exe",
         // which does not exist.
         WriteRegistryString(r, kLM, kKey, L"Path", wide.substr(0, wide.size() - 1));
       },
       std::nullopt},
      {"REG_DWORD", [&](Registry& r) { WriteRegistryDword(r, kLM, kKey, L"Path", 7); },
       std::nullopt},
      {"empty", [&](Registry& r) { WriteRegistryString(r, kLM, kKey, L"Path", L""); },
       std::nullopt},
      {"missing", [&](Registry& r) { r.DeleteKey(kLM, kKey); }, std::nullopt},
      {"a folder of the server's name",
       [&](Registry& r) {
         fs::create_directories(root_.path() / "dir" / "VelaServer.exe");
         WriteRegistryString(r, kLM, kKey, L"Path", L"%IGNITOR_TEST_BASE%/dir/", kRegExpandSz);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block closes this registry before Find opens its own. Deleting the key first
      // keeps a case from seeing the value that the one before it wrote.
      std::unique_ptr<Registry> registry = Open();
      registry->DeleteKey(kLM, kKey);
      c.write(*registry);
    }
    EXPECT_EQ(Find(root_.path().string() + "/nothing-here/"), c.found);
    EXPECT_TRUE(registryOpened_);
  }
}

// The program, copied into a folder of the test's own.
class IgnitorProgramTest : public IgnitorTest {
 protected:
  // Ignitor is still running here only when a check ended RunAndExpectServer early. This body runs
  // before the base fixture's members are destroyed, so PORTAVO_SYSROOT and the folder with the
  // instance record are still there for the stop command.
  ~IgnitorProgramTest() override {
    if (ignitor_.running()) {
      // Whatever failed: end the server (found through its instance record)
      // and Ignitor with it.
      std::string ignored;
      RunProcessCaptureOutput(PORTAVO_VELA_SERVER, "-stopui -q", ignored);
      portavo::testing::KillProcess(ignitor_.pid());
      ignitor_.Wait();
    }
  }

  fs::path CopyProgram(const char* program, const fs::path& folder, const char* name) {
    fs::create_directories(folder);
    fs::copy_file(program, folder / name, fs::copy_options::overwrite_existing);
    return folder / name;
  }

  // Runs Ignitor with `args`, waits for the server it starts, checks which
  // program that is, stops it, and expects Ignitor to end with 0.
  void RunAndExpectServer(const fs::path& ignitor, const std::vector<std::string>& args,
                          const fs::path& server) {
    std::vector<std::string> argv{ignitor.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(ignitor_.Start(ignitor.string(), argv));
    // One deadline covers both waits below: time spent on the mutex is no longer available for the
    // instance record.
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (!NamedMutexExists(kRunMutex)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no server started";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The server records itself just after taking its mutex.
    int pid = 0;
    std::string image;
    // The file is opened anew on each pass. A missing or still empty file makes the extraction
    // fail, and the loop tries again.
    while (!(std::ifstream(root_.path() / "run" / "VelaServer.pid") >> pid)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no instance record";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(SystemProcessTable().ReadExecutablePath(pid, image));
    EXPECT_EQ(image, server.string());
    std::vector<std::string> serverArgs;
    ASSERT_TRUE(SystemProcessTable().ReadCommandLine(pid, serverArgs));
    // An exact comparison: an argument of Ignitor's passed on to the server would show here.
    EXPECT_EQ(serverArgs, (std::vector<std::string>{server.string(), "-start", "-h"}));

    std::string output;
    // Sent with the built server program, not the copy; it finds the running server through the
    // instance record.
    ASSERT_EQ(RunProcessCaptureOutput(PORTAVO_VELA_SERVER, "-stopui -q", output), 0) << output;
    EXPECT_EQ(ignitor_.Wait(), 0);
  }

  ChildProcess ignitor_;
};

TEST_F(IgnitorProgramTest, StartsTheServerBesideItselfWhateverTheArguments) {
  const fs::path folder = root_.path() / "bin";
  const fs::path ignitor = CopyProgram(PORTAVO_IGNITOR, folder, kIgnitorName);
  const fs::path server = CopyProgram(PORTAVO_VELA_SERVER, folder, "VelaServer.exe");
  // The server knows "-stopui" and "-q", so passing them on would change what it does instead of
  // going unnoticed.
  RunAndExpectServer(ignitor, {"-stopui", "-q", "--elsewhere"}, server);
}

TEST_F(IgnitorProgramTest, StartsTheServerOfTheRegistry) {
  // No server is put into bin, so the search beside Ignitor fails and the registry decides. The
  // blank in "Velastore 3.5" checks that the path is started as one piece.
  const fs::path ignitor = CopyProgram(PORTAVO_IGNITOR, root_.path() / "bin", kIgnitorName);
  const fs::path server =
      CopyProgram(PORTAVO_VELA_SERVER, root_.path() / "Velastore 3.5", "VelaServer.exe");
  // Ignitor expands the reference itself, so it must inherit this variable from the test process.
  ScopedEnv base("IGNITOR_TEST_BASE", root_.path().string());
  // Written with the system's separator, as an administrator writes it.
  const std::wstring sep(1, fs::path::preferred_separator);
  ASSERT_EQ(
      WriteRegistryString(*Open(), kLM, kKey, L"Path",
                          L"%IGNITOR_TEST_BASE%" + sep + L"Velastore 3.5" + sep, kRegExpandSz),
      kRegOk);
  RunAndExpectServer(ignitor, {}, server);
}

TEST_F(IgnitorProgramTest, ReportsAMissingServerAndStillEndsWithZero) {
  const fs::path ignitor = CopyProgram(PORTAVO_IGNITOR, root_.path() / "bin", kIgnitorName);
  std::string output;
  EXPECT_EQ(RunProcessCaptureOutput(ignitor.string(), "", output), 0);
  // RunIgnitor writes a line end after the message to standard error; the captured text is
  // expected without it.
  EXPECT_EQ(output, "Error: Couldn\xC2\xB4t find server executable.");
  // Looking did not create a registry.
  EXPECT_FALSE(fs::exists(root_.path() / "registry.db"));

  EXPECT_EQ(RunProcessCaptureOutput(ignitor.string(), "--help", output), 0);
  EXPECT_NE(output.find("rights of whoever"), std::string::npos) << output;
}

// Help starts nothing, wherever it stands among the arguments. The server
// beside Ignitor is a script that notes each start, so that a start shows
// even though it ends at once; the last case, without help, proves it does.
TEST_F(IgnitorProgramTest, HelpStartsNothing) {
  const fs::path folder = root_.path() / "bin";
  const fs::path ignitor = CopyProgram(PORTAVO_IGNITOR, folder, kIgnitorName);
  struct Case {
    const char* arguments;
    bool help;
  };
#ifdef _WIN32
  // No script can stand in for the server here: the server's absence
  // shows that nothing was started instead.
  const Case cases[] = {
      {"-h", true}, {"--help", true},    {"/?", true},
      {"-?", true}, {"-start -h", true}, {"anything /?", true},
  };
#else
  // Appending makes every start add a line of its own, so a second start could not hide behind the
  // first.
  WriteFile(folder / "VelaServer.exe", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/started\"\n");
  ASSERT_EQ(::chmod((folder / "VelaServer.exe").c_str(), 0755), 0);
  const Case cases[] = {
      {"-h", true},        {"--help", true},      {"/?", true}, {"-?", true},
      {"-start -h", true}, {"anything /?", true}, {"", false},
  };
#endif
  // The case without help must stay last on POSIX: it creates "started", and a help case after it
  // would then fail the check that the file is absent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string output;
    EXPECT_EQ(RunProcessCaptureOutput(ignitor.string(), c.arguments, output), 0);
    if (!c.help) {
      EXPECT_EQ(output, "");
      // One line with just these two words shows a single start and that nothing else was passed.
      EXPECT_EQ(testing::ReadFile(folder / "started"), "-start -h\n");
      continue;
    }
    for (const char* item :
         {"ignitor -h | --help | /? | -?", "VelaServer.exe with the arguments -start -h",
          "from its own folder", "HKEY_LOCAL_MACHINE\\SOFTWARE\\KELVARO\\Velastore3.5",
          "registry value Path", "waits until the server has ended", "PORTAVO_SYSROOT",
          "  0  always"}) {
      EXPECT_NE(output.find(item), std::string::npos) << item << "\n" << output;
    }
    EXPECT_FALSE(fs::exists(folder / "started")) << "a server was started";
    EXPECT_FALSE(fs::exists(root_.path() / "registry.db"));
  }
}

}  // namespace
}  // namespace portavo::ignitor
