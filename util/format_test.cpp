#include "util/format.h"

#include <gtest/gtest.h>

namespace portavo {
namespace {

TEST(FormatTest, PrintfConversionsAsWritten) {
  const std::wstring path = L"/srv/config/VelastoreServer.xml";
  EXPECT_EQ(FormatWide(L"Add file to archive: <%s>", path),
            L"Add file to archive: </srv/config/VelastoreServer.xml>");
  EXPECT_EQ(FormatWide(L"%u.%u.%u.%u", 3u, 5u, 0u, 17u), L"3.5.0.17");
  EXPECT_EQ(FormatWide(L" (0x%08x)", 5u), L" (0x00000005)");
  EXPECT_EQ(FormatWide(L"%i", -1), L"-1");
  EXPECT_EQ(FormatWide(L"'%s %s' \r\n \r\n%s", L"reg", std::wstring(L"IMPORT"), L"why"),
            L"'reg IMPORT' \r\n \r\nwhy");
  EXPECT_EQ(FormatWide(L"100%% done"), L"100% done");
}

TEST(FormatTest, OutputIsCutAtTheLastCapacity) {
  const std::wstring longText(kMaxFormattedLength + 100, L'x');
  const std::wstring result = FormatWide(L"<%s>", longText);
  ASSERT_EQ(result.size(), kMaxFormattedLength);
  EXPECT_EQ(result.front(), L'<');
  EXPECT_EQ(result.back(), L'x');

  const std::wstring fits(kMaxFormattedLength - 2, L'y');
  EXPECT_EQ(FormatWide(L"<%s>", fits).size(), kMaxFormattedLength);
}

TEST(FormatTest, MalformedFormatYieldsTheFormatItself) {
  EXPECT_EQ(FormatWide(L"missing %s and %s", L"one"), L"missing %s and %s");
}

// Widths and precisions far past the maximum give the first
// kMaxFormattedLength characters of the whole text without building it (a
// width of two billion would take gigabytes), and a conversion that fmt
// refuses after the cut still makes the result the format itself.
TEST(FormatTest, HugeWidthsAreCutWithoutBuildingTheText) {
  const std::wstring spaces(kMaxFormattedLength, L' ');
  EXPECT_EQ(FormatWide(L"%2000000000d", 5), spaces);
  EXPECT_EQ(FormatWide(L"%-2000000000s|", L"ab"), L"ab" + spaces.substr(2));
  EXPECT_EQ(FormatWide(L"%+.2000000000d", 7), L"+" + std::wstring(kMaxFormattedLength - 1, L'0'));
  EXPECT_EQ(FormatWide(L"%2000000000d %s", 5, L"x"), spaces);
  // Width 2,000,000,000 then precision 1,999,999,990: the padding is ten
  // blanks, then zeros.
  EXPECT_EQ(FormatWide(L"%2000000000.1999999990d", 5),
            std::wstring(10, L' ') + std::wstring(kMaxFormattedLength - 10, L'0'));
  EXPECT_EQ(FormatWide(L"%2000000000d %s %s", 5, L"x"), L"%2000000000d %s %s");
  EXPECT_EQ(FormatWide(L"%3000000000d", 5), L"%3000000000d");  // past what fmt takes
}

}  // namespace
}  // namespace portavo

namespace portavo {
namespace {

// The quick path for the common conversions must give exactly what fmt's
// printf gives, and hand everything else to it.
TEST(FormatTest, CommonConversionsMatchFmtsPrintf) {
  const std::wstring text = L"/srv/vela/config";
  const wchar_t* nullText = nullptr;
  const auto check = [](std::wstring_view format, auto... args) {
    std::wstring expected;
    try {
      expected = fmt::sprintf(format, args...);
    } catch (const fmt::format_error&) {
      expected.assign(format);
    }
    EXPECT_EQ(FormatWide(format, args...), expected) << std::string(format.begin(), format.end());
  };
  check(L"<%s> %d bytes, %i%%", text, 42, 7);
  check(L"%08x|%x|%X|%u|%5u|%05u", 5u, 0xBEEFu, 0xBEEFu, 4294967295u, 12u, 12u);
  check(L"%d %i", -5, -2147483647 - 1);
  check(L"%u %x", -1, -1);           // signed to unsigned: fmt's rule
  check(L"%d", 4294967295u);         // unsigned to signed: fmt's rule
  check(L"%lld %llu", -9000000000LL, 18000000000ULL);
  check(L"%s", 17);                  // a number for %s
  check(L"%10s|%-5d|%+d|%.2f", text, 3, 4, 1.5);
  check(L"%s", nullText);
  check(L"%c", L'x');
  check(L"%s and %s", text);         // too few arguments
  check(L"%d", text);                // a text for %d
  check(L"trailing %", 1);
  check(L"%099d", 1);
}

}  // namespace
}  // namespace portavo
