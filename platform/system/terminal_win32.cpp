#include "platform/system/terminal.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/system/secret_backend.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace portavo {

namespace {

// The prompt under way, as the console's event thread sees it.
struct Prompt {
  HANDLE console = nullptr;
  DWORD savedMode = 0;
  std::atomic<bool> echoOff{false};
  std::atomic<bool> interrupted{false};
};
Prompt prompt;

void SetConsoleBack() {
  if (prompt.echoOff.exchange(false)) {
    ::SetConsoleMode(prompt.console, prompt.savedMode);
  }
}

// Runs on a thread the system starts for the event, before the handlers
// installed earlier (the program's, then the system's, which ends the
// program): the console is set back first, then the event goes on to them.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    SetConsoleBack();
    prompt.interrupted = true;
  }
  return FALSE;
}

// Text for standard error: a console takes UTF-16 (its code page is not
// UTF-8), a file or pipe the UTF-8 bytes.
void WriteToStandardError(std::string_view utf8) {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (error != nullptr && error != INVALID_HANDLE_VALUE && ::GetConsoleMode(error, &mode)) {
    const std::wstring wide = Utf8ToWideLenient(utf8);
    DWORD written = 0;
    ::WriteConsoleW(error, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  WriteAll(2, utf8);
}

// Reads the line's UTF-16 code units into `units`, one at a time.
HiddenLineOutcome ReadUnits(SecretText& units) {
  for (;;) {
    wchar_t unit = 0;
    DWORD got = 0;
    const BOOL read = ::ReadConsoleW(prompt.console, &unit, 1, &got, nullptr);
    if (prompt.interrupted) {
      return HiddenLineOutcome::kInterrupted;
    }
    if (!read) {
      return HiddenLineOutcome::kFailed;
    }
    if (got == 0) {
      return units.empty() ? HiddenLineOutcome::kNoInput : HiddenLineOutcome::kLine;
    }
    if (unit == L'\n') {
      return HiddenLineOutcome::kLine;
    }
    units.Append(std::string_view(reinterpret_cast<const char*>(&unit), sizeof unit));
    secret_storage::Wipe(&unit, sizeof unit);
  }
}

}  // namespace

bool StandardInputIsTerminal() {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  return input != nullptr && input != INVALID_HANDLE_VALUE && ::GetConsoleMode(input, &mode);
}

HiddenLineOutcome ReadHiddenLine(std::string_view text, SecretText& line) {
  line.Clear();
  prompt.console = ::GetStdHandle(STD_INPUT_HANDLE);
  prompt.interrupted = false;
  if (prompt.console == nullptr || prompt.console == INVALID_HANDLE_VALUE ||
      !::GetConsoleMode(prompt.console, &prompt.savedMode)) {
    return HiddenLineOutcome::kFailed;
  }
  const bool handled = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  HiddenLineOutcome outcome = HiddenLineOutcome::kFailed;
  SecretText units;
  const DWORD hidden =
      (prompt.savedMode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~DWORD{ENABLE_ECHO_INPUT};
  prompt.echoOff = true;
  if (::SetConsoleMode(prompt.console, hidden)) {
    WriteToStandardError(text);
    outcome = ReadUnits(units);
    WriteToStandardError("\n");
  }
  SetConsoleBack();
  if (handled) {
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  }
  if (outcome == HiddenLineOutcome::kLine) {
    AppendUtf16AsUtf8(line,
                      std::u16string_view(reinterpret_cast<const char16_t*>(units.view().data()),
                                          units.size() / sizeof(char16_t)));
    // The console ends a line with "\r\n"; a lone Ctrl-Z is its end of input.
    if (!line.empty() && line.view().back() == '\r') {
      line.Truncate(line.size() - 1);
    }
    if (line.view() == "\x1a") {
      outcome = HiddenLineOutcome::kNoInput;
    }
  }
  if (outcome != HiddenLineOutcome::kLine) {
    line.Clear();
  }
  return outcome;
}

}  // namespace portavo
