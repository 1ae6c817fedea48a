#include "platform/system/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/secret_backend.h"
#include "util/unique_fd.h"

namespace portavo {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The prompt under way, as its signal handler sees it. `saved` is written
// before `echoOff` is set, and only read while it is.
struct Prompt {
  struct termios saved {};
  volatile sig_atomic_t echoOff = 0;
  volatile sig_atomic_t interrupted = 0;
  bool installed[2] = {false, false};
  struct sigaction previous[2]{};
};
Prompt prompt;

int SignalIndex(int signal) { return signal == SIGINT ? 0 : 1; }

void SetTerminalBack() {
  if (prompt.echoOff != 0) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &prompt.saved);
    prompt.echoOff = 0;
  }
}

// Sets the terminal back, then hands the signal to what was set for it
// before: raised again, it is delivered once this handler returns (the
// system's action ends the program; a handler of the program runs). The
// read it broke off gives up, so no later typing goes unseen without echo.
void OnSignal(int signal) {
  const int savedErrno = errno;
  SetTerminalBack();
  prompt.interrupted = 1;
  ::sigaction(signal, &prompt.previous[SignalIndex(signal)], nullptr);
  ::raise(signal);
  errno = savedErrno;
}

void InstallHandlers() {
  prompt.interrupted = 0;
  for (const int signal : kSignals) {
    const int i = SignalIndex(signal);
    prompt.installed[i] = false;
    if (::sigaction(signal, nullptr, &prompt.previous[i]) != 0 ||
        prompt.previous[i].sa_handler == SIG_IGN) {
      // An ignored signal stays ignored: it cannot end the prompt.
      continue;
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int other : kSignals) {
      sigaddset(&action.sa_mask, other);
    }
    // No SA_RESTART: the read must return when the signal did not end the
    // program.
    action.sa_flags = 0;
    prompt.installed[i] = ::sigaction(signal, &action, nullptr) == 0;
  }
}

void RestoreHandlers() {
  for (const int signal : kSignals) {
    const int i = SignalIndex(signal);
    if (prompt.installed[i]) {
      ::sigaction(signal, &prompt.previous[i], nullptr);
      prompt.installed[i] = false;
    }
  }
}

// Reads the line into `line` one byte at a time.
HiddenLineOutcome ReadLine(SecretText& line) {
  for (;;) {
    // A signal that the program's handler let go by may have come before
    // this read: the prompt is over, and the read would wait for a line
    // nobody is asked for.
    if (prompt.interrupted != 0) {
      return HiddenLineOutcome::kInterrupted;
    }
    char byte = 0;
    const ssize_t got = ::read(STDIN_FILENO, &byte, 1);
    if (got == 1) {
      if (byte == '\n') {
        if (!line.empty() && line.view().back() == '\r') {
          line.Truncate(line.size() - 1);
        }
        return HiddenLineOutcome::kLine;
      }
      line.Append(byte);
      secret_storage::Wipe(&byte, sizeof byte);
      continue;
    }
    if (got == 0) {
      return line.empty() ? HiddenLineOutcome::kNoInput : HiddenLineOutcome::kLine;
    }
    if (prompt.interrupted != 0) {
      return HiddenLineOutcome::kInterrupted;
    }
    if (errno != EINTR) {
      return HiddenLineOutcome::kFailed;
    }
  }
}

}  // namespace

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

HiddenLineOutcome ReadHiddenLine(std::string_view text, SecretText& line) {
  line.Clear();
  InstallHandlers();
  HiddenLineOutcome outcome = HiddenLineOutcome::kFailed;
  if (::tcgetattr(STDIN_FILENO, &prompt.saved) == 0) {
    struct termios hidden = prompt.saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // Set before the change: a signal in between sets back what is there
    // anyway, one after it finds the flag.
    prompt.echoOff = 1;
    // TCSAFLUSH drops what was typed ahead, while the echo was still on.
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0) {
      WriteAll(STDERR_FILENO, text);
      outcome = ReadLine(line);
      // The user's Enter was not echoed: end the prompt's line.
      WriteAll(STDERR_FILENO, "\n");
    }
    SetTerminalBack();
  }
  RestoreHandlers();
  if (outcome != HiddenLineOutcome::kLine) {
    line.Clear();
  }
  return outcome;
}

}  // namespace portavo
