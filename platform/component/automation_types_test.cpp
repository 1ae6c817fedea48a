/*
 * Checks automation strings from allocation through length, wide copy and release, then the
 * clearing of a string variant and the mapping of error numbers to result codes. Strings made by a
 * direct allocation are freed by hand, the others by their owner.
 */
#include "platform/component/automation_types.h"

#include <gtest/gtest.h>

namespace portavo {
namespace {

TEST(AutomationStringTest, CarriesLengthPrefixAndTerminator) {
  AutomationString text(L"Grüße \U0001F600");
  // Six BMP characters and one surrogate pair.
  EXPECT_EQ(AutomationStringLength(text.get()), 8u);
  EXPECT_EQ(text.get()[8], u'\0');
  EXPECT_EQ(text.ToWide(), L"Grüße \U0001F600");
}

TEST(AutomationStringTest, NullReadsAsEmpty) {
  EXPECT_EQ(AutomationStringLength(nullptr), 0u);
  EXPECT_EQ(AutomationStringToWide(nullptr), L"");
  AutomationString empty(L"");
  // An empty text still gets its own block with header and terminator, unlike the null string,
  // though both read as "".
  ASSERT_NE(empty.get(), nullptr);
  EXPECT_EQ(empty.ToWide(), L"");
}

TEST(AutomationStringTest, CopyEndsAtFirstNulAndRepairsLoneSurrogates) {
  const std::u16string units{u'a', u'b', u'\0', u'c'};
  BSTR text = AllocAutomationStringUnits(units);
  // The length comes from the header (8 bytes, so 4 units), not from a search for the zero unit.
  EXPECT_EQ(AutomationStringLength(text), 4u);
  EXPECT_EQ(AutomationStringToWide(text), L"ab");
  FreeAutomationString(text);

  const std::u16string lone{u'x', static_cast<char16_t>(0xD800), u'y'};
  text = AllocAutomationStringUnits(lone);
  EXPECT_EQ(AutomationStringToWide(text), L"x\xFFFDy");
  FreeAutomationString(text);
}

TEST(AutomationStringTest, ReceiveFreesTheStringHeld) {
  AutomationString text(L"old");
  BSTR* place = text.Receive();
  EXPECT_EQ(*place, nullptr);
  *place = AllocAutomationString(L"new");
  // Writing through the place made `text` the owner of the new string, which its destructor frees.
  EXPECT_EQ(text.ToWide(), L"new");
}

TEST(VariantTest, ClearReleasesWhatItOwns) {
  Variant text = MakeStringVariant(L"abc");
  ClearVariant(text);
  EXPECT_EQ(text.type, kVtEmpty);
  EXPECT_EQ(text.text, nullptr);
  EXPECT_EQ(HresultFromWin32(2), static_cast<HRESULT>(0x80070002u));
  EXPECT_EQ(HresultFromWin32(0), S_OK);
}

}  // namespace
}  // namespace portavo
