/*
 * Pins the exact bytes a ProgressView writes in each mode. The fixture's stream receives the
 * output and its fake clock is moved by hand, so the rate and the time left come out the same in
 * every run. Take, called between the updates, messages and finishes, hands over what was written
 * since, so an extra or a missing redraw shows. The last test checks the static text helpers,
 * which need no view.
 */
#include "tools/progress_view.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/fake_clock.h"

namespace portavo {
namespace {

// Must match the view's own clear sequence, which is local to progress_view.cpp.
constexpr char kClear[] = "\r\033[K";

class ProgressViewTest : public ::testing::Test {
 protected:
  // What the view wrote since the last call.
  std::string Take() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  std::ostringstream out_;
  testing::FakeClock clock_;
};

TEST_F(ProgressViewTest, TerminalLineShowsPercentRateAndTimeLeftAndEndsWithANewline) {
  ProgressView view(out_, clock_, ProgressView::Mode::kTerminal, "import");
  view.Update(0, 10000, L"backup");
  // No rate from less than a second of data.
  EXPECT_EQ(Take(), std::string(kClear) + "import: writing the backup    0%");
  clock_.Advance(500);
  view.Update(1000, 10000, L"backup");
  EXPECT_EQ(Take(), std::string(kClear) + "import: writing the backup   10%");
  clock_.Advance(1500);
  // 5000 KiB in 2 s: 2500 KiB/s, 2.56 MB/s; 5000 KiB left take 2 s.
  view.Update(5000, 10000, L"backup");
  EXPECT_EQ(Take(), std::string(kClear) + "import: writing the backup   50%  2.6 MB/s  0:02 left");
  // A new step measures its own rate; one without a byte measure shows its
  // name only.
  view.Update(0, 0, L"stop");
  EXPECT_EQ(Take(), std::string(kClear) + "import: stopping the server");
  view.Update(0, 400000, L"apply");
  // Exactly the 1000 ms from which a rate is shown: 100000 KiB in 1 s are 102.4 MB/s, and the
  // 300000 left take 3 s.
  clock_.Advance(1000);
  view.Update(100000, 400000, L"apply");
  EXPECT_EQ(Take(), std::string(kClear) + "import: applying the configuration    0%" + kClear +
                        "import: applying the configuration   25%  102.4 MB/s  0:03 left");
  // The clock has not moved, so the last line comes out with the same figures before its newline.
  view.Finish();
  EXPECT_EQ(Take(), std::string(kClear) +
                        "import: applying the configuration   25%  102.4 MB/s  0:03 left\n");
  view.Finish();  // once only
  EXPECT_EQ(Take(), "");
}

TEST_F(ProgressViewTest, OutOfRangeFiguresAndControlCharactersAreTamed) {
  ProgressView view(out_, clock_, ProgressView::Mode::kTerminal, "export");
  view.Update(-5, 100, L"pack");
  EXPECT_EQ(Take(), std::string(kClear) + "export: writing the archive    0%");
  // Capped at the maximum, hence 100%; no rate follows because the clock has not advanced.
  view.Update(500, 100, L"pack");
  EXPECT_EQ(Take(), std::string(kClear) + "export: writing the archive  100%");
  // A step name is shown as it stands, with no way to move the cursor.
  view.Update(0, 0, L"new\033[2Jstep\r");
  // Only the escape and the carriage return are replaced; the printable [2J stays and does nothing
  // without the escape.
  EXPECT_EQ(Take(), std::string(kClear) + "export: new?[2Jstep?");
}

TEST_F(ProgressViewTest, WithoutATerminalOneLinePerStep) {
  ProgressView view(out_, clock_, ProgressView::Mode::kLines, "import");
  view.Update(0, 0, L"wait");
  view.Update(0, 0, L"wait");
  // 48828 KiB * 1024 / 1e6 is 49.999872, printed with one decimal as 50.0 MB.
  view.Update(0, 48828, L"unpack");
  view.Update(20000, 48828, L"unpack");
  view.Update(48828, 48828, L"unpack");
  view.Update(0, 0, L"restart");
  view.Finish();
  EXPECT_EQ(Take(),
            "portavoctl: waiting for another transfer on this installation\n"
            "portavoctl: unpacking the archive (50.0 MB)\n"
            "portavoctl: starting the server again\n");
  EXPECT_EQ(view.step(), "restart");
}

TEST_F(ProgressViewTest, MessagesAppearInEveryModeAndKeepTheTerminalLine) {
  ProgressView quiet(out_, clock_, ProgressView::Mode::kQuiet, "import");
  quiet.Update(10, 100, L"check");
  quiet.Finish();
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(quiet.step(), "check");
  quiet.Message("portavoctl: cancelling");
  EXPECT_EQ(Take(), "portavoctl: cancelling\n");

  ProgressView terminal(out_, clock_, ProgressView::Mode::kTerminal, "import");
  // Nothing is drawn yet, so the message comes without a clear sequence or a redraw.
  terminal.Message("before");
  EXPECT_EQ(Take(), "before\n");
  terminal.Update(10, 100, L"check");
  Take();
  terminal.Message("portavoctl: cancelling");
  EXPECT_EQ(Take(), std::string(kClear) + "portavoctl: cancelling\n" + kClear +
                        "import: checking the archive   10%");
}

TEST(ProgressViewTextTest, DurationsAndStepLabels) {
  EXPECT_EQ(ProgressView::DurationText(0), "0:00");
  EXPECT_EQ(ProgressView::DurationText(59), "0:59");
  EXPECT_EQ(ProgressView::DurationText(61), "1:01");
  EXPECT_EQ(ProgressView::DurationText(3599), "59:59");
  EXPECT_EQ(ProgressView::DurationText(3600), "1:00:00");
  // 25 hours and 61 seconds: the hours run on past 24 instead of turning into days.
  EXPECT_EQ(ProgressView::DurationText(90061), "25:01:01");
  for (const char* step :
       {"wait", "unpack", "backup", "check", "stop", "apply", "registry", "restart", "pack"}) {
    EXPECT_NE(ProgressView::StepLabel(step), step) << step;
  }
  EXPECT_EQ(ProgressView::StepLabel("verify"), "verify");
}

}  // namespace
}  // namespace portavo
