/*
 * Captures standard error around the calls to check that debug lines appear only while
 * PORTAVO_DEBUG is set.
 */
#include "platform/system/debug_output.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace portavo {
namespace {

using portavo::testing::ScopedEnv;

TEST(DebugOutputTest, WrittenToStandardErrorOnlyWhenAsked) {
  {
    ScopedEnv debug("PORTAVO_DEBUG", std::nullopt);
    ::testing::internal::CaptureStderr();
    WriteDebugOutput("hidden");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    ScopedEnv debug("PORTAVO_DEBUG", "1");
    ::testing::internal::CaptureStderr();
    WriteDebugOutput("shown \xC3\xB6");
    // This text brings its own line feed, and the expected output has no second one.
    WriteDebugOutput("second\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "shown \xC3\xB6\nsecond\n");
  }
}

}  // namespace
}  // namespace portavo
