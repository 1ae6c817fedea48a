// portavoctl's console on Windows: the keyboard's cancel events, and text
// that goes in and out as the characters it stands for. Each case runs in a
// child process with a console of its own (this program, started again), so
// that its events and its screen are nobody else's.
#include "tools/portavoctl_cancel.h"
#include "tools/portavoctl_console.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "util/unique_handle.h"

namespace portavo {
namespace {

// Set in the child process: what it does ("c" or "b": sends itself Ctrl-C
// or Ctrl-Break twice; "args": reads its arguments; "text": writes to its
// console).
constexpr const char* kChildVariable = "PORTAVOCTL_CONSOLE_CHILD";

// Not ASCII, and not in any one ANSI code page: Latin, CJK, and a character
// past U+FFFF (a surrogate pair).
constexpr const char* kText = "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";
constexpr const wchar_t* kWideText = L"\u00e9t\u00e9 \u65e5\u672c \U0001F600";
// For the screen, characters of one cell each, of two and three bytes in
// UTF-8: Latin, the euro sign, Greek.
constexpr const char* kScreenText = "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xce\xa9\xce\xbc";
constexpr const wchar_t* kWideScreenText = L"\u00e9t\u00e9 \u20ac \u03a9\u03bc";

// The child's exit codes other than 0 and the system's.
enum ChildExit : int {
  kNoHandlers = 3,
  kFlagNotSet = 4,
  kSurvived = 5,
  kNoConsole = 6,
  kEventRefused = 7,
  kWrongArgument = 8,
  kWrongScreen = 9,
  kNoScreen = 10,
};

// Sends the event twice: the first sets the flag (the handler runs on a
// thread of its own, so it is waited for); the second must end the process.
[[noreturn]] void SendCancelEvents(DWORD event) {
  if (!InstallCancelHandlers() || CancelRequestedFlag().load()) {
    ExitProcess(kNoHandlers);
  }
  if (!GenerateConsoleCtrlEvent(event, 0)) {
    ExitProcess(kEventRefused);
  }
  for (int i = 0; i < 1000 && !CancelRequestedFlag().load(); ++i) {
    Sleep(10);
  }
  if (!CancelRequestedFlag().load()) {
    ExitProcess(kFlagNotSet);
  }
  GenerateConsoleCtrlEvent(event, 0);
  Sleep(10000);
  ExitProcess(kSurvived);
}

// The characters on the console's screen `screen` in row `row`, blanks at
// the end cut.
std::wstring ScreenRow(HANDLE screen, short row) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen, &info)) {
    return L"<no screen>";
  }
  std::wstring text(static_cast<std::size_t>(info.dwSize.X), L' ');
  DWORD read = 0;
  ReadConsoleOutputCharacterW(screen, text.data(), static_cast<DWORD>(text.size()), {0, row},
                              &read);
  text.resize(read);
  text.erase(text.find_last_not_of(L' ') + 1);
  return text;
}

// The argument after the program's name must be kText.
[[noreturn]] void CheckArguments() {
  const std::vector<std::string> arguments = CommandLineArguments(__argc, __argv);
  ExitProcess(arguments.size() == 2 && arguments[1] == kText ? 0 : kWrongArgument);
}

// kScreenText goes to standard output in pieces cut inside characters, and
// whole to standard error, both on a console of the child's own, and must
// show on its screen as kWideScreenText.
[[noreturn]] void WriteText() {
  FreeConsole();
  if (!AllocConsole()) {
    ExitProcess(kNoConsole);
  }
  // Standard output and error on the new console, as a program started
  // from a console has them.
  const HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) {
    ExitProcess(kNoScreen);
  }
  SetStdHandle(STD_OUTPUT_HANDLE, screen);
  SetStdHandle(STD_ERROR_HANDLE, screen);
  {
    const ConsoleOutput console;
    const std::string text = kScreenText;
    std::cout << text.substr(0, 1) << std::flush << text.substr(1, 5) << std::flush
              << text.substr(6) << "\n";
    std::cerr << text << "\n";
  }
  ExitProcess(ScreenRow(screen, 0) == kWideScreenText && ScreenRow(screen, 1) == kWideScreenText
                  ? 0
                  : kWrongScreen);
}

[[noreturn]] void RunChild(const std::string& what) {
  if (what == "args") {
    CheckArguments();
  }
  if (what == "text") {
    WriteText();
  }
  FreeConsole();
  if (!AllocConsole()) {
    ExitProcess(kNoConsole);
  }
  SendCancelEvents(what == "b" ? CTRL_BREAK_EVENT : CTRL_C_EVENT);
}

// The test program is its own child: started with the variable set, it
// plays the child before any test runs.
const bool kIsChild = [] {
  if (const char* what = std::getenv(kChildVariable)) {
    RunChild(what);
  }
  return false;
}();

// Runs this program as the child doing `what`, with `argument` after its
// name; the child's exit code.
DWORD RunAsChild(const char* what, const std::wstring& argument = L"") {
  const testing::ScopedEnv child(kChildVariable, what);
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_TRUE(length > 0 && length < MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\"";
  if (!argument.empty()) {
    commandLine += L" \"" + argument + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Without a console: the child makes its own.
  if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &process)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return 0xFFFFFFFF;
  }
  const UniqueHandle processHandle(process.hProcess);
  const UniqueHandle threadHandle(process.hThread);
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(process.hProcess, &code);
  return code;
}

TEST(CancelHandlersTest, TheFirstEventSetsTheFlagTheSecondEndsTheProgram) {
  ASSERT_FALSE(kIsChild);
  for (const char* which : {"c", "b"}) {
    SCOPED_TRACE(which);
    const DWORD code = RunAsChild(which);
    if (code == kEventRefused && which[0] == 'b') {
      // Wine's console refuses to send Ctrl-Break (ERROR_INVALID_HANDLE);
      // the handler takes it like Ctrl-C.
      continue;
    }
    // The system's own handler ends the program: STATUS_CONTROL_C_EXIT on
    // Windows, exit code 0 under Wine.
    EXPECT_TRUE(code == 0xC000013A || code == 0) << "exit code " << code;
  }
}

// Whatever the ANSI code page, the arguments arrive whole.
TEST(ConsoleTest, ArgumentsArriveAsUtf8) { EXPECT_EQ(RunAsChild("args", kWideText), 0u); }

TEST(ConsoleTest, ConsoleOutputShowsEveryCharacter) {
  const DWORD code = RunAsChild("text");
  if (code == kNoScreen) {
    GTEST_SKIP() << "no console screen: Wine without a display gives AllocConsole a console "
                    "whose screen buffer refuses every call (ERROR_INVALID_HANDLE)";
  }
  EXPECT_EQ(code, 0u);
}

}  // namespace
}  // namespace portavo
