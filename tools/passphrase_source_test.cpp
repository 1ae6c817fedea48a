/*
 * Checks which source a passphrase comes from and what an unusable one turns into. The tables give
 * ObtainPassphrase a set of sources and a FakePrompt, then compare the status, the passphrase or
 * message, and the questions asked. What needs a process of its own, with a prepared environment
 * or a terminal, sits in cases named DISABLED_: a plain run skips them, and an enabled case starts
 * them in a child and judges its exit code and output. For the variable the chain is three
 * processes deep: the enabled case, the child that takes the variable, and a grandchild that must
 * not inherit it.
 */
#include "tools/passphrase_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/case_in_child.h"
#include "testing/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "testing/pseudo_terminal.h"
#include "util/unique_fd.h"
#endif

namespace portavo {
namespace {

namespace fs = std::filesystem;

// A prompt that gives the answers it was handed, one per question, and
// keeps the questions.
class FakePrompt : public PassphrasePrompt {
 public:
  struct Answer {
    HiddenLineOutcome outcome;
    // Handed over whatever the outcome is, so cases without a line leave it empty.
    std::string line;
  };
  explicit FakePrompt(std::vector<Answer> answers, bool available = true)
      : answers_(std::move(answers)), available_(available) {}

  bool Available() override { return available_; }
  HiddenLineOutcome Ask(std::string_view prompt, SecretText& line) override {
    asked.emplace_back(prompt);
    // The answer is appended below, so text the caller left in `line` would otherwise stay in
    // front of it.
    line.Clear();
    // The question is already counted here, so one question too many shows in `asked` and gets
    // kFailed instead of an index past the end. With no answers at all, the first question fails.
    if (asked.size() > answers_.size()) {
      return HiddenLineOutcome::kFailed;
    }
    // The first question makes the size 1 and takes answers_[0], the second takes answers_[1].
    const Answer& answer = answers_[asked.size() - 1];
    line.Append(answer.line);
    return answer.outcome;
  }

  // Copies, in the order asked, so that a case can check both the number of questions and their
  // wording.
  std::vector<std::string> asked;

 private:
  std::vector<Answer> answers_;
  bool available_;
};

SecretText Secret(std::string_view bytes) {
  SecretText secret;
  secret.Append(bytes);
  return secret;
}

class PassphraseSourceTest : public ::testing::Test {
 protected:
  // A passphrase file holding `content`, its path as UTF-8.
  std::string File(std::string_view content) {
    // The counter keeps the files of one table apart: passphrase0, passphrase1 and so on. Without
    // it a later row would write over the file of an earlier one.
    const fs::path path = dir_.path() / ("passphrase" + std::to_string(files_++));
    testing::WriteFile(path, content);
    return path.string();
  }

