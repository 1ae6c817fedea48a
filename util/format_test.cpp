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

}  // namespace
}  // namespace portavo
