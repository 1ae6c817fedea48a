// What a transfer tells its observer, and what a stop asked for leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/transfer_test_fixture.h"

namespace portavo::testing {
namespace {

// Records every report; asks to stop at the first report of `stopAt`.
class RecordingObserver final : public TransferObserver {
 public:
  struct Report {
    std::wstring step;
    std::uint64_t done;
    std::uint64_t total;
  };

  explicit RecordingObserver(std::wstring stopAt = L"") : stopAt_(std::move(stopAt)) {}

  bool Progress(std::wstring_view step, std::uint64_t done, std::uint64_t total) override {
    reports.push_back({std::wstring(step), done, total});
    return step != stopAt_;
  }
  std::vector<std::wstring> Steps() const {
    std::vector<std::wstring> steps;
    for (const Report& report : reports) {
      if (steps.empty() || steps.back() != report.step) {
        steps.push_back(report.step);
      }
    }
    return steps;
  }

  std::vector<Report> reports;

 private:
  std::wstring stopAt_;
};

class ProgressTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // A database of several zip chunks, so that bytes are reported on the
    // way and not only at the end.
    WriteFile(install_ / "databases/veladatabase.db", RandomBytes(3 << 20, 7));
  }
  fs::path archive_ = dir_.path() / "Site1.zip";
};

TEST_F(ProgressTest, ExportReportsItsBytesAndAStopLeavesNoArchive) {
  RecordingObserver observer;
  engine_.SetObserver(&observer);
  ASSERT_TRUE(engine_.Export(archive_.wstring()));
  ASSERT_FALSE(observer.reports.empty());
  EXPECT_EQ(observer.Steps(), (std::vector<std::wstring>{L"pack"}));
  const auto& first = observer.reports.front();
  EXPECT_GT(first.total, std::uint64_t{3} << 20);
  EXPECT_GT(first.done, 0u);
  EXPECT_LE(first.done, first.total);

  // Asked to stop: no archive, no partial file, and the reason says so.
  const fs::path other = dir_.path() / "Other.zip";
  const auto before = FolderNames(dir_.path());
  RecordingObserver stopping(L"pack");
  engine_.SetObserver(&stopping);
  logger_.Clear();
  EXPECT_FALSE(engine_.Export(other.wstring()));
  EXPECT_TRUE(engine_.cancelRequested());
  EXPECT_EQ(FolderNames(dir_.path()), before);
  const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind(L"The export was cancelled; no archive was written to '", 0), 0u)
      << Narrow(errors[0]);

  // The next export starts afresh.
  engine_.SetObserver(&observer);
  EXPECT_TRUE(engine_.Export(other.wstring()));
  EXPECT_FALSE(engine_.cancelRequested());
}

// A stop asked for while the archive unpacks, or while it is checked,
// leaves the installation exactly as it was: no backup, no scratch folder,
// nothing staged.
TEST_F(ProgressTest, AStopBeforeTheServerStopsChangesNothing) {
  ASSERT_TRUE(engine_.Export(archive_.wstring()));
  WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"2\"/>");
  const auto before = Snapshot(install_);
  for (const wchar_t* step : {L"unpack", L"check"}) {
    SCOPED_TRACE(Narrow(step));
    RecordingObserver observer(step);
    engine_.SetObserver(&observer);
    logger_.Clear();
    std::wstring scratch;
    EXPECT_FALSE(engine_.ImportPrepare(archive_.wstring(), scratch));
    fs::remove_all(scratch);  // the caller's to remove
    EXPECT_TRUE(Snapshot(install_) == before);
    const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind(L"The import of '" + archive_.wstring() +
                                  L"' was cancelled before the server was stopped; nothing "
                                  L"was changed.",
                              0),
              0u)
        << Narrow(errors[0]);
  }

  // Without a stop, the steps come in order and the bytes of unpacking and
  // backing up are counted together.
  RecordingObserver observer;
  engine_.SetObserver(&observer);
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive_.wstring(), scratch));
  const std::vector<std::wstring> steps = observer.Steps();
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.front(), L"unpack");
  EXPECT_EQ(steps.back(), L"check");
  EXPECT_GT(observer.reports.front().total, std::uint64_t{6} << 20);
  // The count reaches its end before the next step, whatever the rate limit
  // held back: a progress line does not stop short.
  const auto check = std::find_if(observer.reports.begin(), observer.reports.end(),
                                  [](const auto& report) { return report.step == L"check"; });
  ASSERT_NE(check, observer.reports.begin());
  EXPECT_EQ(std::prev(check)->done, std::prev(check)->total);
  engine_.DiscardPreparedImport(scratch);
  EXPECT_TRUE(Snapshot(install_) == before) << "a discarded import leaves no backup";
}

}  // namespace
}  // namespace portavo::testing
