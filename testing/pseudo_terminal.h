// A program run on a pseudo-terminal of its own, the way a user's shell runs
// it: its standard streams are the terminal, it leads a session of its own
// whose foreground process group it is, and the terminal's interrupt
// character reaches it as SIGINT. The test holds the terminal's other end.
//
// The terminal's flow control lets a test stop the program at a chosen
// point: after HoldOutput the program's next write to the terminal blocks
// until ReleaseOutput (or the interrupt character, which starts the output
// again after the signal is sent). A signal that comes while the program is
// blocked in that write is handled before the write returns.
//
// Needs forkpty (<pty.h>: glibc's libc from 2.34, -lutil before). Linux only:
// BlockedWritingToTerminal reads /proc. One thread uses an object.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/wait_until.h"

namespace portavo::testing {

class PseudoTerminalRun {
 public:
  PseudoTerminalRun() = default;
  PseudoTerminalRun(const PseudoTerminalRun&) = delete;
  PseudoTerminalRun& operator=(const PseudoTerminalRun&) = delete;
  // A program still running is killed and reaped.
  ~PseudoTerminalRun() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (master_ >= 0) {
      ::close(master_);
    }
  }

  // Starts `argv` (argv[0] a path) with the environment of this process.
  // False when no terminal or process could be made.
  bool Start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
      args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }

  int pid() const { return pid_; }
  // Everything the program wrote to the terminal so far.
  const std::string& output() const { return output_; }

  // Reads until `text` appears in the output at or after `from`; its
  // position, or npos when the program closed the terminal first or
  // nothing came for the patience of wait_until.h.
  std::size_t ReadUntil(std::string_view text, std::size_t from = 0) {
    for (;;) {
      const std::size_t at = output_.find(text, from);
      if (at != std::string::npos) {
        return at;
      }
      if (!ReadSome(kPatience)) {
        return std::string::npos;
      }
    }
  }

  // Writes what a user types: the interrupt character (Ctrl-C) and the flow
  // control characters (Ctrl-S, Ctrl-Q), as the terminal has them set.
  bool Interrupt() { return Type(VINTR); }
  bool HoldOutput() { return Type(VSTOP); }
  bool ReleaseOutput() { return Type(VSTART); }

  // True while a thread of the program is in a write to its standard error
  // (the terminal) that has not returned: where HoldOutput stops it.
  bool BlockedWritingToTerminal() const {
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      std::ifstream in(task.path() / "syscall");
      std::string number;
      std::string fd;
      // "1 0x2 ...": write(2) on descriptor 2 (x86-64 numbering).
      if (in >> number >> fd && number == "1" && fd == "0x2") {
        return true;
      }
    }
    return false;
  }

  // Reads to the end of the output, then reaps the program: its exit code,
  // 128 + N when signal N ended it. A program that has not ended within the
  // patience of wait_until.h after its output ended is killed (137).
  int Wait() {
    while (!reaped_ && ReadSome(kPatience)) {
    }
    if (!reaped_) {
      int status = 0;
      if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      reaped_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exitCode_;
  }

  // Writes `text` on the terminal as a user types it ("\n" ends a line).
  bool TypeText(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(master_, text.data(), text.size());
      if (n <= 0) {
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Whether the terminal echoes what is typed (a program may have turned
  // the echo off, for a passphrase).
  bool EchoOn() const {
    struct termios modes {};
    return ::tcgetattr(master_, &modes) == 0 && (modes.c_lflag & ECHO) != 0;
  }

 private:
  bool Type(int which) {
    struct termios modes {};
    if (::tcgetattr(master_, &modes) != 0) {
      return false;
    }
    const char c = static_cast<char>(modes.c_cc[which]);
    return ::write(master_, &c, 1) == 1;
  }

  // One read of what is there, waiting up to `limit`; false at the end (EIO
  // once the program has closed the terminal) or when nothing came.
  bool ReadSome(std::chrono::milliseconds limit) {
    struct pollfd wait {
      master_, POLLIN, 0
    };
    if (::poll(&wait, 1, static_cast<int>(limit.count())) <= 0) {
      return false;
    }
    char buffer[4096];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) {
      return false;
    }
    output_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitCode_ = -1;
  std::string output_;
};

}  // namespace portavo::testing
