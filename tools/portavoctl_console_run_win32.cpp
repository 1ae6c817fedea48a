#include "tools/portavoctl_console_run_win32.h"
#include "tools/portavoctl_test_run_win32.h"

#include <windows.h>

#include <fstream>
#include <string>

#include "platform/processes/command_line.h"
#include "testing/temp_dir.h"
#include "util/text.h"
#include "util/unique_handle.h"

namespace portavo::testing {
namespace {

namespace fs = std::filesystem;

// Set in the helper: the file of its request, three lines (UTF-8): the
// program, the whole command line, the text to press Ctrl-C at. Beside it
// the helper writes "out", "err" and, once it pressed Ctrl-C, "sent".
constexpr const wchar_t* kRequestVariable = L"PORTAVOCTL_TEST_CONSOLE_RUN";

// The helper's exit codes of its own; any other is the program's.
constexpr DWORD kHelperFailed = 250;
constexpr DWORD kTimedOut = 251;
constexpr DWORD kLimitMs = 180000;

// The helper's console stays up through its own event.
BOOL WINAPI KeepRunning(DWORD) { return TRUE; }

// The helper: a console of its own, the program on it, Ctrl-C at the text.
DWORD Help(const fs::path& request) {
  std::ifstream in(request, std::ios::binary);
  std::string program;
  std::string commandLine;
  std::string cancelAt;
  if (!std::getline(in, program) || !std::getline(in, commandLine) || !std::getline(in, cancelAt)) {
    return kHelperFailed;
  }
  FreeConsole();
  if (!AllocConsole() || !SetConsoleCtrlHandler(KeepRunning, TRUE)) {
    return kHelperFailed;
  }
  const fs::path folder = request.parent_path();
  StartedProcess started;
  // On the helper's console (no creation flags): the event reaches it there.
  if (!StartWithFileStreams(fs::path(Utf8ToWideLenient(program)), Utf8ToWideLenient(commandLine),
                            folder / "out", folder / "err", 0, started)) {
    return kHelperFailed;
  }
  const HANDLE process = started.process.get();
  bool sent = false;
  for (DWORD waited = 0; waited < kLimitMs; waited += 10) {
    if (WaitForSingleObject(process, 10) == WAIT_OBJECT_0) {
      DWORD code = kHelperFailed;
      GetExitCodeProcess(process, &code);
      return code;
    }
    if (!sent && ReadFile(folder / "err").find(cancelAt) != std::string::npos) {
      sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
      if (sent) {
        WriteFile(folder / "sent", "sent");
      }
    }
  }
  TerminateProcess(process, 1);
  return kTimedOut;
}

// The test program plays the helper when started as one, before any test.
const bool kIsHelper = [] {
  wchar_t request[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(kRequestVariable, request, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    ExitProcess(Help(fs::path(std::wstring(request, length))));
  }
  return false;
}();

}  // namespace

CancelledRun RunAndPressCtrlC(const fs::path& program, const std::vector<std::string>& arguments,
                              const fs::path& scratch, const std::string& cancelAt) {
  CancelledRun result;
  const fs::path folder = scratch / "console-run";
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<std::wstring> words{program.wstring()};
  for (const std::string& argument : arguments) {
    words.push_back(Utf8ToWideLenient(argument));
  }
  const fs::path request = folder / "request";
  WriteFile(request, WideToUtf8Lenient(program.wstring()) + "\n" +
                         WideToUtf8Lenient(JoinArguments(words)) + "\n" + cancelAt + "\n");

  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return result;
  }
  std::wstring commandLine = L"\"" + std::wstring(self, length) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  {
    const ScopedEnv helper(WideToUtf8Lenient(kRequestVariable), request.string());
    // Without a console: the helper makes its own.
    if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &process)) {
      return result;
    }
  }
  const UniqueHandle processHandle(process.hProcess);
  const UniqueHandle threadHandle(process.hThread);
  DWORD code = kHelperFailed;
  if (WaitForSingleObject(process.hProcess, kLimitMs + 20000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
  } else {
    GetExitCodeProcess(process.hProcess, &code);
  }
  result.run.exitCode = code == kHelperFailed || code == kTimedOut ? -1 : static_cast<int>(code);
  result.run.out = ReadFile(folder / "out");
  result.run.err = ReadFile(folder / "err");
  result.sent = fs::exists(folder / "sent");
  return result;
}

}  // namespace portavo::testing
