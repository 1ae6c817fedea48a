/*
 * Pins down the splitter and the quoter as inverses of each other. Tables of hand-written cases
 * fix the exact result for argument text, whole command lines and quoted arguments, and a loop
 * over generated arguments then checks that joining and splitting returns the same vector. The
 * tests share no state and can run in any order.
 */
#include "platform/processes/command_line.h"

#include <random>

#include <gtest/gtest.h>

namespace portavo {
namespace {

using Args = std::vector<std::string>;

struct SplitCase {
  const char* name;
  std::string_view text;
  Args expected;
};

// Quote runs are the subtle part: in `"""a"""` the first quote opens quoting, the next two raise
// the count to three, which yields a literal quote and resets it to zero, so `a` stands outside
// quotes.
TEST(CommandLineTest, SplitsArgumentsByTheSystemRules) {
  const SplitCase cases[] = {
      {"blanks and tabs separate", "a b\tc", {"a", "b", "c"}},
      {"leading and trailing blanks", "  \ta  b \t ", {"a", "b"}},
      {"empty text", "", {}},
      {"only blanks", "   ", {}},
      {"quotes group", R"("a b" c)", {"a b", "c"}},
      {"quotes inside a word", R"(a"b c"d)", {"ab cd"}},
      {"empty quoted argument", R"("")", {""}},
      {"two empty arguments", R"("" "")", {"", ""}},
      {"backslashes without quote are literal", R"(a\\b\c)", {R"(a\\b\c)"}},
      {"odd backslashes escape a quote", R"(a\"b)", {R"(a"b)"}},
      {"three backslashes and a quote", R"(a\\\"b)", {R"(a\"b)"}},
      {"even backslashes and a quote open quoting", R"(a\\"b c")", {R"(a\b c)"}},
      {"trailing backslash before closing quote", R"("C:\dir\" x)", {R"(C:\dir" x)"}},
      {"doubled backslash before closing quote", R"("C:\dir\\" x)", {R"(C:\dir\)", "x"}},
      {"doubled quote inside quotes ends quoting", R"("a""b c")", {R"(a"b)", "c"}},
      {"three quotes give one", R"("""a""")", {R"("a")"}},
      {"four quotes", R"("""")", {R"(")"}},
      {"unterminated quote runs to the end", R"("a b)", {"a b"}},
      {"line breaks are no separators", "a\r\nb", {"a\r\nb"}},
      {"utf-8 passes",
       "\xc3\xa9t\xc3\xa9 \"\xe2\x82\xac x\"",
       {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac x"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitArguments(c.text), c.expected) << c.name;
  }
}

// In `"C:\Srv\" a` the quote after the backslash closes the program, giving `C:\Srv\` and `a`;
// SplitArguments would take the same `\"` as a literal quote. An empty line gives no elements, not
// even an empty program.
TEST(CommandLineTest, TheProgramFollowsItsOwnRule) {
  const SplitCase cases[] = {
      {"quoted program with blanks", R"("/opt/my tools/x" -a)", {"/opt/my tools/x", "-a"}},
      {"backslashes in a quoted program", R"("C:\Srv\" a)", {R"(C:\Srv\)", "a"}},
      {"unquoted program", R"(C:\x\\y.exe "a b")", {R"(C:\x\\y.exe)", "a b"}},
      {"program alone", R"("/bin/p")", {"/bin/p"}},
      {"program and an empty argument", R"("/bin/p" "")", {"/bin/p", ""}},
      {"empty line", "", {}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.text), c.expected) << c.name;
  }
  EXPECT_EQ(SplitCommandLine(std::wstring_view(LR"("C:\a b\r.exe" IMPORT "x y")")),
            (std::vector<std::wstring>{LR"(C:\a b\r.exe)", L"IMPORT", L"x y"}));
}

TEST(CommandLineTest, QuotesOnlyWhatNeedsIt) {
  const struct {
    const char* name;
    std::string_view argument;
    std::string_view quoted;
  } cases[] = {
      {"plain", "abc", "abc"},
      {"empty", "", R"("")"},
      {"blank", "a b", R"("a b")"},
      {"quote", R"(a"b)", R"("a\"b")"},
      {"backslash before quote", R"(a\"b)", R"("a\\\"b")"},
      {"trailing backslash, no quoting needed", R"(a\)", R"(a\)"},
      {"trailing backslash in quotes", R"(a b\)", R"("a b\\")"},
      {"backslashes elsewhere stay single", R"(C:\a b\c)", R"("C:\a b\c")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArgument(c.argument), c.quoted) << c.name;
    // Quoting must also read back: `a\"b` gets three backslashes before its quote, which split
    // into one backslash and a literal quote.
    EXPECT_EQ(SplitArguments(QuoteArgument(c.argument)), Args{std::string(c.argument)}) << c.name;
  }
  // The inside of a quoted argument is the text itself for ordinary paths.
  EXPECT_EQ(EscapeQuotedArgument(std::wstring_view(L"C:\\Srv\\~mrA1.tmp")), L"C:\\Srv\\~mrA1.tmp");
  // The caller adds the outer quotes, so the final backslash is doubled to keep it from escaping
  // the closing one.
  EXPECT_EQ(EscapeQuotedArgument(std::string_view(R"(x" /Y "y\)")), R"(x\" /Y \"y\\)");
}

TEST(CommandLineTest, JoinedArgumentsSplitBackUnchanged) {
  // Every combination the rules care about: blanks, tabs, quotes, runs of
  // backslashes, empty arguments.
  constexpr std::string_view kAlphabet = "ab \t\\\"\\\\\xc3\xa9";
  // The fixed seed repeats the same arguments on every run, so a failure can be reproduced.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    Args arguments(random() % 5);
    for (std::string& argument : arguments) {
      const std::size_t length = random() % 8;
      for (std::size_t i = 0; i < length; ++i) {
        // Picks single bytes, so a UTF-8 pair may be torn apart; this still round-trips because
        // only ASCII characters are compared.
        argument.push_back(kAlphabet[random() % kAlphabet.size()]);
      }
    }
    const std::string line = JoinArguments(arguments);
    ASSERT_EQ(SplitArguments(line), arguments) << "line: " << line;
  }
}

}  // namespace
}  // namespace portavo