  // googletest builds a new fixture for each test, so the folder and the counter start afresh
  // every time.
  testing::TempDir dir_;
  int files_ = 0;
};

// The file comes first, then the variable, then the prompt; none of them
// and no terminal is a result that tells the ways to give one.
TEST_F(PassphraseSourceTest, TakesTheFirstSourceThereIs) {
  struct Case {
    const char* name;
    const char* file;      // its content; nullptr: no file given
    const char* variable;  // nullptr: not set
    bool terminal;
    PassphrasePurpose purpose;
    PassphraseStatus status;
    std::string_view expected;  // the passphrase, or the message
  };
  constexpr auto kNew = PassphrasePurpose::kNewArchive;
  constexpr auto kOpen = PassphrasePurpose::kOpenArchive;
  constexpr auto kGiven = PassphraseStatus::kGiven;
  for (const Case& c : {
           // The first three rows drop one source after another from the front. An empty variable
           // still counts as a source: it is refused although the prompt has an answer ready. In
           // "caf\xE9" the last byte opens a three-byte UTF-8 sequence that never comes, so the
           // conversion in Given fails.
           Case{"all three", "from the file\n", "from the variable", true, kNew, kGiven,
                "from the file"},
           Case{"variable and terminal", nullptr, "from the variable", true, kNew, kGiven,
                "from the variable"},
           Case{"terminal only", nullptr, nullptr, true, kOpen, kGiven, "from the prompt"},
           Case{"file, no terminal", "from the file", nullptr, false, kOpen, kGiven,
                "from the file"},
           Case{"an empty variable", nullptr, "", true, kOpen, PassphraseStatus::kRefused,
                kEmptyPassphraseText},
           Case{"a variable not in UTF-8", nullptr, "caf\xE9", true, kOpen,
                PassphraseStatus::kRefused, "The passphrase is not UTF-8 text: save it as UTF-8."},
           Case{"nothing, for an export", nullptr, nullptr, false, kNew,
                PassphraseStatus::kNotGiven, kExportNeedsPassphraseText},
           Case{"nothing, to open", nullptr, nullptr, false, kOpen, PassphraseStatus::kNotGiven,
                kEncryptedArchiveNeedsPassphraseText},
       }) {
    SCOPED_TRACE(c.name);
    PassphraseSources sources;
    if (c.file != nullptr) {
      sources.file = File(c.file);
    }
    // A null pointer leaves the optional unset, while "" sets it to an empty secret; the two must
    // end differently.
    if (c.variable != nullptr) {
      sources.variable = Secret(c.variable);
    }
    // One answer is enough because the only row that gets as far as asking opens an archive. A new
    // archive would ask a second time and get kFailed.
    FakePrompt prompt({{HiddenLineOutcome::kLine, "from the prompt"}}, c.terminal);
    const PassphraseResult result = ObtainPassphrase(c.purpose, std::move(sources), prompt);
    EXPECT_EQ(result.status, c.status);
    if (c.status == kGiven) {
      EXPECT_EQ(result.passphrase.view(), c.expected);
      EXPECT_EQ(result.message, "");
    } else {
      // A result that is not kGiven must carry no passphrase, even where the source held some
      // text, as in the row that is not UTF-8.
      EXPECT_TRUE(result.passphrase.empty());
      EXPECT_EQ(result.message, c.expected);
    }
    if (c.file != nullptr || c.variable != nullptr) {
      EXPECT_TRUE(prompt.asked.empty()) << "no prompt when a source gives it";
    }
  }
}

// The file's first line without its line end; an empty first line is an
// empty passphrase, which is refused.
TEST_F(PassphraseSourceTest, TheFilesFirstLine) {
  // FromFile reads 128 bytes at a time, so this line fills seven reads (896 bytes) and its last
  // 104 bytes come in the eighth, together with the line end. It shows that the pieces are joined
  // in order.
  const std::string longLine(1000, 'k');
  struct Case {
    const char* name;
    std::string content;
    std::string passphrase;  // empty: refused as empty
  };
  for (const Case& c : {
           // FromFile cuts at the first line feed and then drops a single carriage return from the
           // end. So "a\rb" keeps its inner one, "\r\n" shrinks to nothing and is refused, and
           // blanks stay because they may belong to the passphrase.
           Case{"a line feed", "correct horse\nsecond line\n", "correct horse"},
           Case{"carriage return and line feed", "correct horse\r\nsecond\r\n", "correct horse"},
           Case{"no line end", "correct horse", "correct horse"},
           Case{"blanks are kept", "  spaced out \t\n", "  spaced out \t"},
           Case{"a carriage return inside", "a\rb\n", "a\rb"},
           Case{"longer than one read", longLine + "\r\nrest", longLine},
           Case{"an empty first line", "\nsecond line\n", ""},
           Case{"only a carriage return and line feed", "\r\n", ""},
           Case{"an empty file", "", ""},
       }) {
    SCOPED_TRACE(c.name);
    PassphraseSources sources;
    sources.file = File(c.content);
    // Without answers, a question would end in kRefused with the terminal's message, which neither
    // branch below accepts.
    FakePrompt prompt({});
    const PassphraseResult result =
        ObtainPassphrase(PassphrasePurpose::kOpenArchive, std::move(sources), prompt);
    if (c.passphrase.empty()) {
      EXPECT_EQ(result.status, PassphraseStatus::kRefused);
      EXPECT_EQ(result.message, kEmptyPassphraseText);
    } else {
      EXPECT_EQ(result.status, PassphraseStatus::kGiven) << result.message;
      EXPECT_EQ(result.passphrase.view(), c.passphrase);
    }
  }
}

// A file that cannot be read is refused with a message that names it; the
// prompt is not asked instead.
TEST_F(PassphraseSourceTest, AnUnreadableFileIsRefusedByName) {
  // Two ways to fail: a path where nothing exists, and one that exists but is a folder.
  const std::string missing = (dir_.path() / "missing.txt").string();
  const std::string folder = dir_.path().string();
  for (const std::string& file : {missing, folder}) {
    SCOPED_TRACE(file);
    PassphraseSources sources;
    sources.file = file;
    // A usable variable stands ready, so falling through from the broken file would show as
    // kGiven.
    sources.variable = Secret("from the variable");
    FakePrompt prompt({{HiddenLineOutcome::kLine, "from the prompt"}});
    const PassphraseResult result =
        ObtainPassphrase(PassphrasePurpose::kNewArchive, std::move(sources), prompt);
    EXPECT_EQ(result.status, PassphraseStatus::kRefused);
    EXPECT_TRUE(result.passphrase.empty());
    // Only the start is compared, since the reason after it can be the system's own error text,
    // which differs between systems.
    EXPECT_TRUE(result.message.starts_with("The passphrase file '" + file + "' cannot be read: "))
        << result.message;
    EXPECT_TRUE(prompt.asked.empty());
  }
}

#ifndef _WIN32
// A pipe is a file a user names too: `--passphrase-file <(pass show site1)`.
// Its first line is read once the writer has written it.
TEST_F(PassphraseSourceTest, APipeGivesItsFirstLine) {
  const std::string fifo = (dir_.path() / "pass.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits until a reader opens it. On this thread that would block for
  // ever, as the reader is the ObtainPassphrase call below.
  std::thread writer([&fifo] { std::ofstream(fifo) << "from the pipe\nsecond line\n"; });
  PassphraseSources sources;
  sources.file = fifo;
  FakePrompt prompt({});
  const PassphraseResult result =
      ObtainPassphrase(PassphrasePurpose::kOpenArchive, std::move(sources), prompt);
  // The thread uses `fifo` by reference and must end before that string goes; destroying a
  // std::thread that was not joined would also end the program.
  writer.join();
  EXPECT_EQ(result.status, PassphraseStatus::kGiven) << result.message;
  EXPECT_EQ(result.passphrase.view(), "from the pipe");
}
#endif

// The prompt's answers as the terminal gives them: what ends the asking
// early, and what the second question of a new archive is for.
TEST_F(PassphraseSourceTest, PromptAnswers) {
  using Answers = std::vector<FakePrompt::Answer>;
  constexpr auto kLine = HiddenLineOutcome::kLine;
  struct Case {
    const char* name;
    PassphrasePurpose purpose;
    Answers answers;
    PassphraseStatus status;
    std::string_view expected;  // the passphrase, or the message
    // How many questions must have been put, which tells an early end from one after the repeat.
    std::size_t asked;
  };
  constexpr auto kNew = PassphrasePurpose::kNewArchive;
  constexpr auto kOpen = PassphrasePurpose::kOpenArchive;
  for (const Case& c : {
           // An empty first answer is refused without a repeat, while an empty second one is
           // simply a mismatch with "x". When the input ends at either question the result is
           // kNotGiven, and a first line already typed is dropped.
           Case{"the same twice", kNew, Answers{{kLine, "tr0ub4dor"}, {kLine, "tr0ub4dor"}},
                PassphraseStatus::kGiven, "tr0ub4dor", 2},
           Case{"two that differ", kNew, Answers{{kLine, "tr0ub4dor"}, {kLine, "tr0ub4door"}},
                PassphraseStatus::kRefused, kPassphrasesDifferText, 2},
           Case{"empty, not asked again", kNew, Answers{{kLine, ""}}, PassphraseStatus::kRefused,
                kEmptyPassphraseText, 1},
           Case{"empty the second time", kNew, Answers{{kLine, "x"}, {kLine, ""}},
                PassphraseStatus::kRefused, kPassphrasesDifferText, 2},
           Case{"the input ends", kNew, Answers{{HiddenLineOutcome::kNoInput, ""}},
                PassphraseStatus::kNotGiven, kExportNeedsPassphraseText, 1},
           Case{"the input ends the second time", kNew,
                Answers{{kLine, "x"}, {HiddenLineOutcome::kNoInput, ""}},
                PassphraseStatus::kNotGiven, kExportNeedsPassphraseText, 2},
           Case{"Ctrl-C", kNew, Answers{{HiddenLineOutcome::kInterrupted, ""}},
                PassphraseStatus::kCancelled, "", 1},
           Case{"the terminal fails", kOpen, Answers{{HiddenLineOutcome::kFailed, ""}},
                PassphraseStatus::kRefused, kTerminalUnreadableText, 1},
           Case{"once to open", kOpen, Answers{{kLine, "tr0ub4dor"}}, PassphraseStatus::kGiven,
                "tr0ub4dor", 1},
           Case{"the input ends, to open", kOpen, Answers{{HiddenLineOutcome::kNoInput, ""}},
                PassphraseStatus::kNotGiven, kEncryptedArchiveNeedsPassphraseText, 1},
       }) {
    SCOPED_TRACE(c.name);
    FakePrompt prompt(c.answers);
    // Neither a file nor a variable is given, so each row goes straight to the prompt, which is
    // available by default.
    const PassphraseResult result = ObtainPassphrase(c.purpose, {}, prompt);
    EXPECT_EQ(result.status, c.status);
    if (c.status == PassphraseStatus::kGiven) {
      EXPECT_EQ(result.passphrase.view(), c.expected);
    } else {
      EXPECT_TRUE(result.passphrase.empty());
      EXPECT_EQ(result.message, c.expected);
    }
    // Ends the test on a wrong count, because the checks below index `asked` and would read past
    // its end.
    ASSERT_EQ(prompt.asked.size(), c.asked);
    EXPECT_EQ(prompt.asked[0], c.purpose == kNew ? kNewPassphrasePrompt : kOpenPassphrasePrompt);
    if (c.asked > 1) {
      EXPECT_EQ(prompt.asked[1], kRepeatPassphrasePrompt);
    }
  }
}

// The value the child below is started with.
constexpr char kVariableValue[] = "s3cret-from-the-environment";

// In a child started with PORTAVO_PASSPHRASE set: the variable is taken and
// is gone at once, from this process's environment and from what a process
// it starts inherits.
TEST(PassphraseVariableTest, DISABLED_TakenOutOfTheEnvironment) {
  // Without the variable at the start, the later checks that it is gone would prove nothing.
  ASSERT_NE(std::getenv(kPassphraseVariable), nullptr);
  const std::optional<SecretText> taken = TakePassphraseVariable();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->view(), kVariableValue);
  EXPECT_EQ(std::getenv(kPassphraseVariable), nullptr);
  // The first call removed the variable, so a second one finds nothing; the value has to be kept
  // by whoever took it.
  EXPECT_FALSE(TakePassphraseVariable().has_value()) << "taken once only";
#ifndef _WIN32
  // What the system shows others of the environment the process was
  // started with.
  std::ifstream in("/proc/self/environ", std::ios::binary);
  // Linux shows here the memory that held the environment at the start. Unsetting a variable only
  // drops the pointer to it, so this checks that the bytes themselves were overwritten. The extra
  // parentheses keep the line from being parsed as a function declaration.
  const std::string environment((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  // Both searches below would also succeed on an empty string.
  ASSERT_FALSE(environment.empty()) << "it was read";
  EXPECT_EQ(environment.find(kVariableValue), std::string::npos);
  EXPECT_EQ(environment.find(kPassphraseVariable), std::string::npos);
#endif
  // No variable is added for the grandchild, so one it found would have come from this process.
  const testing::CaseInChild grandchild =
      testing::RunCaseInChild("PassphraseVariableTest.DISABLED_NotInherited", {});
  ASSERT_TRUE(grandchild.started);
  EXPECT_EQ(grandchild.exitCode, 0) << grandchild.output;
}

// Started by the case above.
TEST(PassphraseVariableTest, DISABLED_NotInherited) {
  // Means something only when started from a process that once held the variable; alone it passes
  // wherever the variable is not set.
  EXPECT_EQ(std::getenv(kPassphraseVariable), nullptr);
}

// The variable is set for the child only, so this process and the other tests in it never see it.
TEST(PassphraseVariableTest, GoneFromTheEnvironmentOnceTaken) {
  const testing::CaseInChild child =
      testing::RunCaseInChild("PassphraseVariableTest.DISABLED_TakenOutOfTheEnvironment",
                              {std::string(kPassphraseVariable) + "=" + kVariableValue});
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0) << child.output;
  // googletest also exits with 0 when a filter matches no test, for instance after a rename. This
  // line shows that the one case really ran.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

#ifndef _WIN32
// Carries "new" or "open" from the enabled case to its child.
constexpr char kPurposeVariable[] = "PORTAVO_TEST_PASSPHRASE_PURPOSE";

std::string Hex(std::string_view bytes) {
  std::string hex;
  for (const char byte : bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    // The cast matters where char is signed: 0xE9 would be -23, and shifting that by 4 gives the
    // index -2. As unsigned it gives 14 and 9, thus "e9".
    hex += kDigits[static_cast<unsigned char>(byte) >> 4];
    hex += kDigits[static_cast<unsigned char>(byte) & 0xF];
  }
  return hex;
}

// Run on a pseudo-terminal by the case below: the passphrase for the
// purpose the variable names, asked at the terminal; the result with the
// passphrase in hexadecimal, so the typed text itself never shows.
TEST(PassphrasePromptTest, DISABLED_AskedOnTheTerminal) {
  const char* purpose = std::getenv(kPurposeVariable);
  ASSERT_NE(purpose, nullptr);
  // With no sources and no prompt named, the default prompt on the real terminal is used. Any
  // purpose other than "new" opens an archive.
  const PassphraseResult result =
      ObtainPassphrase(std::string_view(purpose) == "new" ? PassphrasePurpose::kNewArchive
                                                          : PassphrasePurpose::kOpenArchive,
                       {});
  // The status goes out as its number in the enum. A given "n3w pass" prints "result 0
  // [6e33772070617373] ", with the blank after the bracket even though the message is empty.
  WriteAll(STDOUT_FILENO, "result " + std::to_string(static_cast<int>(result.status)) + " [" +
                              Hex(result.passphrase.view()) + "] " + result.message + "\n");
}

// The prompt on a real terminal: asked twice for a new archive, once to
// open one; the typing never shows.
TEST(PassphrasePromptTest, AskedOnTheTerminal) {
  struct Case {
    const char* name;
    const char* purpose;
    std::vector<std::string> typed;  // one line per prompt
    PassphraseStatus status;
    std::string rest;  // the passphrase in hexadecimal and the message
  };
  for (const Case& c : {
           Case{"new, the same twice",
                "new",
                {"n3w pass\n", "n3w pass\n"},
                PassphraseStatus::kGiven,
                "[" + Hex("n3w pass") + "] "},
           Case{"new, two that differ",
                "new",
                {"n3w pass\n", "n3w past\n"},
                PassphraseStatus::kRefused,
                "[] " + std::string(kPassphrasesDifferText)},
           Case{"open, once",
                "open",
                {"0ld pass\n"},
                PassphraseStatus::kGiven,
                "[" + Hex("0ld pass") + "] "},
       }) {
    SCOPED_TRACE(c.name);
    // The child inherits this environment, so it has to be set before Start.
    const testing::ScopedEnv purpose(kPurposeVariable, c.purpose);
    const testing::ScopedEnv noVariable(kPassphraseVariable, std::nullopt);
    testing::PseudoTerminalRun child;
    // The test program starts itself again. The flag is needed because the case is disabled, and
    // the exact filter keeps the child from running this case too and starting further children.
    ASSERT_TRUE(child.Start({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                             "--gtest_filter=PassphrasePromptTest.DISABLED_AskedOnTheTerminal"}));
    const std::vector<std::string_view> prompts =
        c.typed.size() == 2
            ? std::vector<std::string_view>{kNewPassphrasePrompt, kRepeatPassphrasePrompt}
            : std::vector<std::string_view>{kOpenPassphrasePrompt};
    std::size_t at = 0;
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      // A line is typed only once its prompt has appeared, since typing sooner could reach a
      // terminal that still echoes. The search goes on from `at`, so the prompts must come in this
      // order.
      at = child.ReadUntil(prompts[i], at);
      ASSERT_NE(at, std::string::npos) << child.output();
      ASSERT_TRUE(child.TypeText(c.typed[i]));
    }
    const std::size_t result = child.ReadUntil("result ", at);
    ASSERT_NE(result, std::string::npos) << child.output();
    EXPECT_EQ(child.Wait(), 0) << child.output();
    const std::string& output = child.output();
    // For two that differ this looks for "result 2 [] The passphrases do not match.": kRefused is
    // 2 and the brackets are empty.
    EXPECT_NE(
        output.find("result " + std::to_string(static_cast<int>(c.status)) + " " + c.rest, result),
        std::string::npos)
        << output;
    for (const std::string& line : c.typed) {
      // The line feed is cut off first: a terminal usually shows it as "\r\n", so a search for the
      // whole typed line could miss an echo.
      EXPECT_EQ(output.find(line.substr(0, line.size() - 1)), std::string::npos)
          << "no echo: " << output;
    }
    if (c.typed.size() == 1) {
      EXPECT_EQ(output.find(kRepeatPassphrasePrompt), std::string::npos) << output;
    }
  }
}
#endif

}  // namespace
}  // namespace portavo
