/*
 * Checks the identifier text form in both directions and the reference counting of the smart
 * pointer. The pointer test reads a counter shared with a fake object, so each copy, move, query
 * and reset shows as a change in the count, even after the last release.
 */
#include "platform/component/com_types.h"

#include <gtest/gtest.h>

#include "testing/fake_com_object.h"

namespace portavo {
namespace {

constexpr GUID kSample{
    0x903540AA, 0x9DD6, 0x40DC, {0x9B, 0x01, 0xB8, 0x81, 0xD2, 0x40, 0xEC, 0x3B}};

TEST(GuidTest, TextFormRoundTrips) {
  EXPECT_EQ(GuidToString(kSample), L"{903540AA-9DD6-40DC-9B01-B881D240EC3B}");
  EXPECT_EQ(GuidToString(kIidIUnknown), L"{00000000-0000-0000-C000-000000000046}");
  EXPECT_EQ(ParseGuid(L"{903540AA-9DD6-40DC-9B01-B881D240EC3B}"), kSample);
  // Parsing takes lower case, though formatting only writes upper case.
  EXPECT_EQ(ParseGuid(L"{903540aa-9dd6-40dc-9b01-b881d240ec3b}"), kSample);
  EXPECT_FALSE(kSample == kIidIUnknown);
}

// The moved hyphen keeps the length at 38, so only the position check can refuse it; the sign must
// fail as a digit.
TEST(GuidTest, RejectsMalformedText) {
  const struct {
    const char* name;
    std::wstring_view text;
  } cases[] = {
      {"empty", L""},
      {"no braces", L"903540AA-9DD6-40DC-9B01-B881D240EC3B"},
      {"short", L"{903540AA-9DD6-40DC-9B01-B881D240EC3}"},
      {"long", L"{903540AA-9DD6-40DC-9B01-B881D240EC3BB}"},
      {"hyphen moved", L"{903540AA9-DD6-40DC-9B01-B881D240EC3B}"},
      {"non-hex digit", L"{903540AG-9DD6-40DC-9B01-B881D240EC3B}"},
      {"non-hex in last group", L"{903540AA-9DD6-40DC-9B01-B881D240EC3Z}"},
      {"sign in a group", L"{+03540AA-9DD6-40DC-9B01-B881D240EC3B}"},
      {"wrong closing", L"{903540AA-9DD6-40DC-9B01-B881D240EC3B)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseGuid(c.text).has_value()) << c.name;
  }
}

TEST(ComPtrTest, HoldsOneReferenceAndReleasesIt) {
  auto count = std::make_shared<std::atomic<int>>(0);
  // Creation already counts 1, so adopting must not add another.
  auto held = ComPtr<IUnknown>::Adopt(testing::FakeComObject::Create({}, count));
  EXPECT_EQ(*count, 1);
  {
    ComPtr<IUnknown> copy = held;
    EXPECT_EQ(*count, 2);
    ComPtr<IUnknown> moved = std::move(copy);
    EXPECT_EQ(*count, 2);
    // The move emptied the source, so leaving the block releases one reference, not two.
    EXPECT_FALSE(copy);
  }
  EXPECT_EQ(*count, 1);
  ComPtr<IUnknown> asked = QueryAs<IUnknown>(held.get(), kIidIUnknown);
  EXPECT_EQ(*count, 2);
  // A failed query must leave the count as it was.
  EXPECT_FALSE(QueryAs<IUnknown>(held.get(), kSample));
  asked.Reset();
  held.Reset();
  EXPECT_EQ(*count, 0);
}

}  // namespace
}  // namespace portavo
