#include "platform/system/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/pseudo_terminal.h"
#include "testing/temp_dir.h"
#include "util/unique_fd.h"

namespace portavo {
namespace {

constexpr const char* kOnSignal = "PORTAVO_TEST_ON_SIGNAL";

std::string Hex(std::string_view bytes) {
  std::string hex;
  for (const char byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(byte));
    hex += digits;
  }
  return hex;
}

const char* OutcomeName(HiddenLineOutcome outcome) {
  switch (outcome) {
    case HiddenLineOutcome::kLine:
      return "line";
    case HiddenLineOutcome::kNoInput:
      return "no input";
    case HiddenLineOutcome::kInterrupted:
      return "interrupted";
    case HiddenLineOutcome::kFailed:
      return "failed";
  }
  return "?";
}

void Say(const std::string& text) { WriteAll(STDOUT_FILENO, text); }

// The program's own handler of SIGINT and SIGTERM in the child below: says
// whether the echo was back on when the signal reached it, then ends the
// program by the signal ("end") or lets it go on ("return").
void ReportSignal(int signal) {
  struct termios modes {};
  const bool echo = ::tcgetattr(STDIN_FILENO, &modes) == 0 && (modes.c_lflag & ECHO) != 0;
  Say(std::string(echo ? "echo on" : "echo off") + " at signal " + std::to_string(signal) + "\n");
  if (std::string_view(std::getenv(kOnSignal)) == "end") {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
}

// Run on a pseudo-terminal by the cases below: one hidden line, what it
// holds in hexadecimal (so the typed text itself never shows), then a plain
// line read with the terminal as it was left, which its echo shows.
TEST(TerminalTest, DISABLED_PromptOnTheTerminal) {
  if (std::getenv(kOnSignal) != nullptr) {
    ::signal(SIGINT, ReportSignal);
    ::signal(SIGTERM, ReportSignal);
  }
  Say(StandardInputIsTerminal() ? "a terminal\n" : "no terminal\n");
  SecretText line;
  const HiddenLineOutcome outcome = ReadHiddenLine("Passphrase: ", line);
  Say(std::string("outcome ") + OutcomeName(outcome) + " [" + Hex(line.view()) + "]\n");
  if (outcome == HiddenLineOutcome::kLine) {
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
    }
    Say("done\n");
  }
}

std::vector<std::string> ChildCommand() {
  return {"/proc/self/exe", "--gtest_also_run_disabled_tests",
          "--gtest_filter=TerminalTest.DISABLED_PromptOnTheTerminal"};
}

// Types `text` on the terminal of `run`, as a user at its keyboard does.
bool Type(testing::PseudoTerminalRun& run, std::string_view text) { return run.TypeText(text); }

// Whether the program is in a read of its standard input (the terminal),
// read(2) on descriptor 0 in x86-64 numbering.
bool BlockedReadingTerminal(const testing::PseudoTerminalRun& run) {
  std::ifstream in("/proc/" + std::to_string(run.pid()) + "/syscall");
  std::string number;
  std::string fd;
  return in >> number >> fd && number == "0" && fd == "0x0";
}

// What is typed at the prompt, and what the line is: the prompt shows on
// the terminal, the typing does not, and afterwards the echo is back.
TEST(TerminalTest, ReadsALineWithoutEcho) {
  const testing::ScopedEnv plain(kOnSignal, std::nullopt);
  struct Case {
    const char* name;
    std::string typed;   // up to the line end or the input's end
    std::string hidden;  // the typed text that must not show
    std::string outcome;
  };
  for (const Case& c : {
           Case{"a line", "hunter2 x\n", "hunter2", "line [" + Hex("hunter2 x") + "]"},
           Case{"an empty line", "\n", "", "line []"},
           Case{"text, then the input's end", "tiger\x04\x04", "tiger",
                "line [" + Hex("tiger") + "]"},
           Case{"the input's end at once", "\x04", "", "no input []"},
       }) {
    SCOPED_TRACE(c.name);
    testing::PseudoTerminalRun child;
    ASSERT_TRUE(child.Start(ChildCommand()));
    ASSERT_NE(child.ReadUntil("Passphrase: "), std::string::npos) << child.output();
    EXPECT_NE(child.output().find("a terminal"), std::string::npos) << child.output();
    ASSERT_TRUE(Type(child, c.typed));
    const std::size_t outcome = child.ReadUntil("outcome ");
    ASSERT_NE(outcome, std::string::npos) << child.output();
    ASSERT_NE(child.ReadUntil("]", outcome), std::string::npos) << child.output();
    EXPECT_NE(child.output().find("outcome " + c.outcome), std::string::npos) << child.output();
    if (c.outcome.starts_with("line")) {
      ASSERT_TRUE(Type(child, "visible\n"));
      ASSERT_NE(child.ReadUntil("done"), std::string::npos) << child.output();
      EXPECT_NE(child.output().find("visible"), std::string::npos)
          << "the echo is on again: " << child.output();
    }
    EXPECT_EQ(child.Wait(), 0) << child.output();
    if (!c.hidden.empty()) {
      EXPECT_EQ(child.output().find(c.hidden), std::string::npos) << child.output();
    }
  }
}

// A signal while the prompt waits: the terminal is set back before the
// program's own handler sees the signal; the prompt gives up when the
// handler lets the program go on, and the program ends by the signal when
// the handler ends it.
TEST(TerminalTest, ASignalDuringThePromptSetsTheTerminalBackFirst) {
  struct Case {
    const char* name;
    int signal;
    const char* handler;  // what the program's handler does
    int exitCode;
  };
  for (const Case& c : {
           Case{"Ctrl-C, the program ends", SIGINT, "end", 128 + SIGINT},
           Case{"SIGTERM, the program ends", SIGTERM, "end", 128 + SIGTERM},
           Case{"Ctrl-C, the program goes on", SIGINT, "return", 0},
       }) {
    SCOPED_TRACE(c.name);
    const testing::ScopedEnv onSignal(kOnSignal, c.handler);
    testing::PseudoTerminalRun child;
    ASSERT_TRUE(child.Start(ChildCommand()));
    ASSERT_NE(child.ReadUntil("Passphrase: "), std::string::npos) << child.output();
    ASSERT_TRUE(Type(child, "half"));
    ASSERT_TRUE(testing::WaitUntil([&] { return BlockedReadingTerminal(child); }));
    if (c.signal == SIGINT) {
      ASSERT_TRUE(child.Interrupt());
    } else {
      ASSERT_EQ(::kill(child.pid(), c.signal), 0);
    }
    EXPECT_EQ(child.Wait(), c.exitCode) << child.output();
    const std::string& output = child.output();
    EXPECT_NE(output.find("echo on at signal " + std::to_string(c.signal)), std::string::npos)
        << output;
    EXPECT_EQ(output.find("half"), std::string::npos) << output;
    if (c.exitCode == 0) {
      EXPECT_NE(output.find("outcome interrupted []"), std::string::npos) << output;
    }
  }
}

}  // namespace
}  // namespace portavo
