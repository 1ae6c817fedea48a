/*
 * Checks splitting, trimming, lower-casing and the conversions between wide text and narrow, UTF-8
 * and UTF-16. Strict conversions report bad input through a bool, while the lenient ones return
 * text with U+FFFD in its place, so several tests feed the same bad input to both. Output strings
 * are often reused or start with old contents, which shows that a conversion replaces them.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace portavo {
namespace {

TEST(TextTest, SplitText) {
  struct Case {
    const char* name;
    std::wstring text;
    std::wstring separator;
    std::list<std::wstring> pieces;
  };
  const Case cases[] = {
      {"trailing separator gives no empty piece", L"a\nb\n", L"\n", {L"a", L"b"}},
      {"double separator gives an empty piece", L"a\n\nb", L"\n", {L"a", L"", L"b"}},
      {"empty text", L"", L"\n", {}},
      {"no separator", L"abc", L"\n", {L"abc"}},
      {"leading separator", L"\na", L"\n", {L"", L"a"}},
      {"separator is a whole text", L"a, b,c", L", ", {L"a", L"b,c"}},
  };
  for (const Case& c : cases) {
    std::list<std::wstring> pieces;
    EXPECT_EQ(SplitText(c.text, c.separator, pieces), c.pieces.size()) << c.name;
    EXPECT_EQ(pieces, c.pieces) << c.name;
  }
  // The list is appended to, not cleared.
  std::list<std::wstring> pieces{L"kept"};
  // The return value counts the pieces this call added, 1, not the 2 the list then holds.
  EXPECT_EQ(SplitText(L"x", L"\n", pieces), 1u);
  EXPECT_EQ(pieces, (std::list<std::wstring>{L"kept", L"x"}));
}

TEST(TextTest, WideToNarrow) {
  std::string narrow;
  WideToNarrow(L"Größe.xml", narrow);
  // One byte per character: ö is F6 and ß is DF, where UTF-8 would take two bytes each.
  EXPECT_EQ(narrow, std::string("\x47\x72\xF6\xDF\x65\x2E\x78\x6D\x6C", 9));

  WideToNarrow(L"ab\u0141cd", narrow);
  // From U+0141, which does not fit one byte, everything to the end becomes zero bytes while the
  // length stays 5. Without the explicit count the expected string would stop at the first zero.
  EXPECT_EQ(narrow, std::string("ab\0\0\0", 5));
  EXPECT_STREQ(narrow.c_str(), "ab");

  WideToNarrow(L"", narrow);
  EXPECT_TRUE(narrow.empty());
}

TEST(TextTest, Utf8StrictRefusesWhatLenientReplaces) {
  struct Case {
    const char* name;
    std::string utf8;
    bool valid;
    std::wstring lenient;
  };
  // C0 and AF give one U+FFFD each, but ED A0 80 and F4 90 80 80 give one for the whole sequence.
  // The overlong literal is split because b is a hex digit and would join the escape before it.
  const Case cases[] = {
      {"ascii", "abc", true, L"abc"},
      {"two, three and four bytes", "\xC3\xB6\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       L"\u00F6\u20AC\U0001F600"},
      {"overlong slash",
       "a\xC0\xAF"
       "b",
       false, L"a\uFFFD\uFFFDb"},
      {"encoded surrogate", "\xED\xA0\x80", false, L"\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, L"\uFFFD"},
      {"truncated", "x\xE2\x82", false, L"x\uFFFD"},
      {"stray continuation", "\x80z", false, L"\uFFFDz"},
  };
  for (const Case& c : cases) {
    // A refused conversion must clear this old text, not leave it.
    std::wstring wide = L"old";
    EXPECT_EQ(Utf8ToWide(c.utf8, wide), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(wide, c.lenient) << c.name;
      std::string back;
      EXPECT_TRUE(WideToUtf8(wide, back)) << c.name;
      EXPECT_EQ(back, c.utf8) << c.name;
    } else {
      EXPECT_TRUE(wide.empty()) << c.name;
    }
    EXPECT_EQ(Utf8ToWideLenient(c.utf8), c.lenient) << c.name;
  }
}

// Wide text that no encoding can hold: a lone surrogate, high or low, and
// where wchar_t has 32 bits a value past U+10FFFF. A character past U+FFFF
// (two units where wchar_t has 16 bits) is one character in every encoding.
TEST(TextTest, EncodingRefusesSurrogatesAndOutOfRange) {
  std::wstring bad{L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0xDC00)};
  std::string expected =
      "a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD";
  if constexpr (sizeof(wchar_t) == 4) {
    bad.push_back(static_cast<wchar_t>(0x110000));
    expected += "\xEF\xBF\xBD";
  }
  std::string utf8 = "old";
  EXPECT_FALSE(WideToUtf8(bad, utf8));
  EXPECT_TRUE(utf8.empty());
  EXPECT_EQ(WideToUtf8Lenient(bad), expected);
  std::u16string utf16;
  EXPECT_FALSE(WideToUtf16(bad, utf16));

  const std::wstring emoji = Utf8ToWideLenient("\xF0\x9F\x98\x80");
  EXPECT_EQ(emoji, L"\U0001F600");
  EXPECT_EQ(emoji.size(), sizeof(wchar_t) == 2 ? 2u : 1u);
  ASSERT_TRUE(WideToUtf8(emoji + L"!", utf8));
  EXPECT_EQ(utf8, "\xF0\x9F\x98\x80!");
}

TEST(TextTest, Utf16RoundTripAndUnpairedSurrogates) {
  std::u16string utf16;
  ASSERT_TRUE(WideToUtf16(L"A\u00DF\U0001F600", utf16));
  // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00.
  EXPECT_EQ(utf16, (std::u16string{u'A', u'\u00DF', char16_t(0xD83D), char16_t(0xDE00)}));
  std::wstring wide;
  ASSERT_TRUE(Utf16ToWide(utf16, wide));
  EXPECT_EQ(wide, L"A\u00DF\U0001F600");

  // Low before high is no pair, so each half gives its own U+FFFD.
  const std::u16string lone{u'x', char16_t(0xDC00), char16_t(0xD800)};
  EXPECT_FALSE(Utf16ToWide(lone, wide));
  EXPECT_EQ(Utf16ToWideLenient(lone), L"x\uFFFD\uFFFD");
}

TEST(TextTest, TrimAndLower) {
  EXPECT_EQ(TrimWhiteSpace(std::string_view("  ok\r\n")), "ok");
  EXPECT_EQ(TrimWhiteSpace(std::string_view("\t\v\f")), "");
  EXPECT_EQ(TrimWhiteSpace(std::wstring_view(L" a b ")), L"a b");
  // A to Z are lowered, but Ä (U+00C4) stays as it is.
  EXPECT_EQ(ToLowerText(L"C:\\SRV\\Config\u00C4"), L"c:\\srv\\config\u00C4");
}

}  // namespace
}  // namespace portavo
