/*
 * Pins the level names, type codes, message levels and pass rule to plain numbers, so that a
 * changed constant fails here. The last test goes through a recording logger to see that the pass
 * rule is applied before any formatting.
 */
#include "logging/log_levels.h"

#include <gtest/gtest.h>

#include "testing/recording_logger.h"

namespace portavo {
namespace {

TEST(LogLevelsTest, Names) {
  // 5 is the first value past the debug level and 0xFFFFFFFF the largest one, so both ends of the
  // unknown range are covered.
  const std::pair<std::uint32_t, std::wstring_view> cases[] = {
      {0, L"KLOGLEVEL_CRITICAL"}, {1, L"KLOGLEVEL_ERROR"}, {2, L"KLOGLEVEL_WARNING"},
      {3, L"KLOGLEVEL_INFO"},     {4, L"KLOGLEVEL_DEBUG"}, {5, L"KLOGLEVEL_UNKNOWN"},
      {0xFFFFFFFFu, L"KLOGLEVEL_UNKNOWN"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(LogLevelName(level), name) << level;
  }
}

TEST(LogLevelsTest, TypeCodesAndMessageLevels) {
  EXPECT_EQ(TraitsOf(KLogKind::kError).typeCode, 1u);
  EXPECT_EQ(TraitsOf(KLogKind::kWarning).typeCode, 2u);
  EXPECT_EQ(TraitsOf(KLogKind::kInfo).typeCode, 4u);
  EXPECT_EQ(TraitsOf(KLogKind::kDebug).typeCode, 32u);
  EXPECT_EQ(TraitsOf(KLogKind::kError).messageLevel, 1u);
  EXPECT_EQ(TraitsOf(KLogKind::kWarning).messageLevel, 2u);
  EXPECT_EQ(TraitsOf(KLogKind::kInfo).messageLevel, 3u);
  EXPECT_EQ(TraitsOf(KLogKind::kDebug).messageLevel, 4u);
}

// Errors need only level 0, so their column is true in every row. Rows 0 and 1 are equal because
// the next kind, warning, needs level 2.
TEST(LogLevelsTest, PassRulesAtEveryLevel) {
  // Rows are levels 0..4; columns error, warning, info, debug.
  const bool expected[5][4] = {
      {true, false, false, false}, {true, false, false, false}, {true, true, false, false},
      {true, true, true, false},   {true, true, true, true},
  };
  const KLogKind kinds[] = {KLogKind::kError, KLogKind::kWarning, KLogKind::kInfo,
                            KLogKind::kDebug};
  for (std::uint32_t level = 0; level < 5; ++level) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(PassesLevel(kinds[k], level), expected[level][k]) << "level " << level << " kind " << k;
    }
  }
}

TEST(LogLevelsTest, ArgumentsOfAHeldBackMessageAreNeverFormatted) {
  portavo::testing::RecordingLogger logger(KLOGLEVEL_INFO);
  logger.LogDebug(L"T::Debug", L"%s", L"held back");
  logger.LogInfo(L"T::Info", L"value %i", 7);
  // Debug needs level 4 and the logger stands at 3, so only the info call is formatted and
  // recorded.
  EXPECT_EQ(logger.formatted(), 1);
  ASSERT_EQ(logger.messages().size(), 1u);
  EXPECT_EQ(logger.messages()[0].text, L"value 7");
  EXPECT_EQ(logger.messages()[0].source, L"T::Info");
  EXPECT_EQ(logger.messages()[0].typeCode, 4u);
}

}  // namespace
}  // namespace portavo
