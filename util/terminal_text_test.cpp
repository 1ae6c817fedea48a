/*
 * Pins the exact output of the escaping with a table of inputs and expected strings, then checks
 * wide text and the splitting into indented lines.
 */
#include "util/terminal_text.h"

#include <gtest/gtest.h>

namespace portavo {
namespace {

using namespace std::string_literals;

TEST(TerminalTextTest, ControlsAreEscapedAndTheTextQuoted) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  // The s suffix keeps the NUL, at which a plain literal would be cut. A hex escape takes every
  // hex digit after it, so the 2 behind \x9B is spelled \x32.
  const Case cases[] = {
      {"plain name", "config\\VelastoreServer.xml", "config\\VelastoreServer.xml"},
      {"letters past ASCII", "caf\xC3\xA9 \xE2\x98\xBA", "caf\xC3\xA9 \xE2\x98\xBA"},
      {"empty", "", ""},
      {"quote inside", "a\"b", "a\"b"},
      {"escape sequence", "\x1B[2J\x1B]0;title\x07", "\"\\033[2J\\033]0;title\\a\""},
      {"forged line", "a.xml\r\nportavoctl: imported", "\"a.xml\\r\\nportavoctl: imported\""},
      {"tab, backspace, vertical tab, form feed", "\t\b\v\f", "\"\\t\\b\\v\\f\""},
      {"NUL and DEL", "a\0b\x7F"s, "\"a\\000b\\177\""},
      {"C1 control CSI", "a\xC2\x9B\x32J", "\"a\\302\\2332J\""},
      {"no UTF-8", "a\xFF\xC3", "\"a\\377\\303\""},
      {"overlong form", "\xC0\xAF", "\"\\300\\257\""},
      {"backslash and quote beside a control", "c\\\"\n", "\"c\\\\\\\"\\n\""},
      {"leading quote", "\"x\\n\"", "\"\\\"x\\\\n\\\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalText(c.text), c.shown) << c.name;
  }
  EXPECT_EQ(TerminalText(L"Stra\u00DFe\u001B[31m"), "\"Stra\xC3\x9F\x65\\033[31m\"");
}

TEST(TerminalTextTest, LinesAreIndentedEachEscaped) {
  // The CR before an LF disappears with the line end, while the one inside a line is escaped; the
  // closing LF adds no empty line.
  EXPECT_EQ(TerminalLines(L"first\r\nsecond <a\rb>\n", "  "), "  first\n  \"second <a\\rb>\"\n");
  EXPECT_EQ(TerminalLines(L"one", "> "), "> one\n");
  EXPECT_EQ(TerminalLines(L"", "  "), "");
}

}  // namespace
}  // namespace portavo
