/*
 * Checks the texts and answers a transfer gives around a cancel, the progress callback that
 * carries them, and the parsing of the --only list, all without a server. The watch tests feed
 * hand-made progress reports to OnProgress, as the callback would, and read what the view wrote
 * into a string stream. The text tests call the static functions of TransferWatch directly, and
 * the callback test calls ProgressInfo itself to see how a handler's answer becomes a result code.
 */
#include "tools/portavoctl_transfer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "automation/portavo_client.h"
#include "testing/fake_clock.h"

namespace portavo {
namespace {

struct Report {
  std::int32_t step;
  std::int32_t max;
  const wchar_t* info;
};

// The reports of an import from the wait to the restart.
const std::vector<Report> kImport = {
    {0, 0, L"wait"},       {0, 900, L"unpack"}, {900, 900, L"unpack"}, {0, 400, L"backup"},
    {400, 400, L"backup"}, {0, 0, L"check"},    {0, 0, L"stop"},       {0, 300, L"apply"},
    {300, 300, L"apply"},  {0, 0, L"registry"}, {0, 0, L"restart"},
};

// The order of the members matters: view_ keeps writing to out_ and watch_ refers to view_ and
// cancel_, so each must be built after what it uses.
class TransferWatchTest : public ::testing::Test {
 protected:
  std::ostringstream out_;
  testing::FakeClock clock_;
  ProgressView view_{out_, clock_, ProgressView::Mode::kLines, "import"};
  std::atomic<bool> cancel_{false};
  TransferWatch watch_{view_, cancel_};
};

TEST_F(TransferWatchTest, WithoutACancelEveryReportGoesOn) {
  for (const Report& r : kImport) {
    EXPECT_TRUE(watch_.OnProgress(r.step, r.max, r.info));
  }
  EXPECT_FALSE(watch_.cancelSent());
  EXPECT_EQ(out_.str().find("cancel"), std::string::npos);
}

// A cancel at each point of the import: from the next report on every answer
// is "cancel", and the one message says what the cancel will do there.
TEST_F(TransferWatchTest, ACancelIsPassedOnAtTheNextReportAndSaidOnce) {
  for (std::size_t at = 0; at < kImport.size(); ++at) {
    SCOPED_TRACE(at);
    // Each cancel point gets its own stream, view and watch, because a watch that has passed on a
    // cancel stays in that state. The quiet view keeps progress out of the stream, so the
    // comparison below sees the cancel message alone.
    std::ostringstream out;
    ProgressView view(out, clock_, ProgressView::Mode::kQuiet, "import");
    std::atomic<bool> cancel{false};
    TransferWatch watch(view, cancel);
    for (std::size_t i = 0; i < kImport.size(); ++i) {
      if (i == at) {
        // Set before the report is made, so that this very report is the first one refused. With
        // at = 3, reports 0 to 2 answer true and 3 to 10 answer false.
        cancel = true;
      }
      EXPECT_EQ(watch.OnProgress(kImport[i].step, kImport[i].max, kImport[i].info), i < at);
    }
    EXPECT_TRUE(watch.cancelSent());
    // The step names are plain ASCII, so copying them character by character into a narrow string
    // gives the same text as the UTF-8 conversion. At index 6 (stop) the message still promises
    // that nothing changes; at index 7 (apply) it no longer does.
    const std::string step(kImport[at].info, kImport[at].info + wcslen(kImport[at].info));
    EXPECT_EQ(out.str(), TransferWatch::CancellingText(step) + "\n");
  }
}

TEST(TransferWatchTextTest, WhatACancelWillDoDependsOnWhetherTheServerIsStopped) {
  // A cancel answered at the report that the server is about to be stopped
  // keeps it from being stopped.
  for (const char* step : {"", "wait", "unpack", "backup", "check", "stop", "pack"}) {
    // Any step outside the three checked below gets this text, also the empty one, which stands
    // for a cancel before a step was reported.
    EXPECT_NE(TransferWatch::CancellingText(step).find("nothing will be changed"),
              std::string::npos)
        << step;
  }
  for (const char* step : {"apply", "registry", "restart"}) {
    EXPECT_NE(TransferWatch::CancellingText(step).find("completed or rolled back"),
              std::string::npos)
        << step;
  }
}

TEST(TransferWatchTextTest, TheStateAfterACancelledCall) {
  struct Case {
    const char* name;
    const char* verb;
    HRESULT result;
    const wchar_t* lastError;
    const char* expected;
  };
  // S_OK means the cancel lost the race, and only then does the verb choose the wording. With
  // S_FALSE the first line of the error text is taken without its carriage return, and a later
  // line is added only if it contains "rolled back". So "more detail" is dropped in both cases
  // that have it, while the last case yields two lines.
  const Case cases[] = {
      {"stopped early", "import", S_FALSE,
       L"The import was cancelled; nothing was changed.\r\nmore detail\n",
       "portavoctl: cancelled: The import was cancelled; nothing was changed."},
      {"no text", "export", S_FALSE, L"", "portavoctl: cancelled: the server gave no state"},
      {"export too late", "export", S_OK, L"",
       "portavoctl: the cancel came too late: the archive was already written: /srv/a.zip"},
      {"import too late", "import", S_OK, L"",
       "portavoctl: the cancel came too late: the import had already been applied"},
      {"rolled back after the stop", "restore", S_FALSE,
       L"Unable to move 'a' to 'b'. Reason: Input/output error\r\nmore detail\nThe import was "
       L"rolled back: the installation's files and registry branches are as they were before "
       L"it.\n",
       "portavoctl: cancelled: Unable to move 'a' to 'b'. Reason: Input/output error\n"
       "portavoctl: The import was rolled back: the installation's files and registry branches "
       "are as they were before it."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferWatch::CancelledText(c.verb, c.result, c.lastError, "/srv/a.zip"), c.expected)
        << c.name;
  }
}

// The client library's callback answers as its handler says.
TEST(ProgressCallbackTest, AHandlerThatSaysStopMakesTheAnswerAbort) {
  AutomationString info;
  *info.Receive() = AllocAutomationString(L"backup");
  std::wstring seen;
  // The handler captures this by reference, so the same callback object can be made to answer both
  // ways.
  bool goOn = true;
  auto callback =
      ProgressCallback::Create([&](std::int32_t step, std::int32_t max, std::wstring_view text) {
        seen = std::wstring(text) + L" " + std::to_wstring(step) + L"/" + std::to_wstring(max);
        return goOn;
      });
  EXPECT_EQ(callback->ProgressInfo(3, 7, info.get()), S_OK);
  EXPECT_EQ(seen, L"backup 3/7");
  goOn = false;
  EXPECT_EQ(callback->ProgressInfo(4, 7, info.get()), E_ABORT);

  // A handler that only watches, and none at all, never stop the transfer.
  int calls = 0;
  // This handler returns nothing, which Create accepts too; its calls count as an answer to go on.
  auto watcher = ProgressCallback::Create(
      [&calls](std::int32_t, std::int32_t, std::wstring_view) { ++calls; });
  EXPECT_EQ(watcher->ProgressInfo(1, 2, info.get()), S_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ProgressCallback::Create()->ProgressInfo(1, 2, nullptr), S_OK);
}

TEST(OnlyGroupsTest, TheGroupsOfTheListOrWhyItIsRefused) {
  struct Case {
    const char* text;
    std::int32_t flags;  // 0: refused
    const char* refusal;
  };
  // The refusal repeats the group as it was given, while the comparison uses lower case:
  // "Registry" is found to be a repeat but shown with its capital. Blanks are not trimmed, so "
  // registry" is unknown. In "config," the search goes on after the comma and finds an empty group
  // at the end of the text. The escape character makes TerminalText put the name in double quotes
  // itself, so no single quotes are added.
  const Case cases[] = {
      {"config", kImportOnlyConfig, nullptr},
      {"registry,databases", kImportOnlyRegistry | kImportOnlyDatabases, nullptr},
      {"Databases,CONFIG,registry", kImportOnlyConfig | kImportOnlyRegistry | kImportOnlyDatabases,
       nullptr},
      {"config,", 0, "an empty group is none of config, registry, databases"},
      {"", 0, "an empty group is none of config, registry, databases"},
      {"files", 0, "the group 'files' is none of config, registry, databases"},
      {"config, registry", 0, "the group ' registry' is none of config, registry, databases"},
      {"registry,Registry", 0, "the group 'Registry' is named twice"},
      {"conf\x1b[2Jig", 0, "the group \"conf\\033[2Jig\" is none of config, registry, databases"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value that no case expects, so a refusal that left the flags untouched would
    // fail here. For "registry,Registry" the first group has already set its flag when the second
    // is refused, and the result must still be 0.
    std::int32_t flags = -1;
    const std::optional<std::string> refusal = ParseOnlyGroups(c.text, flags);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(refusal.value_or(""), c.refusal == nullptr ? "" : c.refusal);
  }
}

}  // namespace
}  // namespace portavo
